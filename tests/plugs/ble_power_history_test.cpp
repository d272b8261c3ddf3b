/*
 * Feeds the power history and the Standard plug's switch state by hand, with no plug added.
 * Samples go in per source, "std" or "tp", and come back as the newest valid one with its age,
 * where -1 W means that there is no valid reading. The tests move the fake clock themselves, so
 * ages and waiting times can be compared exactly.
 */
#include "plugs/ble_power_polling.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

class PowerHistory : public testing::LifecycleTest {};

TEST_F(PowerHistory, TheSwitchStateFollowsRequestsAndResults) {
  EXPECT_EQ(standard_ble_switch_snapshot().state, "off");
  ble_power_hist_add("std", 200);
  messung_leistungsaufnahme_ble = 200;
  // A request to switch on voids what was measured before: the 200 W leave both the shared value
  // and the history, so an old reading cannot pass for the new state.
  standard_ble_mark_on_requested();
  StandardBleSwitchSnapshot s = standard_ble_switch_snapshot();
  EXPECT_EQ(s.state, "pending");
  EXPECT_FALSE(s.on_confirmed_monotonic || s.last_sample_monotonic);
  EXPECT_EQ(messung_leistungsaufnahme_ble.load(), -1);
  EXPECT_EQ(ble_power_recent_valid_with_age("std").watt, -1);
  EXPECT_FALSE(standard_ble_power_is_checkable());

  root.clock().advance(1);
  standard_ble_mark_switch_result("on", true);
  s = standard_ble_switch_snapshot();
  EXPECT_EQ(s.state, "confirmed");
  EXPECT_EQ(s.on_confirmed_monotonic, platform().clock.monotonic());
  EXPECT_FALSE(standard_ble_power_is_checkable());
  ble_power_hist_add("std", -1);
  EXPECT_FALSE(standard_ble_power_is_checkable()) << "a failed poll made the power checkable";
  // 0 W is a real reading, unlike -1, so it makes the power checkable after the confirmation.
  ble_power_hist_add("std", 0);
  EXPECT_TRUE(standard_ble_power_is_checkable());

  // An action that is neither on nor off leaves the state alone; "OFF" further down counts as
  // "off".
  standard_ble_mark_switch_result("dim", true);
  EXPECT_EQ(standard_ble_switch_snapshot().state, "confirmed");
  standard_ble_mark_switch_result("off", false);
  s = standard_ble_switch_snapshot();
  EXPECT_EQ(s.state, "failed");
  EXPECT_FALSE(s.on_confirmed_monotonic);
  standard_ble_mark_switch_result("OFF", true);
  EXPECT_EQ(standard_ble_switch_snapshot().state, "off");
  EXPECT_TRUE(logged("[Standard BLE Schaltung]: Aktion=off, Ergebnis=fehlgeschlagen"));
}

TEST_F(PowerHistory, TheNewestValidSampleWithinTheWindow) {
  ble_power_hist_add("tp", 250);
  const double t250 = platform().clock.monotonic();
  root.clock().advance(100);
  ble_power_hist_add("tp", -1);
  const RecentPowerResult r = ble_power_recent_valid_with_age("tp", 180);
  EXPECT_EQ(r.watt, 250);
  EXPECT_DOUBLE_EQ(*r.age_s, 100.0);
  // The third argument is the earliest sample time allowed, and the 250 W sample lies 1 s before
  // it. With a window of 99 s its age of 100 s is too much.
  EXPECT_EQ(ble_power_recent_valid_with_age("tp", 180, t250 + 1), RecentPowerResult{});
  EXPECT_EQ(ble_power_recent_valid_with_age("tp", 99), RecentPowerResult{});
  EXPECT_EQ(ble_power_recent_valid_with_age("xx"), RecentPowerResult{});
  ble_power_hist_add("xx", 5);  // ignored

  // One sample of 77 W and then 128 failed ones make 129, so the 77 W drop out as the oldest.
  for (int i = 0; i < 129; ++i) {
    ble_power_hist_add("tp", i == 0 ? 77 : -1);
  }
  EXPECT_EQ(ble_power_recent_valid_with_age("tp").watt, -1) << "129 samples kept more than 128";
  ble_power_hist_clear("tp");
  ble_power_hist_add("tp", 12);
  EXPECT_EQ(ble_power_recent_valid_with_age("tp").watt, 12);
}

TEST_F(PowerHistory, AWaitWithoutASampleEndsAfterItsTimeInVirtualTime) {
  const double start = platform().clock.monotonic();
  EXPECT_EQ(wait_recent_valid_with_age("std", 45, 300), RecentPowerResult{});
  EXPECT_DOUBLE_EQ(platform().clock.monotonic() - start, 45.0);
  for (int s : {3, 6, 9, 42}) {
    EXPECT_TRUE(logged("Warte 45s auf BLE Messwert fuer Standard Luftentfeuchter (Wartezeit " + std::to_string(s) +
                       "s)"))
        << s;
  }
  // One line every 3 s from 3 s to 42 s makes 42 / 3 = 14; at 45 s the wait is over.
  EXPECT_EQ(count_logged("auf BLE Messwert fuer Standard Luftentfeuchter (Wartezeit"), 14);
  EXPECT_TRUE(logged("Messwert -1W mit Alter 0.0s für Quelle 'Standard' übergeben"));

  ble_power_hist_add("tp", 30);
  root.clock().advance(0.25);
  EXPECT_EQ(wait_recent_valid_with_age("tp", 45, 300).watt, 30);
  EXPECT_TRUE(logged("Messwert 30W mit Alter 0.25s für Quelle 'Taupunkt' gefunden"));
}

}  // namespace
}  // namespace damvex
