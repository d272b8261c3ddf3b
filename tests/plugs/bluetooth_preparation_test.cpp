/*
 * Feeds the Bluetooth preparation scripted tool output and checks the returned text, the command
 * lines it issued and what it piped into `tee`. Each test scripts replies on `root.runner()`,
 * calls the preparation with `run_cmd`, then reads the recorded calls back through `commands()` or
 * `written()`. The table tests clear the recorded calls before each case but not the scripted
 * replies, so a case depends on its own newly added replies taking precedence over those of
 * earlier cases.
 */
#include "plugs/bluetooth_preparation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logs/command_runner.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

constexpr const char* rfkill_bluetooth_soft_blocked =
    "0: hci0: Bluetooth\n\tSoft blocked: yes\n\tHard blocked: no\n1: phy0: Wireless LAN\n\tSoft blocked: no\n"
    "\tHard blocked: no\n";
constexpr const char* rfkill_clear =
    "0: hci0: Bluetooth\n\tSoft blocked: no\n\tHard blocked: no\n1: phy0: Wireless LAN\n\tSoft blocked: no\n"
    "\tHard blocked: no\n";
constexpr const char* rfkill_wlan_blocked =
    "0: hci0: Bluetooth\n\tSoft blocked: no\n\tHard blocked: no\n1: phy0: Wireless LAN\n\tSoft blocked: yes\n"
    "\tHard blocked: no\n";
constexpr const char* powered_show = "Controller B8:27:EB:00:00:01 (public)\n\tPowered: yes\n\tPowerState: on\n";
constexpr const char* unpowered_show = "Controller B8:27:EB:00:00:01 (public)\n\tPowered: no\n\tPowerState: off-blocked\n";
constexpr const char* main_conf = "/etc/bluetooth/main.conf";

// The preparation against the scripted tools: each listed answer is given once, in order, the
// last one again for every further call.
class BluetoothPreparation : public testing::LifecycleTest {
 protected:
  // Answers one exact program and argument list; for other calls the handler returns nullopt,
  // which leaves them to other scripts. `replies` must not be empty, because `at(0)` would throw.
  void answers(const std::string& program, std::vector<std::string> args,
               std::vector<FakeProcesses::Reply> replies) {
    // Held by pointer so that copies of the handler share one position, and so that the lambda,
    // whose captures are const, can still advance it.
    auto n = std::make_shared<std::size_t>(0);
    root.runner().on_call([=](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
      if (c.program() != program || c.args() != args) {
        return std::nullopt;
      }
      // With two replies the indices used are 0, 1, 1, 1: the counter keeps growing while `min`
      // holds the index at the last entry.
      return replies.at(std::min((*n)++, replies.size() - 1));
    });
  }
  // One string per call since the last `clear_calls()`, in call order, so a case can compare whole
  // command lines and their sequence at once.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const FakeProcesses::Call& c : root.runner().calls()) {
      std::vector<std::string> words = c.args();
      words.insert(words.begin(), c.program());
      out.push_back(join(words, " "));
    }
    return out;
  }
  // A main.conf below the root that `cat` reads back, and a `tee` that takes the new text.
  void conf(std::optional<std::string> text) {
    const std::string path = root.path(main_conf);
    if (text) {
      root.write(main_conf, *text);
      root.runner().on("cat", {path}, {.out = *text});
    } else {
      // Only the `cat` reply is scripted here; a file written by an earlier call stays on disk, so
      // a caller that wants it absent must remove it first.
      root.runner().on("cat", {path}, {.err = "cat: " + path + ": No such file or directory", .rc = 1});
    }
    root.runner().on("tee", {path}, {});
  }
  // The text piped into the latest `tee`, or nullopt when `tee` did not run since the calls were
  // last cleared.
  std::optional<std::string> written() {
    const std::vector<FakeProcesses::Call> tee = root.runner().calls_of("tee");
    if (tee.empty()) {
      return std::nullopt;
    }
    return tee.back().stdin_data;
  }
};

TEST_F(BluetoothPreparation, TheAdapterNameComesFromTheFolderThenFromBtmgmt) {
  root.runner().on("btmgmt", {"info"}, {.out = "Index list with 1 item\nhci2:\tPrimary controller\n\taddr B8:27:EB\n"});
  EXPECT_EQ(detect_bluetooth_interface(), "hci2");
  EXPECT_EQ(root.runner().calls_of("btmgmt").at(0).timeout_s, 2.0);
  // Without the tool the name falls back to hci0.
  root.runner().set_missing("btmgmt");
  EXPECT_EQ(detect_bluetooth_interface(), "hci0");
  for (const char* name : {"hci1", "hci0"}) {
    std::filesystem::create_directories(root.path(std::string("/sys/class/bluetooth/") + name));
  }
  EXPECT_EQ(detect_bluetooth_interface(), "hci0");
}

TEST_F(BluetoothPreparation, UnblockingReadsOnlyTheBluetoothEntries) {
  struct Case {
    const char* name;
    std::vector<FakeProcesses::Reply> lists;
    FakeProcesses::Reply unblock;
    std::string result;
    std::vector<std::string> commands;
  };
  // The full path: list, unblock, then list again to confirm. Shorter command lists in the cases
  // show where the function stops early.
  const std::vector<std::string> all = {"rfkill list", "rfkill unblock bluetooth", "rfkill list"};
  // A blocked WLAN alone needs no unblock, whereas a listing without a Bluetooth entry still
  // triggers one. "still blocked" gives one listing because `answers` repeats it for the second
  // call. When a failing command has no error text, its exit code (3) takes the text's place in
  // the message.
  const std::vector<Case> cases = {
      {"soft blocked", {{.out = rfkill_bluetooth_soft_blocked}, {.out = rfkill_clear}}, {}, "OK", all},
      {"only the WLAN blocked", {{.out = rfkill_wlan_blocked}}, {}, "OK", {"rfkill list"}},
      {"no Bluetooth entry", {{.out = "1: phy0: Wireless LAN\n\tSoft blocked: no\n"}, {.out = rfkill_clear}}, {}, "OK",
       all},
      {"listing fails", {{.err = "rfkill: cannot open /dev/rfkill", .rc = 1}}, {},
       "rfkill list fehlgeschlagen: rfkill: cannot open /dev/rfkill", {"rfkill list"}},
      {"unblock fails without a text", {{.out = rfkill_bluetooth_soft_blocked}}, {.rc = 3},
       "rfkill unblock bluetooth fehlgeschlagen: 3", {"rfkill list", "rfkill unblock bluetooth"}},
      {"second listing fails", {{.out = rfkill_bluetooth_soft_blocked}, {.err = "weg", .rc = 1}}, {},
       "rfkill list nach unblock fehlgeschlagen: weg", all},
      {"still blocked", {{.out = rfkill_bluetooth_soft_blocked}}, {}, "Bluetooth nach unblock weiterhin geblockt", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.runner().clear_calls();
    answers("rfkill", {"list"}, c.lists);
    answers("rfkill", {"unblock", "bluetooth"}, {c.unblock});
    EXPECT_EQ(ensure_bluetooth_unblocked(run_cmd), c.result);
    EXPECT_EQ(commands(), c.commands);
  }
  // These are the calls of the last case, as nothing has cleared them since. LC_ALL=C keeps the
  // tool's words untranslated, which matching "Soft blocked: yes" depends on.
  const FakeProcesses::Call first = root.runner().calls().at(0);
  EXPECT_EQ(first.env_value("LC_ALL"), "C");
  EXPECT_EQ(first.timeout_s, 5.0);
  // The replies of the last case still apply, so every listing reports a block: powering must stop
  // at the unblock step and pass its reason on behind "unblock: ".
  EXPECT_EQ(ensure_bluetooth_powered(run_cmd), "unblock: Bluetooth nach unblock weiterhin geblockt");
}

TEST_F(BluetoothPreparation, MainConfGetsAutoEnableInItsPolicySection) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;  // none: untouched
  };
  // The section name matches in any letter case, and a missing key goes directly below the header.
  // The same key under [LE] neither counts nor changes. A new section is set off by one blank
  // line, which is not doubled if the text already ends in one. Normalising the blanks around the
  // equals sign counts as a change.
  const std::vector<Case> cases = {
      {"no policy section", "[General]\nName=raum\n", "[General]\nName=raum\n\n[Policy]\nAutoEnable=true\n"},
      {"no policy section, blank last line", "[General]\n\n", "[General]\n\n[Policy]\nAutoEnable=true\n"},
      {"AutoEnable=false", "[Policy]\nAutoEnable=false\nReconnectAttempts=7\n",
       "[Policy]\nAutoEnable=true\nReconnectAttempts=7\n"},
      {"already true", "[Policy]\nAutoEnable=true\n", std::nullopt},
      {"blanks around the equals sign", "[Policy]\n  AutoEnable = true\n", "[Policy]\nAutoEnable=true\n"},
      {"the setting in another section only", "[policy]\n#x\n[LE]\nAutoEnable=false",
       "[policy]\nAutoEnable=true\n#x\n[LE]\nAutoEnable=false\n"},
      {"no file", std::nullopt, "[Policy]\nAutoEnable=true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.runner().clear_calls();
    std::filesystem::remove(root.path(main_conf));
    conf(c.before);
    // The return value and the write must agree: true exactly when new text went to `tee`.
    EXPECT_EQ(ensure_bluez_autoenable_true(run_cmd), c.after.has_value());
    EXPECT_EQ(written(), c.after);
  }

  // A file that is there but could not be read is left alone.
  root.runner().clear_calls();
  // `cat` fails here as in the "no file" case; the file on disk is what tells them apart. Taking
  // this one for missing would replace the [General] settings with a bare [Policy] section.
  root.write(main_conf, "[General]\nName=raum\n");
  root.runner().on("cat", {root.path(main_conf)}, {.err = "TIMEOUT after 5s", .rc = 124});
  EXPECT_FALSE(ensure_bluez_autoenable_true(run_cmd));
  EXPECT_EQ(written(), std::nullopt);
  EXPECT_TRUE(logged("nicht lesbar (TIMEOUT after 5s), AutoEnable bleibt unveraendert"));
}

TEST_F(BluetoothPreparation, PoweringSwitchesTheAdapterOnAndRestartsBluezOnlyAfterAChange) {
  // The unblock step passes in every case, which leaves the outcome to bluetoothctl and main.conf.
  answers("rfkill", {"list"}, {{.out = rfkill_clear}});
  root.runner().on("systemctl", {"restart", "bluetooth"}, {});
  struct Case {
    const char* name;
    std::vector<FakeProcesses::Reply> shows;
    FakeProcesses::Reply power_on;
    std::optional<std::string> conf_before;
    bool persist;
    std::string result;
    // Whether `power on` was issued, not whether it worked: it is true in the "power on fails"
    // case too.
    bool powered_on;
    bool restarted;
  };
  const std::string good = "[Policy]\nAutoEnable=true\n";
  // Only one case restarts the service: persist is set, the adapter ends up powered and main.conf
  // had to change. PowerState reads "?" when the output of `show` has no such line.
  const std::vector<Case> cases = {
      {"powered, main.conf right", {{.out = powered_show}}, {}, good, true, "OK", false, false},
      {"switched on, main.conf changed", {{.out = unpowered_show}, {.out = powered_show}}, {}, "[General]\n", true, "OK",
       true, true},
      {"main.conf changed without persist", {{.out = powered_show}}, {}, "[General]\n", false, "OK", false, false},
      {"stays off", {{.out = unpowered_show}}, {}, good, true, "Bluetooth weiterhin nicht powered (PowerState=off-blocked)",
       true, false},
      {"show fails", {{.err = "No default controller available", .rc = 1}}, {}, good, true,
       "bluetoothctl show fehlgeschlagen: No default controller available", false, false},
      {"power on fails", {{.out = unpowered_show}}, {.err = "Failed to set power on: org.bluez.Error.Failed", .rc = 1},
       good, true, "bluetoothctl power on fehlgeschlagen: Failed to set power on: org.bluez.Error.Failed", true, false},
      {"second show fails", {{.out = unpowered_show}, {.err = "weg", .rc = 1}}, {}, good, true,
       "bluetoothctl show nach power on fehlgeschlagen: weg", true, false},
      {"no PowerState", {{.out = "Controller X\n\tPowered: no\n"}}, {}, good, true,
       "Bluetooth weiterhin nicht powered (PowerState=?)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.runner().clear_calls();
    answers("bluetoothctl", {"show"}, c.shows);
    answers("bluetoothctl", {"power", "on"}, {c.power_on});
    conf(c.conf_before);
    EXPECT_EQ(ensure_bluetooth_powered(run_cmd, c.persist), c.result);
    const std::vector<FakeProcesses::Call> ctl = root.runner().calls_of("bluetoothctl");
    const std::vector<std::string> power_on = {"power", "on"};
    // The first call is `show`, so a `power on` can only be the second; the size check covers
    // cases that end after one call.
    EXPECT_EQ(ctl.size() > 1 && ctl[1].args() == power_on, c.powered_on);
    EXPECT_EQ(!root.runner().calls_of("systemctl").empty(), c.restarted);
  }
}

}  // namespace
}  // namespace damvex
