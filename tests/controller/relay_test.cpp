/*
 * Drives a fake GPIO pin and the global plug order queue through set_relais and checks what each
 * call leaves behind. The fixture sets the pin up as a low output first, which already counts as
 * one edge. Orders are then taken from the queue one at a time, and an empty queue yields an entry
 * of dashes instead of blocking.
 */
#include "controller/relay.hpp"

#include <gtest/gtest.h>

#include "controller/switching_table.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"
#include "plugs/plug_switching.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

class Relay : public testing::RootTest {
 protected:
  Relay() { root.gpio().setup_output(relais_gpio, Level::low); }
  BleQueueEntry next_order() {
    BleQueueEntry e;
    // The dashes match no real order, so a missing one shows up as a failed comparison.
    return ble_command_queue.get(e, 0) ? e : BleQueueEntry{BleCommandItem{"-", "-", "-"}};
  }
};

TEST_F(Relay, ADemandDrivesThePinOnceAndOrdersThePlugs) {
  ble_sensor_detect = true;
  ble_worker_thread_running = true;
  set_relais(true);
  set_relais(true);  // unchanged: nothing more
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::high);
  EXPECT_TRUE(relais_status_alt.load());
  // One edge from the fixture's setup and one from the first call; the repeated call adds none.
  EXPECT_EQ(root.gpio().edges(relais_gpio).size(), 2U);
  EXPECT_EQ(next_order(), (BleCommandItem{"Standard", "on", "Relais Status - Entfeuchter einschalten"}));
  EXPECT_EQ(ble_command_queue.size(), 0U);

  set_relais(false);
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
  EXPECT_EQ(next_order(), (BleCommandItem{"Standard", "off", "Relais Status - Entfeuchter ausschalten"}));
}

TEST_F(Relay, PlugOrdersFollowTheRules) {
  ble_sensor_detect = true;
  set_relais(true);   // "on" is queued even while the worker does not run
  set_relais(false);  // "off" only while it runs
  EXPECT_EQ(next_order(), (BleCommandItem{"Standard", "on", "Relais Status - Entfeuchter einschalten"}));
  EXPECT_EQ(ble_command_queue.size(), 0U);

  ble_worker_thread_running = true;
  // With false as second argument the pin still switches but no plug is ordered, hence five edges:
  // the setup and four changes.
  set_relais(true, false);
  set_relais(false, false);
  EXPECT_EQ(ble_command_queue.size(), 0U);
  EXPECT_EQ(root.gpio().edges(relais_gpio).size(), 5U);
}

}  // namespace
}  // namespace damvex
