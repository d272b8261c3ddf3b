#include "controller/panel/clock_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/logs/logs.hpp"
#include "support/temp_root.hpp"
#include "support/test_thread.hpp"

namespace damvex {
namespace {

WallTime berlin(const char* local) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(local, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  using namespace std::chrono;
  const date::local_days day{date::year{y} / mo / d};
  // An hour that the zone repeats gives its first (summer-time) instant.
  return wall_time_of_local("Europe/Berlin", LocalDateTime{day} + hours{h} + minutes{mi} + seconds{s});
}

// The numeric fields must say what the text says: one record of one instant.
void expect_fields_match_text(const ClockValues& v) {
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  ASSERT_EQ(std::sscanf(v.bootlog_zeit_localtime_text.c_str(), "%d.%d.%d %d:%d:%d", &d, &mo, &y, &h, &mi, &s), 6)
      << v.bootlog_zeit_localtime_text;
  EXPECT_EQ(v.lt_tag, d);
  EXPECT_EQ(v.lt_monat, mo);
  EXPECT_EQ(v.lt_jahr, y);
  EXPECT_EQ(v.lt_stunde, h);
  EXPECT_EQ(v.lt_minute, mi);
  EXPECT_EQ(v.lt_sekunde, s);
  EXPECT_EQ(v.lt_zeitinminuten, h * 60 + mi);
  EXPECT_EQ(v.lt_zeitinsekunden, (h * 60 + mi) * 60 + s);
}

struct Expected {
  const char* text;
  int wochentag;
  std::pair<int, int> tag_id;
  int zeitinminuten;
  int dst;
  bool sets_flag;  // this pass set `lt_dst_change`
};

struct PassCase {
  const char* name;
  const char* first_local;  // Europe/Berlin; later passes follow 1 s apart
  std::vector<Expected> passes;
};

class ClockPass : public testing::RootTest {};

TEST_F(ClockPass, RecordAndFlagForChosenInstants) {
  const std::vector<PassCase> cases = {
      {"ordinary minute", "2025-01-15 10:17:43", {{"15.01.2025 10:17:43", 2, {2025, 15}, 617, 0, false}}},
      {"change to summer time",
       "2025-03-30 01:59:59",
       {{"30.03.2025 01:59:59", 6, {2025, 89}, 119, 0, false}, {"30.03.2025 03:00:00", 6, {2025, 89}, 180, 1, true}}},
      {"change to standard time, from a start in summer time",
       "2025-10-26 02:59:59",
       {{"26.10.2025 02:59:59", 6, {2025, 299}, 179, 1, true}, {"26.10.2025 02:00:00", 6, {2025, 299}, 120, 0, true}}},
      {"start in summer time", "2025-07-01 12:00:00", {{"01.07.2025 12:00:00", 1, {2025, 182}, 720, 1, true}}},
      {"new year",
       "2024-12-31 23:59:59",
       {{"31.12.2024 23:59:59", 1, {2024, 366}, 1439, 0, false}, {"01.01.2025 00:00:00", 2, {2025, 1}, 0, 0, false}}},
      {"leap day", "2024-02-29 12:00:00", {{"29.02.2024 12:00:00", 3, {2024, 60}, 720, 0, false}}},
      {"sunday, padded text", "2025-01-05 03:04:05", {{"05.01.2025 03:04:05", 6, {2025, 5}, 184, 0, false}}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    publish_clock_values(ClockValues{});
    lt_dst_change = false;
    WallTime at = berlin(c.first_local);
    for (const Expected& e : c.passes) {
      SCOPED_TRACE(e.text);
      update_localtime_pass(at);
      const ClockValues v = clock_values();
      EXPECT_EQ(v.bootlog_zeit_localtime_text, e.text);
      expect_fields_match_text(v);
      EXPECT_EQ(v.lt_wochentag, e.wochentag);
      EXPECT_EQ(v.lt_tag_id, e.tag_id);
      EXPECT_EQ(v.lt_zeitinminuten, e.zeitinminuten);
      EXPECT_EQ(v.lt_dst, e.dst);
      EXPECT_EQ(lt_dst_change.exchange(false), e.sets_flag);
      at += std::chrono::seconds{1};
    }
  }
}

TEST_F(ClockPass, ZoneWithoutDaylightSavingInformation) {
  root.clock().set_zone("");
  update_localtime_pass(berlin("2025-07-01 12:00:00"));
  EXPECT_EQ(clock_values().lt_dst, -1);
  EXPECT_EQ(clock_values().bootlog_zeit_localtime_text, "01.07.2025 10:00:00");  // UTC
  EXPECT_TRUE(lt_dst_change.load());
}

TEST_F(ClockPass, StartValuesBeforeTheFirstPass) {
  const ClockValues v = clock_values();
  EXPECT_EQ(v.lt_zeitinsekunden, 86401);
  EXPECT_EQ(v.lt_tag_id, (std::pair<int, int>{0, 0}));
  EXPECT_EQ(v.bootlog_zeit_localtime_text, "");
  EXPECT_EQ(v.lt_dst, 0);
  EXPECT_FALSE(lt_dst_change.load());
  EXPECT_FALSE(update_localtime_thread_running.load());
  attach_bootlog("vor der Uhr");
  EXPECT_EQ(root.read("/var/www/html/bootlog.log").rfind(": vor der Uhr", 0), 0U);
}

class ClockThread : public testing::RootTest {};

TEST_F(ClockThread, AFailingConversionEndsTheThreadForGood) {
  root.clock().set_zone("Nowhere/Atlantis");
  std::jthread t(update_localtime_thread);
  t.join();
  EXPECT_FALSE(update_localtime_thread_running.load());
  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("[update_localtime_thread] : exception std::runtime_error: "), std::string::npos) << log;
  EXPECT_NE(log.find("Nowhere/Atlantis"), std::string::npos) << log;
  EXPECT_LT(log.find("exception"), log.find("[update_localtime_thread] : beendet")) << log;
  EXPECT_EQ(clock_values().lt_zeitinsekunden, 86401);  // the record keeps what it held
}

// One pass at the start of every wall-clock second, whatever the phase the thread started in, and
// each pass pokes the readers' wake-up.
TEST_F(ClockThread, PublishesOnceAtTheStartOfEverySecond) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  root.clock().set_local("2026-06-10 12:00:58.400000");
  const double t0 = root.clock().monotonic();
  // The thread ignores every stop signal; a failing conversion is the one way to end it.
  testing::TestThread writer(update_localtime_thread, [this] {
    root.clock().set_zone("Nowhere/Atlantis");
    root.clock().set_mode(FakeClock::Mode::AutoAdvance);
  });
  ASSERT_TRUE(root.clock().await_sleepers(1));
  const std::uint64_t first = clock_values_published().generation();
  EXPECT_EQ(clock_values().bootlog_zeit_localtime_text, "10.06.2026 12:00:58");
  const char* seconds[] = {"10.06.2026 12:00:59", "10.06.2026 12:01:00", "10.06.2026 12:01:01"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(root.clock().advance_to_next_wake(1));
    ASSERT_TRUE(root.clock().await_sleepers(1));
    EXPECT_EQ(clock_values().bootlog_zeit_localtime_text, seconds[i]);
    // Within a few milliseconds of the second's start: 0.6 s, then whole seconds.
    EXPECT_NEAR(root.clock().monotonic() - t0, 0.6 + i, 0.005);
  }
  EXPECT_EQ(clock_values_published().generation(), first + 3);
  root.clock().set_zone("Nowhere/Atlantis");
  ASSERT_TRUE(root.clock().advance_to_next_wake(1));
  writer.join();
}

// Readers on other threads see whole records while the thread writes; run under ThreadSanitizer.
TEST_F(ClockThread, ReadersSeeWholeRecordsWhileItRuns) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  root.clock().set_local("2025-03-30 01:59:58");
  testing::TestThread writer(update_localtime_thread, [this] {
    root.clock().set_zone("Nowhere/Atlantis");
    root.clock().set_mode(FakeClock::Mode::AutoAdvance);
  });
  std::atomic<bool> stop{false};
  std::vector<testing::TestThread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const ClockValues v = clock_values();
        if (!v.bootlog_zeit_localtime_text.empty()) {
          expect_fields_match_text(v);
        }
        (void)lt_dst_change.load();
        (void)update_localtime_thread_running.load();
      }
    }, [&] { stop = true; });
  }
  for (int i = 0; i < 4; ++i) {  // 4 s across the change to summer time, a pass a second
    ASSERT_TRUE(root.clock().advance_to_next_wake(1));
  }
  // The last advance wakes the thread; once it sleeps again its pass is done.
  EXPECT_TRUE(root.clock().await_sleepers(1));
  EXPECT_TRUE(update_localtime_thread_running.load());
  EXPECT_EQ(clock_values().bootlog_zeit_localtime_text, "30.03.2025 03:00:02");
  EXPECT_TRUE(lt_dst_change.load());
  // The thread ignores every stop signal; a failing conversion is the one way to end it.
  root.clock().set_zone("Nowhere/Atlantis");
  ASSERT_TRUE(root.clock().advance_to_next_wake(1));
  writer.join();
  stop = true;
  for (auto& r : readers) {
    r.join();
  }
  EXPECT_FALSE(update_localtime_thread_running.load());
}

}  // namespace
}  // namespace damvex
