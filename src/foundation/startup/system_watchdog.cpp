/*
 * Supervises the main loop and the other threads from a thread of its own, and reboots the device
 * when one of them hangs. The main loop advances a counter and declares permitted blocks; every
 * pass reads both and compares them with what the watchdog object remembers from earlier passes,
 * then checks the heartbeats. Either alarm goes through mail, boot log and restart reason to the
 * reboot and does not return, so later steps of a pass run only when the earlier checks were
 * passed. Once an hour the same readings go into a status report.
 */
#include "foundation/startup/system_watchdog.hpp"

#include <memory>
#include <string>

#include "foundation/device/program_ends.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> system_watchdog_thread_running{false};
std::atomic<long> watchdog_counter{0};

void hauptschleife_lebenszeichen_geben() { watchdog_counter.fetch_add(1); }
Guarded<MainWatchdogBlock> main_watchdog_block;

namespace {

constexpr CallerTag watchdog_caller{"system_watchdog_thread"};
constexpr std::string_view watchdog_tag = "[system_watchdog_thread]: ";

void watchdog_log(const std::string& text) { attach_verboselog(std::string(watchdog_tag) + text, watchdog_caller); }

// The headline is inserted as markup, so callers pass finished HTML. One settings snapshot serves
// the whole mail, which keeps device rows and footer consistent if the settings change meanwhile.
void alarm_mail(std::string_view subject, std::string_view headline, std::string_view message) {
  const std::shared_ptr<const Settings> s = settings();
  std::string body = html_email_kopf();
  body += headline;
  body += cr;
  body += html_email_tabelle();
  body += _device_rows(s->geraetename_html, s->standort_html, cr);
  body += _row("Fehler", message, cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  sendmail("high", subject, body);
}

// Mail, boot log, restart reason, then the reboot half a minute later. A mail or a reason that
// cannot be written must not keep the device from rebooting.
[[noreturn]] void reboot_after_alarm(std::string_view subject, std::string_view headline, const std::string& message,
                                     const std::string& bootlog_text, const std::string& reason) {
  run_logged(watchdog_caller, [&] {
    alarm_mail(subject, headline, message);
  });
  attach_bootlog(bootlog_text);
  try {
    writefile_reboot_alive(reason);
  } catch (...) {
    // Comes first in the catch-all, so that an end of the process is passed on and not logged as a
    // failed write.
    rethrow_if_process_ended();
    watchdog_log("Neustartgrund konnte nicht geschrieben werden: " + current_exception_text());
    attach_exception(watchdog_caller);
  }
  pause(system_watchdog_reboot_delay_s);
  system_reboot();
}

// Empty without a block, so the report can append it unconditionally. A block without a reason,
// begun at 1000 and read at 1090, gives " (PAUSIERT: Einrichtungsunterbrechung, seit 90s)".
std::string pause_text(double now, const MainWatchdogBlock& block) {
  if (!block.ok) {
    return "";
  }
  const std::string reason = block.reason.empty() ? "Einrichtungsunterbrechung" : block.reason;
  return " (PAUSIERT: " + reason + ", seit " + std::to_string(whole_seconds(now - block.since)) + "s)";
}

// Turns "ble_worker_thread_running" into "ble_worker_thread", the key under which the report looks
// up the heartbeat. A name without the suffix comes back unchanged.
std::string thread_name_of_flag(std::string_view flag) {
  std::string name(flag);
  const std::string suffix = "_thread_running";
  if (const auto at = name.find(suffix); at != std::string::npos) {
    name.replace(at, suffix.size(), "_thread");
  }
  return name;
}

}  // namespace

// A second call replaces the reason and restarts the block's time; the scope class avoids this by
// calling it at the outermost level only.
void main_watchdog_allow_block(std::string_view reason) {
  const double now = platform().clock.monotonic();
  main_watchdog_block.set({true, std::string(reason), now});
}

void main_watchdog_disallow_block() { main_watchdog_block.set({false, "", 0.0}); }

namespace {
// Scopes open on the main thread, the only one that declares a block.
std::atomic<int> main_watchdog_block_depth{0};
}  // namespace

MainWatchdogBlockScope::MainWatchdogBlockScope(std::string_view reason) {
  if (main_watchdog_block_depth.fetch_add(1) == 0) {
    main_watchdog_allow_block(reason);
  }
}

MainWatchdogBlockScope::~MainWatchdogBlockScope() {
  // fetch_sub returns the depth before the subtraction: an inner scope sees 2 and leaves the block
  // standing, the outermost sees 1 and ends it.
  if (main_watchdog_block_depth.fetch_sub(1) == 1) {
    main_watchdog_disallow_block();
  }
}

// The report counter is initialised from last_counter_, which works because last_counter_ is
// declared first in the class.
SystemWatchdog::SystemWatchdog()
    : last_counter_(watchdog_counter.load()),
      last_change_(platform().clock.monotonic()),
      report_counter_(last_counter_) {}

void SystemWatchdog::pass() {
  // Counted before the checks, so a pass that fails further down still counts towards the hour.
  tally_s_ += static_cast<int>(system_watchdog_interval_s);
  const double now = platform().clock.monotonic();
  const MainWatchdogBlock block = main_watchdog_block.get();
  const long counter = watchdog_counter.load();

  if (block.ok || counter != last_counter_) {
    // During a permitted block the 300 s start anew once it ends.
    last_counter_ = counter;
    // This is the time of the pass that noticed the change, not of the change itself. With passes
    // at 0, 60, 120 and so on, a loop that last counts at 10 is noted at 60 and raises the alarm
    // at 360, when 300 s are reached.
    last_change_ = now;
  } else if (whole_seconds(now - last_change_) >= static_cast<long>(main_watchdog_timeout_s)) {
    const std::string message = "Hauptprogramm haengt: watchdog_counter seit " +
                                std::to_string(whole_seconds(now - last_change_)) + "s unveraendert (counter=" +
                                std::to_string(counter) + ")";
    watchdog_log(message);
    reboot_after_alarm("Systemfehler - Hauptprogramm haengt",
                       "<B>Systemfehler - Hauptprogramm haengt (Watchdog Counter)</B><br><br>", message, message,
                       "Reboot nach: " + message);
  }

  // Runs during a permitted block of the main loop too, since the block only excuses the counter.
  const HeartbeatCheck heartbeats = check_heartbeats();
  if (!heartbeats.ok) {
    watchdog_log("HEARTBEAT-ALARM -> " + heartbeats.reason);
    reboot_after_alarm("Systemfehler - Heartbeat Timeout", "<B>Systemfehler - Thread Heartbeat Timeout</B><br><br>",
                       heartbeats.reason, "Heartbeat Timeout: " + heartbeats.reason,
                       "Reboot nach Heartbeat Timeout: " + heartbeats.reason);
  }

  // The tally adds 60 for each pass and does not measure time, so time spent inside the passes is
  // not included.
  if (tally_s_ >= system_watchdog_report_s) {
    tally_s_ = 0;
    report(now, block, counter);
  }
}

void SystemWatchdog::report(double now, const MainWatchdogBlock& block, long counter) {
  const std::string paused = pause_text(now, block);
  // During a block every pass renews last_change_, which would always show about 0 s; the start of
  // the block gives the real age.
  const double alive_since = block.ok ? block.since : last_change_;
  const std::string alive = ". Letztes Alive Paket vor " + std::to_string(whole_seconds(now - alive_since)) + "s";
  // Compared with the counter of the previous report, not of the previous pass. A counter
  // unchanged for the whole hour gets this far after a permitted block, which kept the 300 s from
  // running out.
  if (counter != report_counter_ || block.ok) {
    watchdog_log("Status Programm Hauptprogramm -> ok" + paused + alive);
    const HeartbeatTable heartbeats = heartbeat_snapshot();
    for (std::string_view flag_name : THREAD_RUNNING_FLAGS) {
      const std::string thread = thread_name_of_flag(flag_name);
      std::string hb = " | hb n/a";
      // A thread without an entry, or with a time of 0.0, is shown as "hb n/a" and not with a
      // meaningless age.
      if (const auto it = heartbeats.find(thread); it != heartbeats.end() && it->second.ts > 0.0) {
        hb = " | hb " + std::to_string(whole_seconds(now - it->second.ts)) + "s";
      }
      const std::atomic<bool>* flag = find_running_flag(flag_name);
      const std::string state = flag == nullptr ? "Variable fehlt" : (flag->load() ? "ok" : "BEENDET");
      watchdog_log(thread + ": " + state + hb);
    }
  } else {
    watchdog_log("Status Programm Hauptprogramm -> WARNUNG: in den letzten 60 Minuten kein Alive-Paket erkannt" +
                 paused + alive);
  }
  // Set after either outcome, so that the next report judges only its own hour.
  report_counter_ = counter;
}

void system_watchdog_thread() {
  RunningFlagScope running(system_watchdog_thread_running);
  systemwatchdog_start_vermerken();
  watchdog_log("starte Systemueberwachung Programm Hauptprogramm");
  // Created here and not earlier, so that the 300 s count from the start of this thread.
  SystemWatchdog watchdog;
  while (ausfuehrung_hauptprogramm.load()) {
    pause(system_watchdog_interval_s);
    // The run flag may clear during the pause. Without this second look, one more pass could take
    // a main loop that is already stopping for a hung one.
    if (!ausfuehrung_hauptprogramm.load()) {
      break;
    }
    // Nothing supervises the watchdog: a pass that fails is told once, and the next pass comes,
    // so that one failure does not end supervision for the rest of the run.
    run_thread_round("system_watchdog_thread", [&] { watchdog.pass(); });
  }
}

}  // namespace damvex
