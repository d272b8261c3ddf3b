#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/panel/operator_panel.hpp"
#include "controller/switching/relay.hpp"
#include "foundation/logs/verbose_lines.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_queue.hpp"
#include "support/temp_root.hpp"
#include "tank/tank_services.hpp"

namespace damvex::testing {

// A device at rest: relay and status LED set up as outputs and off, and the commands of the ends
// (sync, setterm, the systemd timer) answering success. Whatever threads a test starts through
// the thread starter are stopped and awaited at its end.
class LifecycleTest : public RootTest {
 protected:
  LifecycleTest() {
    root.gpio().setup_output(relais_gpio, Level::low);
    root.gpio().setup_output(ledwatchdog_gpio, Level::low);
    for (const char* program : {"sync", "setterm", "systemd-run", "shutdown"}) {
      root.runner().on(program, {});
    }
  }

  ~LifecycleTest() override {
    root.clock().set_mode(FakeClock::Mode::AutoAdvance);
    ausfuehrung_hauptprogramm = false;
    ble_stop_event.set();
    ble_command_queue.put(std::nullopt);
    // A BLE loop that a test left ends its thread only once it is stopped.
    if (const std::shared_ptr<BleLoop> loop = ble_loop.get()) {
      loop->stop(8.0);
      ble_loop.set(nullptr);
    }
    EXPECT_TRUE(await_started_threads()) << "a started thread did not end";
  }

  // A device whose mails the test reads back: no graph is rendered into them, the device is
  // "Keller" in "Haus" at 192.168.1.20, and its tank shows "42 %".
  void mail_device() {
    for (const GraphSource& graph : email_graph_sources) {
      root.write(std::string("/var/www/html/") + std::string(graph.marker), "");
    }
    change_settings([](Settings& s) {
      s.geraetename_html = "Keller";
      s.standort_html = "Haus";
      s.self_ip = "192.168.1.20";
    });
    fuellstand_wassertank_prozent_html.set("42 %");
  }

  // A device ready for a factory reset: the roll-out WLAN, a production date, the host name "raum"
  // and host-name commands that succeed. The flag tells whether the orderly stop had ended when
  // NetworkManager's connections were first listed for deletion.
  std::shared_ptr<std::optional<bool>> factory_reset_device() {
    root.write("/etc/damvex/installation.json", R"({"default_wlan_psk": "12345678"})");
    root.network_manager().add_device("wlan0");
    root.write("/var/www/html/production.info", "01.02.2023");
    root.write("/etc/hostname", "raum\n");
    root.write("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1\traum\n");
    auto stopped_before_reset = std::make_shared<std::optional<bool>>();
    root.runner().on_call([stopped_before_reset](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
      if (c.program() != "nmcli") {
        return std::nullopt;
      }
      *stopped_before_reset = orderly_shutdown_complete.load();
      return FakeProcesses::Reply{.out = "NAME  UUID  TYPE  DEVICE\n"};
    });
    root.runner().on("hostnamectl", {"--static"}, {.out = "raum\n"});
    root.runner().on("hostnamectl", {"set-hostname"}, {});
    return stopped_before_reset;
  }

  // The plug orders queued so far, in order; the queue is empty afterwards.
  static std::vector<BleCommandItem> queued_plug_orders() {
    std::vector<BleCommandItem> items;
    BleQueueEntry entry;
    while (ble_command_queue.get(entry, 0)) {
      if (entry) {
        items.push_back(*entry);
      }
    }
    return items;
  }

  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }
  std::string bootlog() const { return root.read("/var/www/html/bootlog.log"); }

  // A message as the verbose log shows it behind its tags: the log puts the source and caller
  // tags in front of the rest and folds umlauts and angle brackets.
  static std::string rest_of(std::string_view message) {
    std::size_t pos = message.find_first_not_of(" \t");
    while (pos != std::string_view::npos && message[pos] == '[') {
      const std::size_t close = message.find(']', pos);
      if (close == std::string_view::npos) {
        break;
      }
      pos = message.find_first_not_of(" \t", close + 1);
    }
    return fold_verbose(pos == std::string_view::npos ? std::string_view() : message.substr(pos));
  }
  // The rest of every verbose line, in order.
  std::vector<std::string> verbose_rests() const {
    std::vector<std::string> rests;
    const std::string log = verbose();
    for (const std::string& line : split_lines(log)) {
      const std::size_t stamp_end = line.find(": ");
      rests.push_back(rest_of(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2)));
    }
    return rests;
  }
  bool logged(std::string_view message) const {
    const std::string needle = rest_of(message);
    EXPECT_FALSE(needle.empty()) << "nothing to look for behind the tags of: " << message;
    return !needle.empty() && verbose().find(needle) != std::string::npos;
  }
  int count_logged(std::string_view message) const {
    const std::string log = verbose();
    const std::string needle = rest_of(message);
    EXPECT_FALSE(needle.empty()) << "nothing to look for behind the tags of: " << message;
    if (needle.empty()) {
      return -1;
    }
    int n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }
  // Position of the message in the verbose log, for order checks; npos when missing.
  std::size_t logged_at(std::string_view message) const { return verbose().find(rest_of(message)); }

  // The exit code with which `end` ended the process, or none when it returned.
  template <class F>
  static std::optional<int> exit_code_of(F&& end) {
    try {
      end();
    } catch (const ProcessEnded& e) {
      return e.exit_code;
    }
    return std::nullopt;
  }

  // Runs `f` on a thread of its own while virtual time moves on in small steps, for code that
  // waits on the manual clock; returns once `f` has returned (or ended the process). Each step
  // leaves the other threads a real millisecond to reach their next wait, so virtual time never
  // runs ahead of what they do.
  void run_advancing(const std::function<void()>& f, double step_s = 0.05, int max_steps = 100000) {
    std::atomic<bool> done{false};
    std::jthread t([&] {
      exit_code_of(f);
      done = true;
    });
    for (int i = 0; i < max_steps && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      root.clock().advance(step_s);
    }
    t.join();
  }
};

}  // namespace damvex::testing
