/*
 * Runs the start and stop of the program's background threads as real threads on a fake clock, so
 * waits of many seconds pass in virtual time. The first test takes the full path from start
 * through heartbeats to shutdown. The later ones set running flags by hand, or start a single
 * worker, to isolate one rule of the shutdown. Running flags, stop events, heartbeats and the plug
 * command queue are process-wide state, so a flag that a test raises itself must also be lowered
 * by it.
 */
#include "app/thread_table.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/device/browser_presence.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/session_facts.hpp"
#include "maintenance/program_update.hpp"
#include "network/internet_check.hpp"
#include "network/neighbour_discovery.hpp"
#include "network/network_watchdog.hpp"
#include "network/wlan_scan.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/test_thread.hpp"

namespace damvex {
namespace {

// The names the operating system shows for the process's threads.
std::set<std::string> os_thread_names() {
  // Returns an empty set when the directory cannot be opened. Threads with the same name collapse
  // into one entry, so the result shows which names exist, not how many threads there are.
  std::set<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    return names;
  }
  // A thread can end between the listing and the opening of its file. The read then fails and the
  // entry is skipped, as happens for the "." entry. The ".." entry leads to the process's own
  // name.
  while (const dirent* e = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) {
      names.insert(name);
    }
  }
  ::closedir(dir);
  return names;
}

class Threads : public testing::LifecycleTest {
 protected:
  // Runs `end_all_threads` on a thread of its own; true when it returned within a real second
  // without virtual time moving on (the manual clock only moves when the test moves it).
  bool ends_without_waiting(std::optional<std::string> skip, double timeout_s) {
    root.clock().set_mode(FakeClock::Mode::Manual);
    const double before = root.clock().monotonic();
    // The call needs its own thread because with a manual clock a wait inside it would never
    // finish, and the test would hang instead of failing.
    auto done = std::async(std::launch::async, [=] { end_all_threads(skip, timeout_s); });
    const bool in_time = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // After a failed wait the clock runs by itself, so the sleeping call can reach its time-out.
    // Otherwise `get` below would block forever.
    if (!in_time) {
      root.clock().set_mode(FakeClock::Mode::AutoAdvance);
    }
    done.get();
    // Exact comparison of the two doubles is right here: a clock that nobody moved returns the
    // same value.
    return in_time && root.clock().monotonic() == before;
  }
};

TEST_F(Threads, StartAllThreadsStartsTheNineInOrderAndTheStubsKick) {
  root.write("/var/www/html/browser.dat", "The user's IP address is - 10.0.0.2");
  // With a manual clock each thread stops at its first sleep, which gives a stable state in which
  // flags and heartbeats can be checked.
  root.clock().set_mode(FakeClock::Mode::Manual);
  // The WLAN scan finds the interface down.
  root.runner().on("iw", {.err = "command failed: Network is down (-100)\n", .rc = 240});
  // The discovery, after its start delay, waits for a network that `ip` does not list.
  root.runner().on("ip", {.out = "", .rc = 0});
  start_all_threads();

  std::vector<std::string> lines;
  for (const std::string& rest : verbose_rests()) {
    // `rfind` with position 0 tests for a prefix. Other threads may log in between, so only the
    // starter's own lines are kept before the order is compared.
    if (rest.rfind("starte ", 0) == 0 || rest.rfind("alle Hintergrund", 0) == 0) {
      lines.push_back(rest);
    }
  }
  const std::vector<std::string> expected = {
      "starte netzwerk_watchdog_thread", "starte wlan_scan_thread",         "starte sendmail_engine_thread",
      "starte programm_update_thread",   "starte browser_online_thread",    "starte discover_network_thread",
      "starte ble_worker_thread",        "starte ble_leistung_status_thread", "starte system_watchdog_thread",
      "alle Hintergrund-Threads gestartet",
  };
  EXPECT_EQ(lines, expected);

  // Eight stay and wait; the presence thread has done its work and ended.
  ASSERT_TRUE(root.clock().await_sleepers(8));
  for (const char* key : {"netzwerk_watchdog_thread", "sendmail_engine_thread", "programm_update_thread",
                          "discover_network_thread", "ble_worker_thread", "ble_leistung_status_thread"}) {
    EXPECT_GE(heartbeat_snapshot().at(key).cnt, 1) << key;
    EXPECT_TRUE(find_running_flag(std::string(key) + "_running")->load()) << key;
  }
  // The WLAN scan waits 30 s before its first pass, which kicks.
  EXPECT_TRUE(wlan_scan_thread_running.load());
  EXPECT_TRUE(system_watchdog_thread_running.load());
  EXPECT_GT(system_watchdog_started_monotonic.load(), 0.0);
  // Linux keeps at most 15 characters of a thread name, so "netzwerk_watchdog_thread" appears as
  // "netzwerk_watchd".
  const std::set<std::string> names = os_thread_names();
  for (const char* shown : {"netzwerk_watchd", "sendmail_engine", "system_watchdog", "ble_leistung_st"}) {
    EXPECT_EQ(names.count(shown), 1U) << shown;
  }

  // While they wait, the stand-ins of the threads still to come keep kicking every 30 s, far more
  // often than their time-outs (300 s and more) ask.
  run_advancing([&] {
    // 70 s cover two rounds of 30 s and also carry the WLAN scan past its initial wait, so that it
    // has a heartbeat entry to look up below.
    while (root.clock().monotonic() - system_watchdog_started_monotonic.load() < 70.0) {
      root.clock().sleep(0.05);
    }
  });
  const HeartbeatTable table = heartbeat_snapshot();
  EXPECT_GE(table.at("wlan_scan_thread").cnt, 1);
  for (const char* key : {"programm_update_thread", "discover_network_thread",
                          "ble_worker_thread", "ble_leistung_status_thread"}) {
    // One interval of 30 s plus half a second of tolerance for the steps in which the clock
    // advances.
    EXPECT_LE(root.clock().monotonic() - table.at(key).ts, 30.5) << key;
  }

  run_advancing([] { end_all_threads(); });
  for (const ThreadStopRow& row : END_ALL_THREADS_TABLE) {
    // A row may have no running flag at all. The lookup then gives null, which counts as not
    // running.
    const std::atomic<bool>* flag = find_running_flag(std::string(row.thread) + "_running");
    EXPECT_TRUE(flag == nullptr || !flag->load()) << row.thread;
  }
  EXPECT_TRUE(await_started_threads());
  // The presence thread has read the file written at the top: it set its flag and the file is
  // gone.
  EXPECT_TRUE(browser_online_erkannt.load());
  EXPECT_FALSE(root.exists("/var/www/html/browser.dat"));
  EXPECT_FALSE(logged("HEARTBEAT-ALARM"));
}

TEST_F(Threads, WithEveryFlagClearItReturnsWithoutWaiting) {
  usercontext.set("root");
  ASSERT_TRUE(ends_without_waiting(std::nullopt, 60));
  EXPECT_FALSE(ausfuehrung_hauptprogramm.load());
  for (const Event* e : {&discover_network_stop_event, &internet_check_stop_event, &wlan_scan_stop_event,
                         &programm_update_stop_event, &ble_stop_event}) {
    EXPECT_TRUE(e->is_set());
  }
  // The entry starts out filled, so finding it empty afterwards proves that `get` really delivered
  // the empty item.
  BleQueueEntry entry = BleCommandItem{"x", "y", "z"};
  ASSERT_TRUE(ble_command_queue.get(entry, 0));
  EXPECT_EQ(entry, std::nullopt);  // the empty item that wakes the worker

  EXPECT_TRUE(logged("Prozesse werden beendet"));
  EXPECT_TRUE(await_started_threads());
  // The monitor logs every row whose thread has already ended, the name padded to 32.
  EXPECT_TRUE(logged("ble_leistung_status_thread       beendet ( 0.000s)")) << verbose();
  // This row belongs to a thread that `start_all_threads` does not list among its nine; the table
  // covers it all the same.
  EXPECT_TRUE(logged("tasten_thread                    beendet ( 0.000s)")) << verbose();
  EXPECT_EQ(count_logged(" beendet ("), static_cast<int>(END_ALL_THREADS_TABLE.size()));
}

TEST_F(Threads, TheCallersOwnThreadIsNotWaitedForAndShowsSelfCall) {
  interactive_session = true;
  // The flag stays up during the whole call, as it would if this thread itself called for the end.
  // Waiting for it would use up the full 20 s, so its name is passed as the one to skip.
  system_watchdog_thread_running = true;
  ::testing::internal::CaptureStdout();
  const bool quick = ends_without_waiting("system_watchdog_thread", 20);
  const std::string console = ::testing::internal::GetCapturedStdout();
  system_watchdog_thread_running = false;
  EXPECT_TRUE(quick);
  // The sequence ESC[row;columnf places the cursor: each thread has a screen row, with its name in
  // column 1 and its state in column 32.
  EXPECT_NE(console.find("\x1b[18;32f(self-call)"), std::string::npos) << console;
  EXPECT_NE(console.find("\x1b[18;1fsystem_watchdog_thread"), std::string::npos);
  EXPECT_TRUE(await_started_threads());
  EXPECT_FALSE(logged("system_watchdog_thread           beendet"));
}

TEST_F(Threads, AThreadThatNeverEndsStaysActiveAfterTheTimeOut) {
  interactive_session = true;
  netzwerk_watchdog_thread_running = true;
  const double before = root.clock().monotonic();
  ::testing::internal::CaptureStdout();
  end_all_threads(std::nullopt, 3);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(root.clock().monotonic() - before, 3.0);
  // A state cell can be drawn many times, so only the last drawing counts. The 13 characters
  // compared below are 8 of cursor sequence and 5 of "aktiv".
  const std::size_t last_state = console.rfind("\x1b[14;32f");
  ASSERT_NE(last_state, std::string::npos) << console;
  EXPECT_EQ(console.compare(last_state, 13, "\x1b[14;32faktiv"), 0) << console.substr(last_state);
  EXPECT_NE(console.find("\x1b[7;32fbeendet"), std::string::npos);
  EXPECT_TRUE(await_started_threads());
  EXPECT_FALSE(logged("netzwerk_watchdog_thread         beendet"));
  netzwerk_watchdog_thread_running = false;
}

TEST_F(Threads, TheEmptyItemEndsThePlugWorker) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  start_thread("ble_worker_thread", ble_worker_thread);
  // The worker must be waiting before the items arrive, so that the clock steps below meet it in a
  // known state.
  ASSERT_TRUE(root.clock().await_sleepers(1));
  ble_command_queue.put(BleCommandItem{"Standard", "off", "test"});  // fails: no plug configured
  ble_command_queue.put(std::nullopt);
  // The worker pauses after each item it took.
  for (int i = 0; i < 10 && ble_worker_thread_running.load(); ++i) {
    root.clock().advance_to_next_wake(1, 1.0);
  }
  EXPECT_TRUE(await_started_threads());
  EXPECT_FALSE(ble_worker_thread_running.load());
  // The main flag is still set, so it was the empty item that ended the worker and not a general
  // shutdown.
  EXPECT_TRUE(ausfuehrung_hauptprogramm.load());
  EXPECT_EQ(ble_command_queue.size(), 0U);
}

TEST_F(Threads, AStopCancelsTheCurrentBleOperation) {
  ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
  end_all_threads(std::nullopt, 1);
  EXPECT_TRUE(logged("[Ble Loop]: cancel_current reason=shutdown")) << verbose();
}

TEST_F(Threads, TheMonitorLogsEachEndOnceWithItsTime) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  netzwerk_watchdog_thread_running = true;
  wlan_scan_thread_running = true;
  // Declared before the thread object, so it is destroyed after it and outlives the monitor that
  // refers to it.
  Event stop;
  testing::TestThread monitor([&] { thread_status_monitor(END_ALL_THREADS_TABLE, stop, 60, "wlan_scan_thread"); },
                              [&] { stop.set(); });
  // Six steps of 0.25 s let 1.5 s pass before the thread counts as ended. The up to four steps
  // after it add at most 1.0 s, which gives the range of 1.5 to 2.5 checked below.
  for (int i = 0; i < 6; ++i) {
    root.clock().await_sleepers(1);
    root.clock().advance(0.25);
  }
  netzwerk_watchdog_thread_running = false;
  for (int i = 0; i < 4; ++i) {
    // The monitor may already have returned, in which case no sleeper appears; the short limit
    // keeps these rounds from waiting long.
    root.clock().await_sleepers(1, 0.1);
    root.clock().advance(0.25);
  }
  monitor.join();  // no watched row runs any more: the skipped one does not count
  wlan_scan_thread_running = false;

  // The name padded to 32, then the seconds in a field of six with three decimals.
  const std::string log = verbose();
  const std::string head = "netzwerk_watchdog_thread         beendet (";
  const std::size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  // For example " 1.500": a leading blank, one digit, the point at index 2 and three decimals.
  const std::string seconds = log.substr(at + head.size(), 6);
  EXPECT_EQ(log.compare(at + head.size() + 6, 3, "s)\n"), 0) << log.substr(at);
  EXPECT_EQ(seconds[0], ' ');
  EXPECT_EQ(seconds[2], '.');
  EXPECT_GE(std::stod(seconds), 1.5);
  EXPECT_LE(std::stod(seconds), 2.5);
  EXPECT_EQ(count_logged("netzwerk_watchdog_thread "), 1);
  EXPECT_FALSE(logged("wlan_scan_thread "));
}

}  // namespace
}  // namespace damvex
