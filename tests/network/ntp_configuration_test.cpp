/*
 * Checks how the clock gets its time server: which host is chosen, which files are written, when
 * the clock is stepped and what is logged. The TimeSetup fixture answers systemctl, timedatectl,
 * ntpdate and sntp from its fields, while the datagram fake plays the servers. A test sets the
 * fields, picks the installed tools, calls configure_ntp_with_fallbacks() or a single step
 * function, and reads back result, recorded calls, files and logs. Some answers depend on what the
 * code has done so far: show-timesync takes the server from the written drop-in, and a successful
 * tool step raises `stepped`, which a test's tool_output can look at.
 */
#include "network/ntp_configuration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "controller/measurements/loop_flags.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/panel/operator_panel.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "network/sntp.hpp"
#include "support/sntp_test_server.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempRoot;
using testing::sntp_answer;

constexpr const char* dropin = "/etc/systemd/timesyncd.conf.d/99-custom-ntp.conf";
constexpr const char* main_conf = "/etc/systemd/timesyncd.conf";
constexpr const char* ntp_conf = "/etc/ntp.conf";

// The call as "program arg ...", without the path the runner found.
std::string line_of(const FakeProcesses::Call& call) {
  std::string out = call.program();
  for (const std::string& a : call.args()) {
    out += ' ' + a;
  }
  return out;
}

// The expected file, byte for byte. A FallbackNTP= without a value clears the fallback servers
// that timesyncd has compiled in.
std::string timesyncd_text(const std::string& server, int min, int max) {
  return "[Time]\nNTP=" + server + "\nFallbackNTP=\nPollIntervalMinSec=" + std::to_string(min) +
         "\nPollIntervalMaxSec=" + std::to_string(max) + "\n";
}

// The system's time tools as the scripted runner plays them. `backend` picks what is installed:
// "timesyncd" (with ntpdate present as the tool), "ntpdate", "sntp" or "udp" (neither tool).
class TimeSetup : public ::testing::Test {
 protected:
  TimeSetup() {
    root.gpio().setup_output(wlanactivity_gpio, Level::low);
    root.runner().on_call([this](const FakeProcesses::Call& call) { return answer(call); });
  }
  // Both flags are globals of the program, so a test that raises them would otherwise change the
  // start of the next one.
  ~TimeSetup() override {
    programmstart = false;
    ntp_internal_clock_fallback = false;
  }

  // Takes tools away and does not give them back, so a test should call it once. With "timesyncd"
  // ntpdate stays installed.
  void use(const std::string& name) {
    backend = name;
    if (name == "sntp" || name == "udp") {
      root.runner().set_missing("ntpdate");
    }
    if (name == "udp") {
      root.runner().set_missing("sntp");
    }
  }
  // Both times are fixed, which is enough for the question whether a host answers. Tests that
  // measure an offset through UDP build their answer from the clock instead.
  void answers(const std::string& host) { root.fake().datagram.answer(host, sntp_answer(1.7e9, 1.7e9)); }

  std::optional<FakeProcesses::Reply> answer(const FakeProcesses::Call& call) {
    const std::vector<std::string> a = call.args();
    const std::string first = a.empty() ? "" : a[0];
    if (call.program() == "systemctl") {
      if (first == "cat") {
        return backend == "timesyncd" ? FakeProcesses::Reply{.out = "[Unit]\nDescription=Network Time Synchronization\n"}
                                      : FakeProcesses::Reply{.err = "No files found", .rc = 1};
      }
      // 4 is the exit code of systemctl status for a unit that does not exist. The other verbs,
      // such as stop, start and restart, succeed.
      return FakeProcesses::Reply{.rc = first == "status" ? 4 : 0};
    }
    if (call.program() == "timedatectl") {
      if (first == "show-timesync") {
        return backend == "timesyncd" ? FakeProcesses::Reply{.out = show_timesync()} : FakeProcesses::Reply{.rc = 1};
      }
      if (first == "show") {
        return FakeProcesses::Reply{.out = synchronized ? "yes" : "no"};
      }
      if (first == "timesync-status") {
        return FakeProcesses::Reply{.out = status_text};
      }
      if (first == "set-time") {
        return FakeProcesses::Reply{.err = step_rc == 0 ? "" : "Failed to set time: NTP unit is active", .rc = step_rc};
      }
      return FakeProcesses::Reply{};
    }
    if (call.program() == "ntpdate" || call.program() == "sntp") {
      if (first == "-q") {
        // The exit code of 1 and the offset on stderr are bait: the reader has to take the number
        // from stdout and must not be put off by the exit code.
        return FakeProcesses::Reply{.out = tool_out(), .err = "noise on stderr offset 99.0", .rc = 1};
      }
      // A tool call without -q is a step. `steps` counts the tries, refused ones included, while
      // `stepped` rises only with a step that succeeded.
      ++steps;
      if (step_rc == 0) {
        stepped = true;
      }
      return FakeProcesses::Reply{.err = step_rc == 0 ? "" : "no server suitable", .rc = step_rc};
    }
    return std::nullopt;
  }

  std::string show_timesync() {
    // The server counts as loaded if drop-ins take effect or the main file exists. The name is
    // read from the drop-in in both cases, which works because the code writes the same server to
    // both files.
    std::string servers = dropin_takes || root.exists(main_conf) ? server_in_files() : "";
    return "SystemNTPServers=" + servers + "\nRuntimeNTPServers=\nFallbackNTPServers=\nServerName=" + servers +
           "\nServerAddress=\nPollIntervalUSec=64s\n" + offset_line;
  }
  std::string server_in_files() {
    const std::string text = root.exists(dropin) ? root.read(dropin) : "";
    // The first "NTP=" is the server line; "FallbackNTP=" contains the same letters but comes
    // later in the file. The 4 below is the length of "NTP=".
    const auto at = text.find("NTP=");
    return at == std::string::npos ? "" : text.substr(at + 4, text.find('\n', at) - at - 4);
  }
  // Calling an unset std::function would throw, so tests that do not care about the tool may leave
  // tool_output alone.
  std::string tool_out() { return tool_output ? tool_output() : ""; }

  std::vector<std::string> calls_text() {
    std::vector<std::string> texts;
    for (const auto& call : root.runner().calls()) {
      texts.push_back(line_of(call));
    }
    return texts;
  }
  // Compares whole lines: a call with one more argument is not counted.
  int count_of(const std::string& text) {
    const std::vector<std::string> all = calls_text();
    return static_cast<int>(std::count(all.begin(), all.end(), text));
  }
  std::string boot() { return root.read("/var/www/html/bootlog.log"); }
  std::string verbose() { return root.read("/var/www/html/verbose.log"); }

  TempRoot root;
  std::string backend = "ntpdate";
  // false plays a timesyncd that ignores the drop-in, so that no server is reported until the main
  // file exists.
  bool dropin_takes = true;
  bool synchronized = false;
  std::string offset_line;  // "OffsetUSec=..." of show-timesync
  std::string status_text;
  std::function<std::string()> tool_output;
  // The exit code of a step, whether it goes through a tool or through `timedatectl set-time`;
  // anything but 0 is a refusal.
  int step_rc = 0;
  int steps = 0;
  bool stepped = false;
};

// With timesyncd the sources are tried in the order OffsetUSec, Offset line of timesync-status,
// UDP query; with a tool it is the tool's output and then UDP. The rows cover the way from each
// source to the next, up to the case where none gives a number.
TEST_F(TimeSetup, OffsetReaders) {
  struct Case {
    const char* name;
    std::string backend;
    std::string offset_line;
    std::string status;
    std::string tool;
    bool udp_answers;
    std::optional<double> offset;
    const char* source;
    const char* logged;
  };
  // This form has no word "offset": the number before "+/-" is the offset and the one after it the
  // error bound, so -0.25 must come out.
  const std::string ntpsec = "2024-01-10 12:00:00.123456 (+0100) -0.250000 +/- 0.012345 pool.example 1.2.3.4 s2 no-leap\n";
  // Units become seconds: -1500 microseconds are -0.0015 s, +12.5ms are 0.0125 s and -3us are
  // -0.000003 s. The 400 nines exceed the range of a double, about 1.8e308, and must count as no
  // offset, so that the UDP query gets its turn.
  const Case cases[] = {
      {"OffsetUSec negative", "timesyncd", "OffsetUSec=-1500\n", "", "", false, -0.0015, "timesyncd:OffsetUSec",
       "[NTP offset] timesyncd OffsetUSec=-1500 -› -0.001500s"},
      {"OffsetUSec with sign", "timesyncd", "OffsetUSec= +5 \n", "", "", false, 5e-6, "timesyncd:OffsetUSec", ""},
      {"OffsetUSec not whole goes on", "timesyncd", "OffsetUSec=abc\n", "       Offset: +12.5ms\n", "", false, 0.0125,
       "timesync-status", "[NTP offset] OffsetUSec nicht int: 'abc'"},
      {"status in microseconds", "timesyncd", "", "  Server: 1.2.3.4\n       Offset: -3us\n", "", false, -3e-6,
       "timesync-status", "[NTP offset] timesync-status Offset -› -0.000003s"},
      {"status in seconds", "timesyncd", "", "Offset: 1.2s\n", "", false, 1.2, "timesync-status", ""},
      {"timesyncd, then UDP", "timesyncd", "", "Offset: fast\n", "", true, 0.0, "udp", "[NTP offset] udp offset="},
      {"a status offset beyond the double range is none", "timesyncd", "",
       "Offset: +" + std::string(400, '9') + "s\n", "", true, 0.0, "udp", ""},
      {"timesyncd without any", "timesyncd", "", "", "", false, std::nullopt, "unknown",
       "[NTP offset] timesyncd: kein Offset ermittelbar (OffsetUSec fehlt, timesync-status leer, UDP fail)"},
      {"ntpdate word", "ntpdate", "", "", "server 1.2.3.4, stratum 2, offset 0.123000, delay 0.02\n", false, 0.123,
       "unknown", "[NTP offset] ntpdate offset=0.123000s"},
      {"ntpdate +/- form", "ntpdate", "", "", ntpsec, false, -0.25, "unknown", ""},
      {"ntpdate without offset, then UDP", "ntpdate", "", "", "no server suitable\n", true, 0.0, "udp", ""},
      {"sntp in any case", "sntp", "", "", "x OFFSET -0.5 y\n", false, -0.5, "unknown", "[NTP offset] sntp offset=-0.500000s"},
      {"UDP alone", "udp", "", "", "", true, 0.0, "udp", ""},
      {"nothing at all", "udp", "", "", "", false, std::nullopt, "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend = c.backend;
    // Set to present or missing in each row, because the runner would otherwise keep the state of
    // the row before.
    root.runner().set_missing("ntpdate", c.backend == "sntp" || c.backend == "udp");
    root.runner().set_missing("sntp", c.backend == "udp");
    root.fake().datagram.reset();
    // Emptied so that the expected line cannot come from an earlier row.
    root.write("/var/www/html/verbose.log", "");
    offset_line = c.offset_line;
    status_text = c.status;
    tool_output = [&] { return c.tool; };
    if (c.udp_answers) {
      // A server time equal to the fake clock's makes the expected UDP offset 0.
      const double now = std::chrono::duration<double>(root.clock().wall().time_since_epoch()).count();
      root.fake().datagram.answer("ntp.example.org", sntp_answer(now, now));
    }
    const std::optional<std::string> tool =
        c.backend == "udp" ? std::nullopt : std::optional<std::string>(c.backend == "sntp" ? "sntp" : "ntpdate");

    // The rows for timesyncd and for UDP alone both pass no tool; they differ in what systemctl
    // and timedatectl answer.
    const std::optional<double> offset = _get_current_offset("ntp.example.org", c.backend == "timesyncd" ? std::nullopt : tool);

    // An ASSERT, because the comparison below dereferences both values.
    ASSERT_EQ(offset.has_value(), c.offset.has_value());
    if (offset) {
      EXPECT_NEAR(*offset, *c.offset, 1e-9);
    }
    // Offsets from ntpdate and sntp go by the source "unknown". Some of the "unknown" rows follow
    // a "udp" row, so a source left over from the call before would be noticed.
    EXPECT_EQ(last_ntp_offset_src.get(), c.source);
    EXPECT_THAT(verbose(), HasSubstr(c.logged));
  }
}

TEST(TimesyncServers, WholeEntriesOnly) {
  struct Case {
    const char* system;
    const char* runtime;
    const char* server;
    bool points;
  };
  const Case cases[] = {
      {"11.2.3.45", "", "1.2.3.4", false},
      {"a pool.example b", "", "pool.example", true},
      {"", "1.2.3.4", " 1.2.3.4 ", true},
      {"pool.example.org", "", "pool.example", false},
      {"1.2.3.4", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(_timesync_config_points_to_server({{"SystemNTPServers", c.system}, {"RuntimeNTPServers", c.runtime}},
                                                c.server),
              c.points);
  }
}

// localhost as the setting is a choice and not a failure: no host is asked, no command is run, and
// the fallback flag raised beforehand is cleared. The reason text is the same as when nothing
// answers, so `reason` alone does not tell the two apart.
TEST_F(TimeSetup, LocalhostChangesNothing) {
  programmstart = true;
  ledwatchdog_status = 0;
  ntp_internal_clock_fallback = true;
  const NtpSyncResult r = configure_ntp_with_fallbacks("localhost", "192.168.1.1", "de.pool.ntp.org");
  EXPECT_EQ(r.chosen_server, "localhost");
  // The owner's own choice: no fallback that a later check would undo.
  EXPECT_EQ(ntp_server_setting_after("localhost", r), "localhost");
  EXPECT_FALSE(ntp_internal_clock_fallback.load());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.reason, "Kein NTP-Server funktional, NTP deaktiviert (nur interne Uhr).");
  EXPECT_TRUE(root.runner().calls().empty());
  EXPECT_TRUE(root.fake().datagram.requests().empty());
  EXPECT_THAT(boot(), HasSubstr("Es wird die interne Zeitquelle genutzt. Bitte manuell abgleichen."));
  EXPECT_EQ(ledwatchdog_status.load(), 0);
}

// The configured server is silent and the gateway answers. The pool would answer too, but must not
// be asked once a server has been found.
TEST_F(TimeSetup, SilentSettingThenGateway) {
  programmstart = true;
  ledwatchdog_status = 0;
  ntp_internal_clock_fallback = true;
  answers("192.168.1.1");
  answers("de.pool.ntp.org");
  tool_output = [] { return std::string("server 192.168.1.1, stratum 2, offset -0.010000, delay 0.01\n"); };
  std::vector<Level> led_while_probing;
  // An empty reply plays the silence. The LED is read while the query is under way, because after
  // the call it is already low again.
  root.fake().datagram.on("ntp.example.org", [&](const FakeDatagram::Request&) {
    led_while_probing.push_back(root.gpio().level(wlanactivity_gpio).value_or(Level::low));
    return FakeDatagram::Reply{};
  });

  const NtpSyncResult r = configure_ntp_with_fallbacks("ntp.example.org", "192.168.1.1", "de.pool.ntp.org");

  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.chosen_server, "192.168.1.1");
  // A fallback server that works becomes the new setting, unlike the internal clock in
  // NothingAnswers.
  EXPECT_EQ(ntp_server_setting_after("ntp.example.org", r), "192.168.1.1");
  EXPECT_FALSE(ntp_internal_clock_fallback.load());
  EXPECT_TRUE(r.ntp_enabled);
  EXPECT_FALSE(r.hard_stepped);
  ASSERT_TRUE(r.final_offset_sec.has_value());
  EXPECT_DOUBLE_EQ(*r.final_offset_sec, -0.01);
  EXPECT_EQ(r.reason, "Zeit erfolgreich synchronisiert.");
  EXPECT_THAT(root.fake().datagram.hosts_asked(), ElementsAre("ntp.example.org", "192.168.1.1"));
  EXPECT_THAT(led_while_probing, ElementsAre(Level::high));
  EXPECT_EQ(root.gpio().level(wlanactivity_gpio), Level::low);
  // Both boot bits appear because programmstart is up and a server was found;
  // LocalhostChangesNothing has the flag up as well and leaves the status at 0.
  EXPECT_EQ(ledwatchdog_status.load(), LED_STATUS_BOOT_WIFI | LED_STATUS_BOOT_NTP);
  // timesyncd cannot be used: ntpd gets the server.
  EXPECT_EQ(root.read(ntp_conf),
            "# Managed by damvex (autogenerated)\ndriftfile /var/lib/ntp/ntp.drift\nserver 192.168.1.1 iburst prefer\n\n"
            "restrict -4 default kod notrap nomodify nopeer noquery\n"
            "restrict -6 default kod notrap nomodify nopeer noquery\nrestrict 127.0.0.1\nrestrict ::1\n");
  EXPECT_EQ(std::filesystem::status(root.path(ntp_conf)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(count_of("timedatectl set-ntp true"), 1);
  // 10 ms off needs no step, so the tool was queried but never told to set the clock.
  EXPECT_EQ(count_of("ntpdate -u 192.168.1.1"), 0);
  const std::string b = boot();
  EXPECT_THAT(b, HasSubstr("FEHLER bei Abfrage NTP-Server: ntp.example.org (timed out)"));
  EXPECT_THAT(b, HasSubstr("Zeitservertechnik: 'ntpdate'"));
  // synced=False and still a success: an offset within the tolerance ends the wait even if the
  // service does not yet report itself synchronised.
  EXPECT_THAT(b, HasSubstr("Warten auf NTP Zeitsynchronisation: synced=False, offset=-0.010000 Sekunden (src=unknown, "
                           "server=192.168.1.1, elapsed=0.0/120s, hard_stepped=False)"));
  EXPECT_THAT(b, HasSubstr("interne Uhr synchronisiert. Differenz: 0.01 Sekunden (server=192.168.1.1, hard_stepped=False)"));
  EXPECT_THAT(b, HasSubstr("aktiver NTP-Server: 192.168.1.1"));
}

// A gateway of 127.0.0.1 means that none was found; a local ntpd must not become the server.
TEST_F(TimeSetup, LoopbackGatewayIsSkipped) {
  for (const char* gateway : {"127.0.0.1", "127.0.1.1", "::1"}) {
    SCOPED_TRACE(gateway);
    // Also forgets the requests of the round before, which hosts_asked() would otherwise list
    // again.
    root.fake().datagram.reset();
    // The loopback would answer if it were asked, so its absence from the hosts asked shows that
    // it is skipped and not just silent.
    answers(gateway);
    answers("de.pool.ntp.org");
    tool_output = [] { return std::string("offset 0.5\n"); };
    const NtpSyncResult r = configure_ntp_with_fallbacks("ntp.example.org", gateway, "de.pool.ntp.org");
    EXPECT_EQ(r.chosen_server, "de.pool.ntp.org");
    EXPECT_THAT(root.fake().datagram.hosts_asked(), ElementsAre("ntp.example.org", "de.pool.ntp.org"));
  }
  // The setting itself may name the loopback (a local server the owner runs).
  root.fake().datagram.reset();
  answers("127.0.0.1");
  EXPECT_EQ(configure_ntp_with_fallbacks("127.0.0.1", "", "").chosen_server, "127.0.0.1");
}

TEST_F(TimeSetup, NothingAnswers) {
  use("timesyncd");
  // Files for an earlier server, which have to go: left in place, they would keep timesyncd on
  // old.example although the internal clock was chosen.
  root.write(dropin, timesyncd_text("old.example", 16, 64));
  root.write(main_conf, timesyncd_text("old.example", 16, 64));

  const NtpSyncResult r = configure_ntp_with_fallbacks("ntp.example.org", "192.168.1.1", "de.pool.ntp.org");

  EXPECT_EQ(r.chosen_server, "localhost");
  EXPECT_FALSE(r.ntp_enabled);
  EXPECT_EQ(r.reason, "Kein NTP-Server funktional, NTP deaktiviert (nur interne Uhr).");
  // The internal clock holds for this run; the owner's server stays the setting.
  EXPECT_EQ(ntp_server_setting_after("ntp.example.org", r), "ntp.example.org");
  EXPECT_TRUE(ntp_internal_clock_fallback.load());
  EXPECT_THAT(root.fake().datagram.hosts_asked(), ElementsAre("ntp.example.org", "192.168.1.1", "de.pool.ntp.org"));
  EXPECT_FALSE(root.exists(dropin));
  EXPECT_FALSE(root.exists(main_conf));
  EXPECT_EQ(count_of("timedatectl set-ntp false"), 1);
  EXPECT_EQ(count_of("systemctl restart systemd-timesyncd.service"), 1);
  EXPECT_EQ(count_of("timedatectl set-ntp true"), 0);
  const std::string b = boot();
  const auto first = b.find("Abfrage NTP-Server als Zeitserver fehlgeschlagen.");
  ASSERT_NE(first, std::string::npos);
  // The search starts at the first hit, so the report of the failure has to stand before the
  // switch to the internal clock.
  EXPECT_NE(b.find("Umstellung der Zeitquelle auf interne Uhr.", first), std::string::npos);
  EXPECT_EQ(root.gpio().level(wlanactivity_gpio), Level::low);
}

TEST_F(TimeSetup, DropinThatCannotBeWrittenStopsAtOnce) {
  use("timesyncd");
  answers("ntp.example.org");
  answers("de.pool.ntp.org");
  std::filesystem::create_directories(root.path(std::string(dropin) + ".tmp"));

  const NtpSyncResult r = configure_ntp_with_fallbacks("ntp.example.org", "", "de.pool.ntp.org");

  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.chosen_server, "localhost");
  EXPECT_EQ(r.reason, "Konfiguration des NTP-Dienstes fuer ntp.example.org fehlgeschlagen.");
  // Here the setting does become localhost, whereas NothingAnswers keeps the owner's server.
  EXPECT_EQ(ntp_server_setting_after("ntp.example.org", r), "localhost");
  // The server did answer. The failure lies in the local file and would be the same for any other
  // server, so the pool is not tried.
  EXPECT_THAT(root.fake().datagram.hosts_asked(), ElementsAre("ntp.example.org"));
  // A folder at the temporary's name is not removed, and the new file is never opened onto it.
  EXPECT_THAT(verbose(), HasSubstr("FEHLER: drop-in write rc=17, err='File exists: "));
  EXPECT_THAT(boot(), HasSubstr("Die Konfiguration des NTP-Dienstes ist fehlgeschlagen. Es wird die interne Zeitquelle "
                                "genutzt. Bitte manuell abgleichen."));
  // The service is not switched off either; the attempt stops where it failed.
  EXPECT_EQ(count_of("timedatectl set-ntp false"), 0);
  EXPECT_EQ(root.gpio().level(wlanactivity_gpio), Level::low);
}

TEST_F(TimeSetup, DropinThatDoesNotTakeLeadsToTheMainFile) {
  // The session's variables that would lead the tools to a user bus.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/x", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/y", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  use("timesyncd");
  // The drop-in is written but show-timesync reports no server, which is what makes the code go on
  // to the main file.
  dropin_takes = false;
  synchronized = true;
  offset_line = "OffsetUSec=800\n";
  answers("ntp.example.org");
  std::vector<std::string> dropin_at_restart;
  // Notes at each restart whether the main file was already there. Other calls return nullopt and
  // are left to the fixture's handler.
  root.runner().on_call([&](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    if (line_of(call) == "systemctl restart systemd-timesyncd.service") {
      dropin_at_restart.push_back(root.exists(main_conf) ? "main" : "dropin");
      return FakeProcesses::Reply{};
    }
    return std::nullopt;
  });

  // The variables have to be set during this call and are removed right after it, because the
  // environment belongs to the whole test process.
  const NtpSyncResult r = configure_ntp_with_fallbacks("ntp.example.org", "", "");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");

  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.chosen_server, "ntp.example.org");
  EXPECT_DOUBLE_EQ(*r.final_offset_sec, 0.0008);
  // The two files end up different: the main file has the short poll interval of 16 to 64 s, the
  // drop-in the long one of 1800 s.
  EXPECT_EQ(root.read(main_conf), timesyncd_text("ntp.example.org", 16, 64));
  EXPECT_EQ(root.read(dropin), timesyncd_text("ntp.example.org", 1800, 1800));
  // Three restarts: with the drop-in alone, after the main file has joined it, and once more with
  // both in place.
  EXPECT_THAT(dropin_at_restart, ElementsAre("dropin", "main", "main"));
  const std::string v = verbose();
  EXPECT_THAT(v, HasSubstr("verify drop-in: ok=False, SystemNTPServers='', RuntimeNTPServers='', "
                           "FallbackNTPServers=''"));
  EXPECT_THAT(v, HasSubstr("drop-in scheint nicht zu greifen -› schreibe /etc/systemd/timesyncd.conf als "
                           "Fallback"));
  EXPECT_THAT(v, HasSubstr("verify main-conf: ok=True, SystemNTPServers='ntp.example.org'"));
  const std::string b = boot();
  EXPECT_THAT(b, HasSubstr("[timesyncd] status: SystemNTPServers='ntp.example.org', FallbackNTPServers='', "
                           "ServerAddress='', PollIntervalUSec='64s'"));
  EXPECT_THAT(b, HasSubstr("synced=True, offset=0.000800 Sekunden (src=timesyncd:OffsetUSec, server=ntp.example.org, "
                           "active=ntp.example.org, LastSync=?, Poll=64s, elapsed=0.0/120s, hard_stepped=False)"));
  EXPECT_THAT(b, HasSubstr("interne Uhr synchronisiert. Differenz: 0.0008 Sekunden"));
  for (const auto& call : root.runner().calls()) {
    if (call.program() == "timedatectl" || call.program() == "systemctl" || call.program() == "ntpdate") {
      SCOPED_TRACE(line_of(call));
      EXPECT_FALSE(call.env_value("DBUS_SYSTEM_BUS_ADDRESS").has_value());
      EXPECT_FALSE(call.env_value("DBUS_SESSION_BUS_ADDRESS").has_value());
      EXPECT_FALSE(call.env_value("XDG_RUNTIME_DIR").has_value());
    }
  }
}

// The host check makes one word of the setting before anything is written.
TEST_F(TimeSetup, SettingWithBlanksNeverReachesAFile) {
  use("timesyncd");
  synchronized = true;
  offset_line = "OffsetUSec=0\n";
  // A blank inside the name, a line break that would put a second NTP= line into the file, and a
  // tab followed by a comment sign.
  for (const char* setting : {"ntp.exam ple.org", "ntp.example.org\nNTP=evil.example", "ntp.example.org\t# x"}) {
    SCOPED_TRACE(setting);
    // The result is taken as it comes; the test pins what matters for the file, which is one word
    // without "=" or "#".
    const std::string cleaned = check_host_or_ip(setting);
    ASSERT_FALSE(cleaned.empty());
    answers(cleaned);
    const NtpSyncResult r = configure_ntp_with_fallbacks(setting, "", "");
    EXPECT_EQ(r.chosen_server, cleaned);
    EXPECT_EQ(cleaned.find_first_of(" \t\r\n#="), std::string::npos);
    EXPECT_EQ(root.read(dropin), timesyncd_text(cleaned, 1800, 1800));
  }
}

// A clock 300 s behind is stepped once by ntpdate; the service does the rest.
TEST_F(TimeSetup, FarOffClockIsSteppedOnce) {
  answers("ntp.example.org");
  // The offset follows the step: 300 s until a step has succeeded, 0.01 s from then on.
  tool_output = [this] { return std::string(stepped ? "offset 0.010000\n" : "offset 300.000000\n"); };

  const NtpSyncResult r = configure_ntp_with_fallbacks("ntp.example.org", "", "");

  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.hard_stepped);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(count_of("ntpdate -u ntp.example.org"), 1);
  // The service is stopped once and started once; without the start nothing would keep the clock
  // right after the step.
  EXPECT_EQ(count_of("systemctl stop ntp.service"), 1);
  EXPECT_EQ(count_of("systemctl start ntp.service"), 1);
  EXPECT_THAT(boot(), HasSubstr("Zeit manuell gesetzt"));
  EXPECT_THAT(verbose(), HasSubstr("[NTP sync] Offset 300.000000s › 60.000s -› hard-step"));
  EXPECT_THAT(boot(), HasSubstr("interne Uhr synchronisiert. Differenz: 0.01 Sekunden (server=ntp.example.org, "
                                "hard_stepped=True)"));
}

// A refused step is no step: no success line, and no second try every cycle.
TEST_F(TimeSetup, RefusedStepIsReportedAndNotRepeated) {
  step_rc = 1;
  tool_output = [] { return std::string("offset 300.000000\n"); };
  const double before = root.clock().monotonic();

  // An offset below 2 s counts as in sync, one beyond 60 s calls for a step, and the wait lasts
  // 120 s. The tool reports 300 s at each poll, yet the refused step is tried once.
  const auto [was_stepped, last] = _wait_for_sync_and_maybe_step("ntp.example.org", 2.0, 60.0, 120, "ntpdate");

  EXPECT_FALSE(was_stepped);
  EXPECT_DOUBLE_EQ(*last, 300.0);
  EXPECT_EQ(steps, 1);
  EXPECT_THAT(boot(), HasSubstr("Zeit konnte nicht gesetzt werden (rc=1): no server suitable"));
  EXPECT_THAT(boot(), Not(HasSubstr("Zeit manuell gesetzt")));
  EXPECT_THAT(boot(), HasSubstr("NTP-Zeit konnte nicht gesetzt werden (Timeout 120s, letzter Offset=300.000000)"));
  // The refusal does not cut the wait short; it runs its full time.
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - before, 120.0);
}

TEST_F(TimeSetup, ModestOffsetIsLeftToTheService) {
  const double start = root.clock().monotonic();
  // 30 s lies above the 2 s that count as in sync and below the 60 s from which a step is made, so
  // the loop just waits. From 60 s on the service is played to have caught up, and the poll at
  // that moment sees 0.4 and returns.
  tool_output = [&] { return std::string(root.clock().monotonic() - start < 60 ? "offset 30.0\n" : "offset 0.4\n"); };
  const auto [was_stepped, last] = _wait_for_sync_and_maybe_step("ntp.example.org", 2.0, 60.0, 120, "ntpdate");
  EXPECT_FALSE(was_stepped);
  EXPECT_DOUBLE_EQ(*last, 0.4);
  EXPECT_EQ(steps, 0);
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, 60.0);
}

TEST_F(TimeSetup, WaitEndsAfterItsTime) {
  tool_output = [] { return std::string("offset 30.0\n"); };
  const double start = root.clock().monotonic();
  const auto [was_stepped, last] = _wait_for_sync_and_maybe_step("ntp.example.org", 2.0, 60.0, 120, "ntpdate");
  EXPECT_FALSE(was_stepped);
  EXPECT_DOUBLE_EQ(*last, 30.0);
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, 120.0);
  const std::string b = boot();
  EXPECT_THAT(b, HasSubstr("NTP-Zeit konnte nicht gesetzt werden (Timeout 120s, letzter Offset=30.000000)"));
  // The last line comes at 115 s and the wait ends at 120 s, which fits polls 5 s apart.
  EXPECT_THAT(b, HasSubstr("elapsed=115.0/120s"));
  EXPECT_EQ(steps, 0);
}

// Without a tool the step sets the server's time through timedatectl, which refuses it while
// network time is on.
TEST_F(TimeSetup, StepWithoutToolGoesThroughTimedatectl) {
  use("udp");
  for (int rc : {0, 1}) {
    SCOPED_TRACE(rc);
    step_rc = rc;
    // The set-time call of the first round would otherwise be counted again in the second, where
    // exactly one is expected.
    root.runner().clear_calls();
    root.fake().datagram.on("ntp.example.org", [this](const FakeDatagram::Request&) {
      const double now = std::chrono::duration<double>(root.clock().wall().time_since_epoch()).count();
      // The faked set-time does not move the clock, so the server plays its effect: it is 300 s
      // ahead until a successful set-time with the right time is on record, then level with the
      // clock.
      const double ahead = count_of("timedatectl set-time 2024-03-05 12:05:00") > 0 && step_rc == 0 ? 0.0 : 300.0;
      return FakeDatagram::Reply{.bytes = sntp_answer(now + ahead, now + ahead)};
    });
    // 12:00:00 plus 300 s is the 12:05:00 that set-time must be given. The time is set anew in
    // each round, because the calls before may have moved the clock.
    root.clock().set_local("2024-03-05 12:00:00");
    const auto [was_stepped, last] = _wait_for_sync_and_maybe_step("ntp.example.org", 2.0, 60.0, 20, std::nullopt);
    EXPECT_EQ(was_stepped, rc == 0);
    // After the refused step the offset is still 300 s when the 20 s have passed, and the step is
    // not tried a second time.
    EXPECT_DOUBLE_EQ(*last, rc == 0 ? 0.0 : 300.0);
    EXPECT_EQ(count_of("timedatectl set-time 2024-03-05 12:05:00"), 1);
    if (rc != 0) {
      EXPECT_THAT(boot(), HasSubstr("Zeit konnte nicht gesetzt werden (rc=1): Failed to set time: NTP unit is active"));
    }
  }
}

}  // namespace
}  // namespace damvex
