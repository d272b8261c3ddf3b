#include "app/bindings.hpp"

#include <string_view>

#include "app/config_read.hpp"
#include "app/thread_table.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/switching/relay.hpp"
#include "controller/web_command_handlers.hpp"
#include "controller/web_commands.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_engine.hpp"
#include "foundation/process/shutdown.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/support_request.hpp"
#include "platform/platform_notes.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/plug_stop.hpp"

namespace damvex {

void bind_subsystems() {
  set_thread_table(program_thread_table());
  set_stop_sequence_steps({
      .block_new_work = block_normal_ble_operations,
      .plugs_off = switch_plugs_off_for_stop,
      .relay_off = relay_off_for_stop,
      .stop_signals_without_threads = set_ble_stop,
      .radio_loop_stop = stop_ble_loop_for_stop,
  });
  set_program_end_steps({
      .status_led = led_set,
      .clear_pending_web_commands = [](std::string_view end) { clear_pending_action_files(end); },
      .restore_prepared = restore_pending_marker_exists,
      .install_staged_updates = implement_upgrade,
      .staged_program_version = detect_pending_program_update_version,
      .radio_loop_running = [] { return ble_loop.get() != nullptr; },
      .wait_for_worker_processes = wait_for_supportrequest_process,
  });
  set_mail_activity_led(wlanactivity_led_set);
  set_platform_note_sink([](const std::string& line) { attach_verboselog(line, CallerTag{"platform"}); });
  set_settings_reader(read_json_config);
}

}  // namespace damvex
