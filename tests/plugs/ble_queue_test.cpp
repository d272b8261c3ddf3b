/*
 * Checks the queue for normal plug orders: accepted orders come out in the order they went in, and
 * an order is refused and logged while one of three stop conditions holds. Both tests work on a
 * process-wide queue and flags, so the first drains what it queued and the second lowers each flag
 * it raised.
 */
#include "plugs/ble_queue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/process/shutdown.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

class BleQueue : public testing::RootTest {
 protected:
  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }
};

TEST_F(BleQueue, NormalOrdersAreQueuedInOrder) {
  EXPECT_TRUE(queue_normal_ble_command({"Standard", "on", "eins"}));
  EXPECT_TRUE(queue_normal_ble_command({"TP", "off", "zwei"}));
  BleQueueEntry first;
  BleQueueEntry second;
  ASSERT_TRUE(ble_command_queue.get(first, 0));
  ASSERT_TRUE(ble_command_queue.get(second, 0));
  EXPECT_EQ(first, (BleCommandItem{"Standard", "on", "eins"}));
  EXPECT_EQ(second, (BleCommandItem{"TP", "off", "zwei"}));
  EXPECT_FALSE(ble_command_queue.get(first, 1.0));  // empty: waits its time on the clock
}

TEST_F(BleQueue, DuringTheStopOrdersAreDropped) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<void()> reset;
  };
  const std::vector<Case> cases = {
      {"normal work blocked", [] { ble_normal_operations_blocked.set(); }, [] { ble_normal_operations_blocked.clear(); }},
      {"BLE stop set", [] { ble_stop_event.set(); }, [] { ble_stop_event.clear(); }},
      {"stop in progress", [] { shutdown_in_progress = true; }, [] { shutdown_in_progress = false; }},
  };
  for (const Case& c : cases) {
    // One flag is up at a time, so a refusal belongs to that condition and does not carry over
    // into the next case.
    c.set();
    EXPECT_FALSE(queue_normal_ble_command({"Standard", "off", "Relais Status - Entfeuchter ausschalten"})) << c.name;
    c.reset();
  }
  EXPECT_EQ(ble_command_queue.size(), 0U);
  const std::string line =
      "[BLE Queue] Auftrag wegen Shutdown verworfen: (Standard, off, Relais Status - Entfeuchter ausschalten)";
  std::size_t n = 0;
  // Going on from at + 1 finds repeats of the same line; three cases must give exactly 3, so a
  // missing and a doubled entry both fail.
  for (std::size_t at = verbose().find(line); at != std::string::npos; at = verbose().find(line, at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, cases.size()) << verbose();
}

}  // namespace
}  // namespace damvex
