#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake/fake_ble.hpp"
#include "plugs/ble_central_slot.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_record.hpp"
#include "foundation/logs/verbose_lines.hpp"
#include "plugs/sem6000_connection.hpp"
#include "support/event_time_fixture.hpp"
#include "support/mime_reader.hpp"

namespace damvex::testing {

// PINs whose digits no date, time, address or duration of these tests holds, so that a log line
// that shows one is found.
inline constexpr const char* plug_pin = "8642";
inline constexpr const char* wrong_pin = "5917";
inline constexpr const char* new_pin = "6284";

inline constexpr const char* iwconfig_output =
    "wlan0     IEEE 802.11  ESSID:\"Keller\"\n"
    "          Mode:Managed  Frequency:2.437 GHz  Access Point: 11:22:33:44:55:66\n"
    "          Link Quality=56/70  Signal level=-54 dBm\n"
    "          Rx invalid nwid:0  Rx invalid crypt:0  Rx invalid frag:0\n";
inline constexpr const char* wlan_text = " [WLAN: Link Quality=56/70 Signal level=-54 dBm]";

// What the Bluetooth tools answer for a working adapter hci0.
inline constexpr const char* hciconfig_up = "hci0:\tType: Primary  Bus: UART\n\tUP RUNNING \n\tRX bytes:1 acl:0\n";
inline constexpr const char* bluetoothctl_show_powered =
    "Controller B8:27:EB:00:00:01 (public)\n\tName: raspberrypi\n\tPowered: yes\n\tDiscoverable: no\n";
inline constexpr const char* btmgmt_info = "hci0:\tPrimary controller\n\tcurrent settings: powered le\n";

// A working adapter hci0 below the root with every Bluetooth tool installed: the health tests
// pass, the repair commands succeed, and no optional unit is loaded. Later rules of a test win.
inline void script_bluetooth_adapter(TempRoot& root) {
  std::filesystem::create_directories(root.path("/sys/class/bluetooth/hci0"));
  FakeProcesses& runner = root.runner();
  for (const char* program : {"bluetoothctl", "btmgmt", "hciconfig", "rfkill", "systemctl", "modprobe"}) {
    runner.on(program, {});
  }
  runner.on("hciconfig", {"hci0"}, {.out = hciconfig_up});
  runner.on("bluetoothctl", {"show"}, {.out = bluetoothctl_show_powered});
  runner.on("btmgmt", {"-i", "hci0", "info"}, {.out = btmgmt_info});
  runner.on("systemctl", {"show"}, {.out = "LoadState=not-found"});
}

// The first line of `log` that shows `pin` as a whole number, with no digit just before or after
// it, so that a duration or count that merely holds the digits ("17391 ms") is none; none when no
// line does.
inline std::optional<std::string> line_showing_pin(std::string_view log, std::string_view pin) {
  if (pin.empty()) {
    return std::nullopt;
  }
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = log.find(pin); at != std::string_view::npos; at = log.find(pin, at + 1)) {
    const std::size_t end = at + pin.size();
    if ((at > 0 && digit(log[at - 1])) || (end < log.size() && digit(log[end]))) {
      continue;
    }
    const std::size_t newline_before = log.rfind('\n', at);
    const std::size_t begin = newline_before == std::string_view::npos ? 0 : newline_before + 1;
    const std::size_t line_end = std::min(log.find('\n', end), log.size());
    return std::string(log.substr(begin, line_end - begin));
  }
  return std::nullopt;
}

// Every link the program opened it closed, and every subscription it ended.
inline void expect_links_closed(const FakeSem6000& plug) {
  const FakeSem6000::Records r = plug.records();
  EXPECT_EQ(r.disconnects, r.connects) << plug.address();
  EXPECT_EQ(r.unsubscribes, r.subscribes) << plug.address();
  EXPECT_EQ(r.connected, 0) << plug.address();
}

// A record of the plug at `address` with `plug_pin`.
inline BleDeviceInfo plug_record(const std::string& address) {
  BleDeviceInfo r;
  r.address = address;
  r.name = "Voltcraft";
  r.pin = plug_pin;
  return r;
}

// A queued mail: its priority and the HTML of all its parts.
struct QueuedMail {
  bool high;
  std::string html;
};
inline std::vector<QueuedMail> queued_mails_of(TempRoot& root) {
  std::vector<QueuedMail> out;
  for (const std::string& name : root.queued_mails()) {
    const MimeMessage m = parse_mime(root.read("/var/www/html/" + name));
    std::string html;
    for (const MimePart& part : m.parts) {
      html += part.content;
    }
    out.push_back({m.header("X-Priority") == "2", html});
  }
  return out;
}

// Plug operations in event time on the test's own thread, with a central of its own (as a PIN
// change runs them), against the fake world's plugs; iwconfig answers with a link of 56/70.
class Sem6000Test : public EventTimeTest {
 protected:
  Sem6000Test() {
    // Left set by a test before this one in the same process.
    ble_stop_event.clear();
    root.runner().on("iwconfig", {.out = iwconfig_output});
    script_bluetooth_adapter(root);
  }

  void TearDown() override {
    for (const char* log : {"/var/www/html/verbose.log", "/var/www/html/bootlog.log", "/var/www/html/damvex_err.log"}) {
      const std::string text = root.read(log);
      for (const std::string& pin : {std::string(plug_pin), std::string(wrong_pin), std::string(new_pin),
                                     SEM6000_FACTORY_PIN()}) {
        if (const std::optional<std::string> line = line_showing_pin(text, pin)) {
          ADD_FAILURE() << log << " shows a PIN (" << pin << "): " << *line;
        }
      }
    }
  }

  // A plug at `address` whose PIN is `plug_pin`.
  FakeSem6000& add_plug(const std::string& address, const std::function<void(FakeSem6000::Model&)>& edit = {}) {
    FakeSem6000& plug = root.ble().add_plug(address);
    plug.change([&](FakeSem6000::Model& m) {
      m.pin = plug_pin;
      if (edit) {
        edit(m);
      }
    });
    return plug;
  }

  static void expect_closed(const FakeSem6000& plug) { expect_links_closed(plug); }

  // The verbose log from `offset` on.
  std::string verbose_since(std::size_t offset) const {
    const std::string log = verbose();
    return offset < log.size() ? log.substr(offset) : std::string();
  }
  static int count_of(std::string_view text, std::string_view needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

  // The set-up's code, its connection closed again.
  int setup_code(std::string_view address, std::string_view pin) {
    Sem6000Connection c = _connect_and_auth_async(ctx, address, pin);
    EXPECT_EQ(c.client != nullptr, c.code == BLE_OK);
    sem6000_disconnect(c.client.get());
    return c.code;
  }

  // Cancels `which` `after` seconds from now.
  std::unique_ptr<Background> cancel_after(CancelToken& which, double after) {
    return in_background("canceller", [&which, after] {
      platform().clock.sleep(after);
      which.cancel();
    });
  }

  // Whether `lines` stand in `log` in this order (the verbose log's folding applied to them).
  static ::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
      const std::size_t found = log.find(fold_verbose(line), at);
      if (found == std::string::npos) {
        return ::testing::AssertionFailure() << "missing or out of order: " << line << "\n" << log;
      }
      at = found + 1;
    }
    return ::testing::AssertionSuccess();
  }
  static bool holds(const std::string& log, std::string_view line) {
    return log.find(fold_verbose(line)) != std::string::npos;
  }

  BleCentralSlot slot;
  CancelToken token{[] { return ble_stop_event.is_set(); }};
  BleContext ctx{token, "test", &slot};
};

}  // namespace damvex::testing
