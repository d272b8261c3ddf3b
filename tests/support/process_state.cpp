/*
 * Lets tests that run in one process start from the same global state: the constructor records the
 * program's global variables, and the destructor puts them back. Variables are handed to keep one
 * by one, grouped under the header that declares them. State behind functions gets a step of its
 * own in restores_, either with a saved value or as a plain reset. The steps run backwards, last
 * added first, and the closing of the lock file relies on that. Build the object before the test
 * changes anything, and destroy it only when the test's threads no longer touch these variables.
 */
#include "support/process_state.hpp"

#include <unistd.h>

#include <memory>

#include "app/minute_scheduler.hpp"
#include "app/startup_sequence.hpp"
#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/daily_adjustment.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/icing_pause.hpp"
#include "controller/climate/outdoor_statistics.hpp"
#include "controller/climate/slow_decrease.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/loop_flags.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/sensors/dht_iio.hpp"
#include "controller/sensors/outdoor_values.hpp"
#include "controller/sensors/sensor_polling.hpp"
#include "controller/sensors/weather_station.hpp"
#include "controller/status_file.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/device_off.hpp"
#include "controller/switching/humidity_curve_detection.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "controller/switching/weekly_timetable.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_state.hpp"
#include "foundation/device/restart_requests.hpp"
#include "foundation/files/log_search.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_engine.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/stop_request.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/config_read_results.hpp"
#include "foundation/settings/public_address.hpp"
#include "controller/panel/page_footer.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/mail/mail_status.hpp"
#include "plugs/plug_error_mail.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/startup/instance_guard.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/session_facts.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/restore_cli.hpp"
#include "maintenance/self_update.hpp"
#include "maintenance/support_request.hpp"
#include "network/internet_check.hpp"
#include "network/neighbour_discovery.hpp"
#include "network/network_status.hpp"
#include "network/network_watchdog.hpp"
#include "network/ntp_configuration.hpp"
#include "network/radio_lock.hpp"
#include "network/tailscale.hpp"
#include "network/wlan_scan.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_recovery.hpp"
#include "plugs/ble_worker.hpp"
#include "plugs/bluetooth_preparation.hpp"
#include "plugs/plug_detection.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_record.hpp"
#include "plugs/plug_startup.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/sem6000_connection.hpp"
#include "tank/tank_fill_text.hpp"
#include "tank/tank_session.hpp"

namespace damvex::testing {

// The list holds every `extern` variable of the headers of src/ (`scripts/check-layers --writers`
// lists them); a new one belongs here too.
KeptProcessState::KeptProcessState() {
  // app/minute_scheduler.hpp
  keep(tageswechsel);
  // A variable missing from this list carries its value from one test into the next, and the
  // failure then shows up in a test that never touched it. A new one goes under the comment of its
  // header, so that list and headers can be compared group by group.
  keep(lt_sekunde_ausgabe);
  keep(lt_wochentag_morgen);
  keep(lt_tag_letzte_datenerfassung);
  keep(lt_zeitinminuten_letzte_datenerfassung);
  keep(minute_der_raumwerte);
  keep(tag_der_minutentabellen);
  keep(ts_next_jahresdurchschnitt);
  keep(ntp_polling_counter);
  // app/startup_sequence.hpp
  keep(hdmi_connected);
  keep(wifi_connect_installed);
  keep(wan_ipv4);
  // controller/climate/climate_alarms.hpp
  keep(remote_entfeuchtung_html);
  keep(minimale_luftfeuchtigkeit_absolut);
  keep(maximale_luftfeuchtigkeit_absolut);
  keep(minimale_temperatur_absolut);
  keep(maximale_temperatur_absolut);
  // The _html variables are recorded separately because they are variables of their own: with
  // minimale_luftfeuchtigkeit_absolut put back alone, its _html partner would still hold what the
  // test left.
  keep(minimale_luftfeuchtigkeit_absolut_html);
  keep(maximale_luftfeuchtigkeit_absolut_html);
  keep(minimale_temperatur_absolut_html);
  keep(maximale_temperatur_absolut_html);
  keep(taupunkt_html);
  keep(dauer_feuchtigkeitseintrag);
  keep(taupunkt_alarm);
  keep(sonderschaltung_taupunkt_gesamt);
  keep(remote_entfeuchtung);
  keep(remote_host);
  keep(remote_ip);
  // controller/climate/daily_adjustment.hpp
  keep(automatisches_backup_durchgefuehrt);
  keep(blockierung_automatische_konfigurationsanpassung);
  keep(tageswechsel_blockierung_automatische_konfigurationsanpassung);
  keep(zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung);
  // controller/climate/economy_pause.hpp
  keep(plomvar_name_html);
  keep(plomvar_wert_html);
  keep(plomvar_zwangspause_inminuten);
  keep(plomvar_auswertung_sperrzeit);
  keep(plomvar_blockierung_grenzwertreduzierung);
  keep(plomvar_state);
  // controller/climate/icing_pause.hpp
  keep(enteisungs_timer);
  // controller/climate/outdoor_statistics.hpp
  keep(temperatur_tabelle_aussen);
  // Goes back together with temperatur_tabelle_aussen; a count from one test beside a table from
  // another would not belong together.
  keep(anzahl_messwerte_temperatur_aussen);
  keep(empfohlener_taupunktdifferenz_schwellwert);
  // controller/climate/slow_decrease.hpp
  keep(luftfeuchtigkeit_minutenzaehler);
  keep(luftfeuchtigkeit_30_minuten);
  keep(luftfeuchtigkeit_60_minuten);
  keep(referenz_luftentfeuchtung);
  // controller/climate/switching_rules.hpp
  keep(automatik_name_html);
  keep(automatik_wert_html);
  keep(automatik_wert_praefix_html);
  keep(sonderschaltung_entfeuchtet_gesamt);
  keep(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende);
  keep(pausenursache);
  keep(sonderschaltung_entfeuchtet_verkleinern);
  keep(abschaltung_minimaler_taupunkt);
  keep(zeitschaltfreigabe_aktiv);
  keep(zeitschaltfreigabe_schaltzeit_startminute);
  keep(zeitschaltfreigabe_startminute);
  keep(zeitschaltfreigabe_endminute);
  keep(zeitschaltfreigabe_urspruengliches_pausenende);
  keep(zeitschaltfreigabe_start_luftfeuchtigkeit);
  // controller/history/measurement_files.hpp
  keep(messdaten_datei_counter);
  keep(relaisdaten_datei_counter);
  keep(messdaten_jahreswerte_datei_counter);
  // controller/measurements/loop_flags.hpp
  keep(programmstart);
  // A flag left set by one test would be read by the next as if that one had set it itself.
  keep(config_aenderung);
  keep(hauptschleife_unterbrechen);
  // controller/measurements/measurements.hpp
  keep(dhtSensorTemperatur);
  keep(dhtSensorLuftfeuchtigkeit);
  keep(mittelwert_luftfeuchtigkeit);
  keep(mittelwert_wassergehalt);
  keep(taupunkt);
  keep(messung_leistungsaufnahme_entfeuchter_watt);
  // The _text variables are recorded as they stand and not built again from the numbers. A text
  // that did not match its number before the test therefore comes back the same way.
  keep(dhtSensorTemperatur_text);
  keep(dhtSensorLuftfeuchtigkeit_text);
  keep(mittelwert_luftfeuchtigkeit_text);
  keep(mittelwert_wassergehalt_text);
  keep(taupunkt_text);
  keep(leistungsaufnahme_entfeuchter_gesamt_wattminuten);
  keep(messdauer_absolut_inminuten);
  keep(betriebsdauer_absolut_inminuten);
  keep(tf80_temperatur);
  keep(wlan_qualitaet_html);
  keep(wlan_info_html);
  keep(ap_ip_alt);
  // controller/panel/clock_thread.hpp
  keep(lt_dst_change);
  // A running flag is only a value: putting it back neither starts nor joins a thread. A thread
  // still alive at that moment could write the flag again after it was put back, so it has to be
  // ended by the test first.
  keep(update_localtime_thread_running);
  // controller/panel/led_status.hpp
  keep(ledwatchdog_status);
  keep(taste_aktion);
  // controller/panel/operator_panel.hpp
  keep(led_watchdog_thread_running);
  keep(tasten_thread_running);
  // Belongs with the running flags above: an event left set would tell the next thread that waits
  // on it to stop at once.
  keep(tasten_stop_event);
  // controller/sensors/climate_sensors.hpp
  keep(sensor_temperatur);
  keep(sensor_luftfeuchtigkeit);
  keep(wifi_outdoor_values);
  keep(sensor_zeitstempel_verbose);
  keep(anzahl_messfehler_erkannt);
  keep(dhtSensorTyp_change);
  keep(differenz_tagesdurchschnitt_temperatur_taupunkt);
  // controller/sensors/dht_iio.hpp
  keep(dht_iio_lock);
  keep(dht_iio_device_path);
  // controller/sensors/outdoor_values.hpp
  keep(outdoor_cache);
  // Cached values count as state too. A cache filled by one test could answer in the next before
  // that test's own source is asked.
  keep(openweather_cache);
  keep(openweather_message);
  // controller/sensors/sensor_polling.hpp
  keep(sensor_abfragen_thread_running);
  // controller/sensors/weather_station.hpp
  keep(messdaten_empfangen_thread_running);
  // controller/status_file.hpp
  keep(ble_error);
  // controller/switching/device_fault.hpp
  keep(geraetestoerung_name_html);
  keep(geraetestoerung_wert_html);
  keep(geraetestoerung_status);
  keep(geraetestoerung_dauer);
  keep(geraetestoerung_verifikation_aktiv);
  // A streak builds up over several calls. One left above zero could let the next test reach a
  // limit after fewer calls than it makes itself.
  keep(geraetestoerung_verifikation_fault_streak);
  keep(geraetestoerung_verifikation_bestaetigt);
  keep(geraetestoerung_clear_streak);
  keep(geraetestoerung_auswertung_sperrzeit);
  keep(geraetestoerung_voller_behaelter_geprueft);
  // controller/switching/device_off.hpp
  keep(relais_device_off_dt);
  // controller/switching/humidity_curve_detection.hpp
  keep(legacy_tank_full_water_gm3);
  keep(legacy_tank_post_full_peak_gm3);
  keep(legacy_tank_empty_candidate_values);
  keep(legacy_tank_empty_confirm_streak);
  keep(legacy_tank_empty_candidate_low_gm3);
  keep(legacy_tank_manual_reset_pending);
  keep(langsam_zunehmender_wassergehalt_dauer);
  // controller/switching/on_period.hpp
  keep(minimale_luftfeuchtigkeit_einschaltperiode_html);
  keep(start_luftfeuchtigkeit_einschaltperiode);
  keep(minimale_luftfeuchtigkeit_einschaltperiode);
  keep(minimale_luftfeuchtigkeit_zeitpunkt);
  keep(maximale_luftfeuchtigkeit_einschaltperiode);
  keep(maximale_luftfeuchtigkeit_zeitpunkt);
  keep(minimaler_wassergehalt_einschaltperiode);
  keep(minimaler_wassergehalt_zeitpunkt);
  keep(maximaler_wassergehalt_einschaltperiode);
  keep(maximaler_wassergehalt_zeitpunkt);
  keep(minimaler_wassergehalt_einschaltperiode_absolut);
  keep(minimaler_wassergehalt_zeitpunkt_absolut);
  keep(maximaler_wassergehalt_einschaltperiode_absolut);
  keep(maximaler_wassergehalt_zeitpunkt_absolut);
  keep(start_wassergehalt_einschaltperiode);
  keep(entfeuchtungsdauer_minuten);
  keep(feuchtigkeitseintrag_einschaltreferenz_gueltig);
  keep(sperrzeit_feuchtigkeitseintrag);
  keep(erkennung_feuchtigkeitseintrag);
  // controller/switching/power.hpp
  keep(messung_leistungsaufnahme_entfeuchter_watt_html);
  keep(leistungsaufnahme_entfeuchter_gesamt_kwh_html);
  keep(leistungsaufnahme_entfeuchter_durchschnitt_html);
  keep(leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html);
  keep(leistungsaufnahme_entfeuchter_durchschnitt_watt);
  keep(leistungsaufnahme_entfeuchter_gesamt_kwh);
  keep(leistungsaufnahme_entfeuchter_prognose_jahr_kwh);
  keep(eich_last);
  keep(eich_amplitude);
  keep(laufende_leistungskalibrierung);
  keep(leistungskalibrierung_start_monotonic);
  // controller/switching/relay.hpp
  keep(relais_lock);
  keep(relais_ausschaltzeit);
  // A time and its _monotonic partner are two variables. Restoring only one would leave a pair
  // taken from two different tests.
  keep(relais_ausschaltzeit_monotonic);
  // controller/switching/switching_table.hpp
  keep(schalttabelle_inminuten);
  keep(relais_status);
  // This and relais_status go back as a pair. With one of them missing here, the two could differ
  // at the start of a test that has changed neither.
  keep(relais_status_alt);
  keep(relais_dauer_html);
  keep(messdauer_absolut_html);
  keep(relais_schaltzeit);
  keep(sonderschaltung_uebertrag_ein);
  keep(sonderschaltung_uebertrag_aus);
  keep(sonderschaltung_uebertrag_aus_pausenursache);
  keep(schalttabelle_text);
  keep(schalttabelle_luftfeuchtigkeit);
  keep(schalttabelle_vom_neuaufbau_aus);
  keep(naechste_einschaltung_nach_neuaufbau);
  // controller/switching/weekly_timetable.hpp
  keep(dayData);
  keep(trelvix_schalttabelle_inminuten);
  // foundation/device/browser_presence.hpp
  keep(browser_online_erkannt);
  keep(browser_online_thread_running);
  // foundation/device/environment_probes.hpp
  keep(sn_hex);
  keep(mac_hex);
  keep(sn_hex_formatiert);
  keep(mac_hex_formatiert);
  keep(raspberry_model);
  keep(wlan_compatibility_required);
  keep(kernel_version);
  keep(distribution_version);
  keep(kernel_architektur);
  keep(flag_erstinbetriebnahme);
  keep(datum_erstinbetriebnahme);
  keep(beta_environment_flag);
  // foundation/device/network_state.hpp
  keep(wlan_down);
  keep(internet_connectivity);
  // foundation/device/restart_requests.hpp
  keep(programm_update_flag);
  keep(hostname_update_flag);
  keep(device_update_flag);
  // foundation/files/log_search.hpp
  keep(damvex_global_search_thread_running);
  // foundation/logs/logs.hpp
  keep(last_bootlog_entry);
  keep(last_programmerrorlog_entry);
  keep(verbose_log_flag);
  keep(freier_sdcard_speicherplatz);
  // Locks and events stand in the list like other extern variables, so keep has to cope with types
  // that are more than a plain value.
  keep(verbose_log_lock);
  keep(main_process_pid);
  keep(journal_stream_stdout);
  // foundation/mail/mail_engine.hpp
  keep(sendmail_engine_thread_running);
  // foundation/mail/mail_queue.hpp
  keep(email_queue_lock);
  keep(letzte_mail_gesendet_monotonic);
  keep(status_email_counter);
  // foundation/mail/sendmail.hpp
  keep(email_render_lock);
  keep(email_image_cache);
  // foundation/process/heartbeats.hpp
  keep(THREAD_HEARTBEATS);
  keep(system_watchdog_started_monotonic);
  // foundation/process/shutdown.hpp
  keep(shutdown_lock);
  keep(shutdown_in_progress);
  // The shutdown variables are put back as a group. One left over, such as shutdown_in_progress
  // still true, would describe a shutdown that the next test never began.
  keep(orderly_shutdown_complete);
  keep(shutdown_ble_results);
  // foundation/process/stop_request.hpp
  keep(shutdown_event);
  // Restored along with shutdown_event, so that no reason remains without its event.
  keep(shutdown_reason);
  // foundation/process/threads.hpp
  keep(ausfuehrung_hauptprogramm);
  // foundation/settings/config_read_results.hpp
  keep(config_error_level);
  keep(config_error_level_mailtext);
  keep(config_gelesen_ueber_web_tmp);
  keep(config_schema_veraltet);
  keep(config_program_veraltet);
  keep(startup_previous_program_version);
  keep(min_entfeuchtungszyklen);
  keep(prozent_auswertung_entfeuchtungszyklen);
  keep(feuchtigkeitseintragskonstante);
  // foundation/settings/public_address.hpp
  keep(ip2location_abfrage);
  keep(ip2location_countrycode);
  keep(ip2location_zip);
  keep(ip2location_cityname);
  // foundation/startup/instance_guard.hpp
  keep(instance_lock_fd);
  // foundation/startup/system_watchdog.hpp
  keep(system_watchdog_thread_running);
  keep(watchdog_counter);
  keep(main_watchdog_block);
  // foundation/text/session_facts.hpp
  keep(usercontext);
  keep(usercontext_is_root);
  keep(usercontext_verbose);
  keep(interactive_session);
  // maintenance/program_update.hpp
  keep(programm_update_thread_running);
  keep(programm_update_stop_event);
  // maintenance/restore_cli.hpp
  keep(restore_cli_use_completed);
  // maintenance/self_update.hpp
  keep(damvex_force_update);
  // maintenance/support_request.hpp
  keep(supportrequest_process);
  keep(supportrequest_process_lock);
  // network/internet_check.hpp
  keep(check_internet_online_thread_running);
  keep(internet_check_stop_event);
  // network/neighbour_discovery.hpp
  keep(kleinerer_nachbar_ip_hostname);
  keep(self_ip_hostname);
  keep(groesserer_nachbar_ip_hostname);
  keep(discover_network_status);
  keep(discover_network_status_detail);
  keep(discover_network_thread_running);
  keep(discover_network_stop_event);
  // network/network_status.hpp
  keep(wlan_interface);
  keep(gateway_ip);
  keep(active_self_ip);
  keep(self_dns);
  keep(discover_network_now);
  // network/network_watchdog.hpp
  keep(netzwerk_watchdog_thread_running);
  // network/ntp_configuration.hpp
  keep(ntp_internal_clock_fallback);
  keep(last_ntp_offset_src);
  // network/radio_lock.hpp
  keep(ble_antenne_lock);
  // Recorded here, and also given a reset_bookkeeping step further down. That step is added later
  // and so runs earlier: the bookkeeping is reset first, and then the recorded value is put back.
  keep(radio);
  // network/tailscale.hpp
  keep(tailscale_status_active);
  keep(tailscale_force_stop);
  keep(tailscale_install_thread_running);
  keep(tailscale_stop_thread_running);
  keep(tailscale_state);
  // network/wlan_scan.hpp
  keep(wlan_scan_thread_running);
  keep(wlan_scan_stop_event);
  // plugs/ble_loop.hpp
  keep(ble_loop);
  // plugs/ble_power_polling.hpp
  keep(ble_leistung_status_thread_running);
  keep(ble_leistung_status_thread_started_monotonic);
  keep(messung_leistungsaufnahme_ble);
  keep(messung_leistungsaufnahme_tp_ble);
  keep(ble_communication_status);
  keep(ble_tp_communication_status);
  // plugs/ble_queue.hpp
  keep(ble_command_queue);
  keep(ble_stop_event);
  keep(ble_normal_operations_blocked);
  // plugs/ble_recovery.hpp
  keep(ble_recovery_stop_event);
  // A leading underscore does not keep a name out of the list: these two are declared in a header
  // as well, and a test can change them like the others.
  keep(_ble_recover_guard);
  keep(_BLE_STAGE1_LOCK);
  // plugs/ble_worker.hpp
  keep(ble_worker_thread_running);
  // plugs/bluetooth_preparation.hpp
  keep(bluetooth_interface);
  keep(ble_os_status);
  keep(ble_ready);
  // plugs/plug_detection.hpp
  keep(stop_print_points);
  // plugs/plug_operations.hpp
  keep(ble_energymeter_error_count);
  // plugs/plug_record.hpp
  keep(liste_sem6000_devices);
  keep(liste_sem6000_tp_devices);
  // plugs/plug_startup.hpp
  keep(file_passive_sem6000);
  keep(file_nocommunication_sem6000);
  // plugs/plug_switching.hpp
  keep(ble_sensor_detect);
  keep(ble_sensor_tp_detect);
  keep(ad_sensor_detect);
  // plugs/sem6000_connection.hpp
  keep(_disconnect_tracker);
  keep(ble_radio_lock_async);
  // tank/tank_fill_text.hpp
  keep(fuellstand_wassertank_prozent);
  keep(fuellstand_wassertank_prozent_html);
  keep(fuellstand_wassertank_restzeit);
  keep(fuellstand_wassertank_score_details);
  // tank/tank_session.hpp
  keep(tankmessung_sitzung);
  keep(tankmessung_wartungsmodus);
  keep(tankmessung_software_schaltwunsch);
  // The values kept behind the modules' own functions.
  restores_.push_back([saved = settings()] { change_settings([&](Settings& s) { s = *saved; }); });
  keep(copyright_html());
  // The clock values are read now, while the capture is built, and published again only when the
  // object goes. The settings step above works the same way. The reset steps that follow save
  // nothing: they call their function whatever stood there before, so state that such a function
  // clears does not survive this object, even if it was set up before the object was built.
  restores_.push_back([saved = clock_values()] { publish_clock_values(saved); });
  restores_.push_back([] { reset_realtime_mailstatus(); });
  restores_.push_back([] { radio.reset_bookkeeping(); });
  restores_.push_back([] { ble_power_polling_reset(); });
  restores_.push_back([] { _ble_device_error_mails_clear(); });
  restores_.push_back([] { plugs_switched_on_forget(); });
  restores_.push_back([] { _ble_stage1_clear_all(); });
  restores_.push_back([] { _ble_stage6_clear(); });
  restores_.push_back([] { write_failures_forget(); });
  // Last, so that it runs first: a lock file the test's start took stays open otherwise, and the
  // next start finds it held.
  restores_.push_back([saved = instance_lock_fd.load()] {
    // The load here reads the descriptor held at the end, while saved is the one held when the
    // object was built. With -1 before and 7 now, 7 is closed; with 5 both times it stays open,
    // since it was not taken in between. A negative number means no open file. The variable itself
    // gets its old value from its keep entry, which comes later in the reverse order; the other
    // way round both numbers would be equal and nothing would be closed.
    if (const int fd = instance_lock_fd.load(); fd >= 0 && fd != saved) {
      ::close(fd);
    }
  });
}

// Walks the steps from the last added to the first. The lock file is closed first, then the reset
// functions run while the variables still hold the test's values, then the clock values and the
// settings return, and the plain variables at the top of the list come after them. A destructor is
// noexcept by default, so a step that throws ends the whole process and not just one test.
KeptProcessState::~KeptProcessState() {
  for (auto it = restores_.rbegin(); it != restores_.rend(); ++it) {
    (*it)();
  }
}

}  // namespace damvex::testing
