#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/logs/verbose_lines.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "platform/fake/wlan_tool_outputs.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {

// The WLAN tools of wlan0 answering as in one recorded state, the expected network "Zuhause"
// set, every command stamped with the virtual time it ran at.
class WlanTest : public RootTest {
 protected:
  using Call = FakeProcesses::Call;
  using Reply = FakeProcesses::Reply;
  using Rule = FakeProcesses::Rule;

  // The fixture's rules sit behind one rule of the runner, so that every call is stamped first.
  WlanTest() {
    root.runner().on_call([this](const Call& call) -> std::optional<Reply> {
      stamped_.emplace_back(words(call), root.clock().monotonic());
      for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
        if (std::optional<Reply> reply = (*rule)(call)) {
          return reply;
        }
      }
      return std::nullopt;
    });
    expect_ssid(wlan_tool_outputs::expected_ssid);
    answer({"device", "wifi", "rescan"}, Reply{});
  }

  // A rule over any call; the newest that answers wins.
  void on_call(Rule rule) { rules_.push_back(std::move(rule)); }

  static void expect_ssid(std::string_view ssid) {
    change_settings([ssid](Settings& s) { s.wlan_ssid = std::string(ssid); });
  }

  void answer(std::vector<std::string> args, Reply reply, std::string program = "nmcli") {
    on_call([args = std::move(args), reply = std::move(reply),
             program = std::move(program)](const Call& call) -> std::optional<Reply> {
      const std::vector<std::string> given = call.args();
      if (call.program() != program || given.size() < args.size() ||
          !std::equal(args.begin(), args.end(), given.begin())) {
        return std::nullopt;
      }
      return reply;
    });
  }
  void recorded(std::vector<std::string> args, const wlan_tool_outputs::ToolAnswer& a, std::string program = "nmcli") {
    answer(std::move(args), {.out = std::string(a.out), .err = std::string(a.err), .rc = a.rc}, std::move(program));
  }

  void script(const wlan_tool_outputs::WlanToolState& s) {
    recorded({"-t", "-f", "GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS", "device", "show"}, s.device_show);
    recorded({"-t", "networking", "connectivity"}, s.connectivity);
    recorded({"-t", "radio", "wifi"}, s.radio_wifi);
    recorded({"dev", "wlan0", "link"}, s.iw_link, "iw");
    recorded({"-t", "-f", "IN-USE,SSID,SIGNAL", "device", "wifi", "list"}, s.wifi_list);
  }
  void device_show(std::string_view out) {
    answer({"-t", "-f", "GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS"}, {.out = std::string(out)});
  }

  // The program and its arguments, as one line.
  static std::string words(const Call& call) {
    std::vector<std::string> w = call.args();
    w.insert(w.begin(), call.program());
    return join(w, " ");
  }

  // The commands run so far, as lines of words.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& [line, at] : stamped_) {
      out.push_back(line);
    }
    return out;
  }
  // Virtual seconds between each command and the one before it.
  std::vector<double> gaps() const {
    std::vector<double> out;
    for (std::size_t i = 1; i < stamped_.size(); ++i) {
      out.push_back(stamped_[i].second - stamped_[i - 1].second);
    }
    return out;
  }

  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }
  // A verbose line of the watchdog's source with this text, as the log folds it.
  bool logged(std::string_view text) const {
    const std::string tail = "] : " + fold_verbose(text);
    for (const std::string& line : split_lines(verbose())) {
      if (line.find(": [netzwerk_watchdog_thread][") != std::string::npos && line.ends_with(tail)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, double>> stamped_;
};

}  // namespace damvex::testing
