/*
 * Carries out commands given as a request id and a JSON payload. Handlers with input or a
 * confirmation to check do so before they act, and refuse by throwing `Error` with the text of the
 * reason. The handlers for reloaded settings, consumption values and switching times return true,
 * the others false. Those that end in a reboot or shutdown have no return statement and rely on
 * that last call not coming back. Reloading the settings needs a reader installed beforehand
 * through `set_settings_reader`.
 */
#include "controller/web_command_handlers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <date/date.h>

#include "controller/climate/climate_alarms.hpp"
#include "controller/measurements/loop_flags.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/status_file.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/log_search.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/data_reset.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/restore_staging.hpp"
#include "maintenance/self_update.hpp"
#include "maintenance/support_request.hpp"
#include "maintenance/upload_import.hpp"
#include "network/tailscale.hpp"
#include "network/wifi_administration.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

// The reader lives in a function-local static, so it exists at first use whatever the start-up
// order of other globals. It is empty until `set_settings_reader` fills it.
std::function<void()>& settings_reader() {
  static std::function<void()> reader;
  return reader;
}

bool confirmed(const nlohmann::ordered_json& payload) { return json_member_exactly_true(payload, "confirmed"); }

// The time of day of `settime`, read from `text` at `pos`: "HH:MM", optionally ":SS" and a fraction.
struct ClockTime {
  // The zeros matter: a date without a time of day is taken as midnight.
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads exactly `count` decimal digits and checks the bounds first, so callers may pass a position
// beyond the end. On false, `value` may hold a partial number. There is no overflow check; the
// callers here ask for at most five digits.
bool digits_at(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// "Z", "+HH", "+HHMM" or "+HH:MM" (or with "-"): a zone, which the clock must not be given.
bool is_zone(std::string_view rest) {
  if (rest == "Z" || rest == "z") {
    return true;
  }
  if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) {
    return false;
  }
  int hh = 0;
  int mm = 0;
  if (!digits_at(rest, 1, 2, hh) || hh > 23) {
    return false;
  }
  if (rest.size() == 3) {
    return true;
  }
  // At least four characters are left here, so `rest[3]` exists. "+02:00" puts the minutes at 4
  // and needs size 6, "+0200" puts them at 3 and needs size 5; "+02:" fails on the size.
  const std::size_t minute_at = rest[3] == ':' ? 4 : 3;
  return rest.size() == minute_at + 2 && digits_at(rest, minute_at, 2, mm) && mm <= 59;
}

}  // namespace

// Takes the limit as a JSON number or as text and returns it as an int from 1 to 10000. 12.9 gives
// 12 and " +0050 " gives 50, while 0.9 is cut to 0 and lies out of range. The text "12.5", a
// boolean or a missing member is invalid rather than out of range.
int log_search_treffergrenze(const nlohmann::ordered_json& payload) {
  constexpr int lowest = 1;
  constexpr int highest = 10000;
  const auto out_of_range = [] { return Error("Treffergrenze außerhalb des Bereichs 1 bis 10000"); };
  const auto invalid = [] { return Error("Ungültige Treffergrenze"); };
  const auto it = payload.find("max_results_per_file");
  if (it == payload.end()) {
    throw invalid();
  }
  const nlohmann::ordered_json& value = *it;
  // `is_number_integer` is true for unsigned values as well, so this case is taken first. The
  // comparison runs in the 64-bit type, before the narrowing to int could change the value.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n < static_cast<std::uint64_t>(lowest) || n > static_cast<std::uint64_t>(highest)) {
      throw out_of_range();
    }
    return static_cast<int>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < lowest || n > highest) {
      throw out_of_range();
    }
    return static_cast<int>(n);
  }
  if (value.is_number_float()) {
    // The fraction is dropped before the test, so 10000.7 still passes as 10000. The negated
    // condition also rejects NaN, and the cast to int is reached only with a value that fits.
    const double cut = std::trunc(value.get<double>());
    if (!(cut >= lowest && cut <= highest)) {
      throw out_of_range();
    }
    return static_cast<int>(cut);
  }
  if (!value.is_string()) {
    throw invalid();
  }
  const std::string text = trim(value.get<std::string>());
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw invalid();
  }
  // Leading zeros must not count towards the length test below. One digit is kept, so "000"
  // becomes "0" and is reported as out of range.
  while (digits.size() > 1 && digits[0] == '0') {
    digits.remove_prefix(1);
  }
  // Beyond five digits every number lies outside the range, however long it is.
  if (digits.size() > 5) {
    throw out_of_range();
  }
  int n = 0;
  // The result can be ignored: the text holds digits only, and at most five of them, so `n` cannot
  // overflow.
  digits_at(digits, 0, digits.size(), n);
  if (negative) {
    n = -n;
  }
  if (n < lowest || n > highest) {
    throw out_of_range();
  }
  return n;
}

void set_settings_reader(std::function<void()> reader) { settings_reader() = std::move(reader); }

// Checks a date with an optional time of day and returns it one second later, in the form
// `timedatectl` takes. A time of 12:30:15.75 gives 12:30:16, and a date alone gives 00:00:01.
// Surrounding blanks are trimmed; a zone gets its own error text, other deviations the general
// one.
std::string settime_zeitangabe(std::string_view zeitangabe) {
  const std::string text = trim(zeitangabe);
  if (text.empty()) {
    throw Error("Leere Zeitangabe");
  }
  const auto format_error = [&text] { return Error("Unerwartetes Format der Zeitangabe: " + log_text(text)); };
  int year = 0;
  int month = 0;
  int day = 0;
  // The order of the tests guards the indexing: the size is known to be at least 10 before
  // `text[4]` and `text[7]` are read.
  if (!digits_at(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits_at(text, 5, 2, month) ||
      text[7] != '-' || !digits_at(text, 8, 2, day)) {
    throw format_error();
  }
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // Two digits alone would let through month 13 or 30 February; the calendar check refuses them.
  if (!ymd.ok()) {
    throw format_error();
  }
  ClockTime t;
  std::size_t pos = 10;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') {
      throw format_error();
    }
    // With `pos` at 10, the hour stands at 11, the colon at 13 and the minute at 14. The size test
    // comes before the colon is read, and `pos` then moves on to 16, where seconds may follow.
    if (!digits_at(text, pos + 1, 2, t.hour) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits_at(text, pos + 4, 2, t.minute) || t.hour > 23 || t.minute > 59) {
      throw format_error();
    }
    pos += 6;
    if (pos < text.size() && text[pos] == ':') {
      if (!digits_at(text, pos + 1, 2, t.second) || t.second > 59) {
        throw format_error();
      }
      pos += 3;
      if (pos < text.size() && text[pos] == '.') {
        const std::size_t end = text.find_first_not_of("0123456789", pos + 1);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        // A point needs at least one digit after it. The fraction is skipped, not rounded.
        if (stop == pos + 1) {
          throw format_error();
        }
        pos = stop;
      }
    }
    // Whatever is left after the time is an error; `is_zone` only decides which message is thrown.
    if (pos < text.size()) {
      if (is_zone(std::string_view(text).substr(pos))) {
        throw Error("Zeitangabe darf keine Zeitzone enthalten: " + log_text(text));
      }
      throw format_error();
    }
  }
  // Civil arithmetic: the second after 23:59:59 of the last day of a month or year is the next
  // day's midnight, whatever the zone's transitions are.
  const date::local_seconds then = date::local_days{ymd} + std::chrono::hours{t.hour} +
                                   std::chrono::minutes{t.minute} + std::chrono::seconds{t.second + 1};
  return date::format("%Y-%m-%d %H:%M:%S", then);
}

void settime(std::string_view zeitangabe) {
  const std::string value = settime_zeitangabe(zeitangabe);
  // Date and time go as one list element, so the blank between them does not split the argument.
  const CommandResult r = run_cmd({"timedatectl", "set-time", value}, {.timeout_s = settime_timeout_s});
  if (r.rc != 0) {
    // When the command wrote nothing to its error output, the message falls back to the return
    // code, such as "rc=1".
    const std::string reason = trim(r.err);
    throw Error("Systemzeit konnte nicht gesetzt werden: " + (reason.empty() ? "rc=" + std::to_string(r.rc) : reason));
  }
}

bool action_bootlog_truncate(const std::string& request_id, const nlohmann::ordered_json& payload) {
  if (!confirmed(payload)) {
    throw Error("Kuerzen des Bootprotokolls wurde nicht bestaetigt");
  }
  attach_verboselog("[Action]: Bootprotokoll abschneiden request_id=" + request_id);
  truncate_blocklog(dateiname_bootlog(), bootlog_trennstrich);
  return false;
}

// Reads the settings again and, if the WLAN name or key differs from before, has the network
// changed too. The old pair is copied first, because it is needed both for the comparison and for
// `change_wlan_settings`.
bool action_config_reload(const std::string& request_id, const nlohmann::ordered_json&) {
  std::string wlan_ssid_bak;
  std::string wlan_psk_bak;
  {
    const std::shared_ptr<const Settings> before = settings();
    wlan_ssid_bak = before->wlan_ssid;
    wlan_psk_bak = before->wlan_psk;
  }
  // Calling an empty `std::function` would throw `std::bad_function_call`; this check gives a
  // readable reason instead.
  if (!settings_reader()) {
    throw Error("Einstellungen koennen nicht gelesen werden");
  }
  settings_reader()();
  // Settings are fetched anew, since the pointer taken before the reader ran belongs to the
  // earlier state.
  const std::shared_ptr<const Settings> after = settings();
  if (after->wlan_ssid != wlan_ssid_bak || after->wlan_psk != wlan_psk_bak) {
    // The settings file must hold the credentials that the failed change left in force.
    if (!change_wlan_settings(wlan_ssid_bak, wlan_psk_bak)) {
      write_json_config();
    }
  }
  // The rebuild that follows keeps the relay as it is: the next minute pass decides on the new
  // values, so a save neither stops the compressor nor counts as a switching.
  konfigurationsaenderung_melden();
  attach_verboselog("[Action]: Konfiguration neu geladen request_id=" + request_id);
  return true;
}

bool action_consumption_values_reset(const std::string& request_id, const nlohmann::ordered_json&) {
  verbrauchswerte_zuruecksetzen();
  attach_verboselog("[Action]: Verbrauchswerte zurückgesetzt request_id=" + request_id);
  return true;
}

// Reads no timetable itself: it reports a configuration change, as the settings reload does, and
// returns true.
bool action_switching_times_reload(const std::string& request_id, const nlohmann::ordered_json&) {
  konfigurationsaenderung_melden();
  attach_verboselog("[Action]: Schaltzeiten neu laden request_id=" + request_id);
  return true;
}

bool action_backup_create(const std::string& request_id, const nlohmann::ordered_json&) {
  create_backupfile();
  attach_verboselog("[Action]: Backup erstellt request_id=" + request_id);
  return false;
}

// The shortest name accepted is "backup.zip", with 10 characters. Without a slash the name cannot
// lead out of the directory it is appended to, and a NUL would end the path early in C calls.
bool is_backup_dateiname(std::string_view name) {
  return name.size() >= 10 && name.starts_with("backup") && name.ends_with(".zip") &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool action_backup_restore(const std::string& request_id, const nlohmann::ordered_json& payload) {
  const std::string filename = json_member_text_form(payload, "filename");
  if (!is_backup_dateiname(filename)) {
    throw Error("Ungültiger Backup-Dateiname");
  }
  const std::string archive = verzeichnis_backup_repository() + "/" + filename;
  attach_bootlog("bereite Restore aus Datei <" + log_text(filename) + "> fuer den naechsten Systemstart vor");
  // This only prepares the restore, which belongs to the next start. If it throws, neither the
  // reboot reason is written nor the reboot reached.
  const RestoreMarker marker = restore_backup(archive);
  attach_verboselog("[Action]: Restore vorbereitet request_id=" + request_id + " restore_id=" + marker.restore_id);
  writefile_reboot_alive("Neustart fuer vorbereiteten Backup Restore");
  system_reboot();
}

bool action_backup_upload_import(const std::string& request_id, const nlohmann::ordered_json&) {
  add_to_repository();
  attach_verboselog("[Action]: Backup-Upload übernommen request_id=" + request_id);
  return false;
}

bool action_system_time_set(const std::string& request_id, const nlohmann::ordered_json& payload) {
  settime(json_member_text_form(payload, "datetime"));
  attach_verboselog("[Action]: Systemzeit manuell gesetzt request_id=" + request_id);
  return false;
}

// All listed members must be present, but only the message must have content. The data is put in
// place under its final name before the separate process is started.
bool action_support_request(const std::string& request_id, const nlohmann::ordered_json& payload) {
  for (const char* key : {"id", "name", "email", "phone", "sender", "message", "recipient", "seriennummer",
                          "attach_config", "attach_tailscale_link"}) {
    if (!payload.contains(key)) {
      throw Error("Unvollständige Supportanfrage");
    }
  }
  if (trim(json_member_text_form(payload, "message")).empty()) {
    throw Error("Leere Supportnachricht");
  }
  // Tested before anything is written, so the data file of a request in progress is not replaced.
  if (supportrequest_process_is_running()) {
    throw Error("Eine Supportanfrage wird bereits verarbeitet");
  }
  // The owner's contact data must not be served by the web server while it waits for the worker:
  // the file is written for its owner alone and handed to the worker's user.
  const std::string data_file = dateiname_supportrequest();
  // Content, mode and owner are settled under a temporary name, so the final name does not show a
  // half-written file or one with the wrong owner.
  const std::string tmp = data_file + ".action_tmp";
  try {
    write_synced_file(tmp, json_text(payload, {.indent = std::nullopt, .newline = true}), 0600);
    chown_file("pi", tmp);
    const CommandResult moved = os_replace_file(tmp, data_file);
    // The move reports failure through its return code. Turning that into an exception leads it
    // through the same clean-up as a failed write.
    if (moved.rc != 0) {
      throw Error("Supportdaten konnten nicht abgelegt werden: " + trim(moved.err), moved.rc);
    }
  } catch (...) {
    delete_file(tmp);
    throw;
  }
  delete_file(tmp);
  // Written before the process starts; afterwards it could overwrite progress the worker has
  // already reported.
  write_support_progress("queued", "Supportauftrag wartet auf Verarbeitung", 1);
  start_supportrequest_process(request_id);
  attach_verboselog("[Action]: Supportanfrage an separaten Prozess uebergeben request_id=" + request_id);
  return false;
}

// Accepts a numeric IPv4 or IPv6 address. The parsed forms are discarded and the trimmed text is
// passed on. The host name is optional in content: an empty one is replaced by a placeholder.
bool action_remote_dehumidification(const std::string& request_id, const nlohmann::ordered_json& payload) {
  const std::string ip = trim(json_member_text_form(payload, "ip_address"));
  in_addr v4{};
  in6_addr v6{};
  // inet_pton takes neither a zone index nor a short or padded IPv4 form.
  if (ip.empty() || (::inet_pton(AF_INET, ip.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, ip.c_str(), &v6) != 1)) {
    throw Error("Ungültige Remote-IP-Adresse");
  }
  std::string host;
  for (const char c : trim(json_member_text_form(payload, "hostname"))) {
    if (c != '\r' && c != '\n') {
      host += c;
    }
  }
  // The cut follows the removal of line breaks, so these do not use up the limit. The test for
  // empty comes last, because a name may consist of nothing else.
  host = utf8_prefix(host, remote_host_max_laenge);
  if (host.empty()) {
    host = "<unbekannt>";
  }
  remote_entfeuchtung_anfordern(host, ip);
  attach_verboselog("[Action]: Remote-Entfeuchtung angefordert host=" + log_text(host) + " ip=" + ip +
                    " request_id=" + request_id);
  return false;
}

// Does nothing but log when the status is already active. Otherwise the work is left to two
// threads, and the handler returns without waiting for the installation.
bool action_tailscale_start(const std::string&, const nlohmann::ordered_json&) {
  if (tailscale_status_active.load()) {
    attach_verboselog("[Action]: Tailscale ist bereits aktiv");
    return false;
  }
  attach_bootlog("Tailscale Fernwartung manuell aktiviert");
  start_thread("tailscale_install_thread", tailscale_install_thread);
  start_thread("tailscale_stop_thread", tailscale_stop_thread);
  return false;
}

bool action_tailscale_stop(const std::string&, const nlohmann::ordered_json&) {
  attach_bootlog("Tailscale Fernwartung manuell gestoppt");
  tailscale_stopp_anfordern();
  return false;
}

// Starts a search in its own thread, and only when none is running. Text and limit are checked
// before the search is marked as begun, so refused input leaves that state untouched.
bool action_log_search(const std::string&, const nlohmann::ordered_json& payload) {
  if (damvex_global_search_thread_running.load()) {
    throw Error("Eine Logsuche läuft bereits");
  }
  std::string text = trim(json_member_text_form(payload, "search_text"));
  if (text.empty()) {
    throw Error("Leerer Suchbegriff");
  }
  if (utf8_length(text) > log_search_max_laenge) {
    throw Error("Suchbegriff ist zu lang");
  }
  const int limit = log_search_treffergrenze(payload);
  // The mark is set before the thread exists. If the start fails, the catch block takes it back;
  // otherwise a search that never ran would stay announced.
  logsuche_beginnt();
  try {
    // The closure owns the text and the limit, because the thread can outlive this call. `text`
    // must not be used here after the move.
    start_thread("damvex_global_search_thread",
                 [text = std::move(text), limit]() { damvex_global_search_thread(text, limit); });
  } catch (...) {
    logsuche_nicht_gestartet();
    throw;
  }
  return false;
}

bool action_update_check_force(const std::string&, const nlohmann::ordered_json&) {
  // The log line depends on whether the update thread runs, but the request is made in both cases.
  attach_updatelog(programm_update_thread_running.load()
                       ? "manuell nach Softwareaktualisierungen suchen"
                       : "manuelle Softwareaktualisierungen deaktiviert, Neustart erforderlich");
  programm_update_pruefung_anfordern();
  return false;
}

bool action_system_reboot(const std::string& request_id, const nlohmann::ordered_json& payload) {
  if (!confirmed(payload)) {
    throw Error("Neustart wurde nicht bestaetigt");
  }
  statusdatei_freigeben();
  // The restart notice is put into the footer before `writefile_dat` runs; set later, it would
  // miss the last write before the reboot.
  copyright_html().set(copyright_default_html() + std::string(warte_auf_geraeteneustart_html));
  writefile_dat();
  attach_bootlog("Das System wird neu gestartet.");
  attach_verboselog("[Action]: Neustart request_id=" + request_id);
  system_reboot();
}

bool action_system_shutdown(const std::string& request_id, const nlohmann::ordered_json& payload) {
  if (!confirmed(payload)) {
    throw Error("Ausschalten wurde nicht bestaetigt");
  }
  // Both log lines come before the shutdown, as nothing after that call is expected to run.
  attach_bootlog("Das System wird heruntergefahren.");
  attach_verboselog("[Action]: Ausschalten request_id=" + request_id);
  system_shutdown();
}

// Needs the confirmation and the typed word as well. The word is compared in upper case, so its
// spelling in small letters is accepted too.
bool action_factory_reset(const std::string& request_id, const nlohmann::ordered_json& payload) {
  if (!confirmed(payload)) {
    throw Error("Werkseinstellungen wurden nicht bestaetigt");
  }
  if (to_upper(json_member_text_form(payload, "confirmation_word")) != "TUMKBSPR") {
    throw Error("Sicherheitswort fuer Werkseinstellungen fehlt");
  }
  attach_bootlog("Das System wird auf Werkseinstellungen zurueckgesetzt.");
  attach_verboselog("[Action]: Werkseinstellungen request_id=" + request_id);
  // Stopping comes after both checks, so a refused request leaves the device running, and before
  // the reset, so the threads do not work on data while it is being reset.
  geraete_und_threads_sicher_beenden();
  // The threads are stopped: a reset that fails half-way must still end in the reboot, or the
  // device would run on without them.
  run_logged([&] {
    reset_to_factory_default();
  });
  system_reboot();
}

}  // namespace damvex
