#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/panel/clock_thread.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "controller/web_commands.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/errors.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"
#include "plugs/plug_switching.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/tank_log.hpp"
#include "tank/tank_services.hpp"

namespace damvex::testing {

// A device on a winter morning with its relay off, no plugs and no worker, and a tank tracker in
// cycle 3; the tank commands run through the dispatcher's table, so their callbacks run as well.
class TankSessionTest : public LifecycleTest {
 protected:
  using Json = nlohmann::ordered_json;

  static constexpr const char* status_path = "/var/www/html/damvex_tankmessung_status.json";

  TankSessionTest() {
    root.clock().set_local("2026-01-15 10:00:00");
    update_localtime_pass(platform().clock.wall());
    sensor_temperatur = 20.0;
    sensor_luftfeuchtigkeit = 50.0;
    set_wassertank_tracker(tracker, IncrementParams{});
  }
  ~TankSessionTest() override {
    ble_worker_thread_running = false;
    ble_sensor_detect = false;
    ad_sensor_detect = false;
  }

  // Back to an idle device with its relay off: between the cases of a table.
  void idle_device(bool plugs = false, bool worker = false) {
    tankmessung_wartungsmodus = false;
    ble_sensor_detect = false;
    set_relais(false, false);
    relais_status = false;
    tankmessung_sitzung.set(TankMeasurementSession{});
    standard_ble_mark_switch_result("off", true);
    ble_sensor_detect = plugs;
    ble_worker_thread_running = worker;
    queued_plug_orders();
  }

  // The control logic switching as its relay step does.
  static void control_logic(bool on) {
    relais_status = on;
    set_relais(on);
  }

  // A command as the front end sends it; the refusal's or failure's text, or "" when it was carried
  // out.
  static std::string command(const std::string& action, const Json& payload = Json::object(),
                             const std::string& request_id = "r1") {
    const ActionRecord record = {
        {"schema_version", 1}, {"action", action}, {"request_id", request_id}, {"payload", payload}};
    try {
      EXPECT_FALSE(action_ausfuehren(record)) << action << " asked to end the wait";
    } catch (const std::exception& e) {
      // The dispatcher logs any failure of a handler with its text.
      return e.what();
    }
    return "";
  }
  static Json with_session(Json payload, const std::string& id = "r1") {
    payload["session_id"] = id;
    return payload;
  }
  static std::string tick() {
    tankmessung_controller_tick();
    return "";
  }

  static TankMeasurementSession session() { return tankmessung_sitzung.get(); }
  // Puts the running session "r1" in `state` and returns it.
  static TankMeasurementSession session_in(std::string state, std::string message = "") {
    TankMeasurementSession s;
    s.state = std::move(state);
    s.session_id = "r1";
    s.message = std::move(message);
    tankmessung_sitzung.set(s);
    return s;
  }
  Json status() const { return parse_json(root.read(status_path)); }
  Level pin() { return *root.gpio().level(relais_gpio); }

  std::shared_ptr<FillScoreTracker> tracker = capturing_tracker(root);
};

}  // namespace damvex::testing
