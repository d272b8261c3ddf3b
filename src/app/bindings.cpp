/*
 * Connects lower layers to the code above them by handing function pointers and small lambdas to
 * setter functions, so that the process stop, the mail engine, the panel, the plugs, the tank and
 * the relay switching reach each other through hooks. Nothing is switched here: the callbacks run
 * later, when the mechanism that holds them calls them. The lambdas read shared state such as
 * relais_status or ble_loop at the moment of the call, so a hook reports the current value and not
 * the one at registration.
 */
#include "app/bindings.hpp"

#include <string_view>

#include "app/config_read.hpp"
#include "app/thread_table.hpp"
#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/daily_adjustment.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/slow_decrease.hpp"
#include "controller/measurements/loop_flags.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/device_off.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_hooks.hpp"
#include "controller/switching/switching_table.hpp"
#include "controller/web_command_handlers.hpp"
#include "controller/web_commands.hpp"
#include "foundation/device/panel_indications.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_engine.hpp"
#include "foundation/process/shutdown.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/self_update.hpp"
#include "maintenance/support_request.hpp"
#include "platform/platform.hpp"
#include "platform/platform_notes.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/plug_hooks.hpp"
#include "plugs/plug_stop.hpp"
#include "tank/tank_fill_text.hpp"
#include "tank/tank_hooks.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

void bind_subsystems() {
  set_thread_table(program_thread_table());
  // Designated initialisers have to follow the order in which the struct declares its fields, here
  // and in the tables below; a new step goes where its struct has it.
  set_stop_sequence_steps({
      .block_new_work = block_normal_ble_operations,
      .plugs_off = switch_plugs_off_for_stop,
      .relay_off = relay_off_for_stop,
      .stop_signals_without_threads = set_ble_stop,
      .radio_loop_stop = stop_ble_loop_for_stop,
  });
  // The radio loop counts as running while ble_loop holds an object; the pointer is looked up at
  // the call, since the loop may come and go after registration.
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
  // A platform note arrives as bare text, so the tag "platform" is added here to give the verbose
  // log its caller.
  set_platform_note_sink([](const std::string& line) { attach_verboselog(line, CallerTag{"platform"}); });
  // This is the reader for the current settings layout, and it locks settings_mutex() itself;
  // get_config picks the reader for older layouts at the start.
  set_settings_reader(read_json_config);
  set_panel_indications({
      .wlan_activity = wlanactivity_led_set,
      .boot_phase =
          [](BootPhase phase) {
            // Two LED patterns serve the boot phases: wifi has its own, and any other phase shows
            // the NTP one.
            led_status_set(phase == BootPhase::wifi ? LED_STATUS_BOOT_WIFI : LED_STATUS_BOOT_NTP);
          },
      .start_pass_running = [] { return programmstart; },
  });
  set_footer_append(append_copyright_html);
  set_plug_hooks({
      .relais_status = [] { return relais_status.load(); },
      .taupunkt_alarm = [] { return taupunkt_alarm.load(); },
      .tankmessung_wartungsmodus = [] { return tankmessung_wartungsmodus.load(); },
      .ad_scheinleistung_va = aktuelle_scheinleistung_va,
      .ad_leistungskalibrierung_lesen = readfile_leistungskalibrierung,
      .letzte_ausschaltung_uebernehmen =
          [] {
            // One read supplies both parts of the last switch-off, so the minute and the time
            // handed on belong to the same record.
            const auto [minute, when] = read_device_off();
            relais_schaltzeit_uebernehmen(minute);
            letzte_ausschaltung_uebernehmen(when);
            referenz_luftentfeuchtung_einlesen();
          },
  });
  set_fill_level_html_source([] { return fuellstand_wassertank_prozent_html.get(); });
  set_switching_hooks({
      .remote_markierung_beenden = remote_entfeuchtung_anzeige_beenden,
      .plomvar_sperre_beenden =
          [] {
            // The result tells the caller whether a lock was ended: a remaining time of 0 or less
            // returns false and changes nothing, while 5 lifts the lock and returns true.
            if (plomvar_auswertung_sperrzeit.load() <= 0) {
              return false;
            }
            plomvar_sperrzeit_aufheben();
            return true;
          },
      .konfigurationsanpassung_freigeben = aufgeschobene_konfigurationsanpassung_freigeben,
      .plomvar_neu_starten = [] { reset_plomvar_state(); },
      .messfenster_und_marken_neu_starten = luftfeuchtigkeit_messfenster_und_marken_neu_starten,
      .messfenster_neu_starten = luftfeuchtigkeit_messfenster_neu_starten,
  });
  // relais_pin_aus drives the GPIO pin low directly and does not go through set_relais, so this
  // hook itself leaves relais_status as it was; a tank step that needs the switching logic has to
  // use set_relais.
  set_tank_hooks({
      .set_relais = [](bool demand) { set_relais(demand); },
      .relais_pin_aus = [] { platform().gpio.write(relais_gpio, Level::low); },
      .relais_status = [] { return relais_status.load(); },
      .relais_status_alt = [] { return relais_status_alt.load(); },
      .geraetestoerung_aktiv = [] { return geraetestoerung_status; },
      .geraetestoerung_beenden_nach_tankleerung = [] { geraetestoerung_beenden(GeraetestoerungEnde::tank_geleert); },
      .referenz_luftentfeuchtung_loeschen = referenz_luftentfeuchtung_loeschen,
  });
}

}  // namespace damvex
