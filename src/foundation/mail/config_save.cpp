#include "foundation/mail/config_save.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

std::atomic<std::string (*)()> fill_level_html_source{nullptr};

std::string fill_level_html() {
  std::string (*source)() = fill_level_html_source.load();
  return source != nullptr ? source() : std::string("n/v");
}

constexpr std::string_view change_mail_subject = "=?iso-8859-1?Q?Konfigurations=E4nderung?=";
constexpr std::string_view secret_mask = "********";

nlohmann::ordered_json read_settings_document(const std::string& path) {
  std::string error;
  const std::optional<std::string> text = read_file_text(path, &error);
  if (!text) {
    throw Error(path + " nicht lesbar: " + error);
  }
  try {
    return parse_json(*text);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // The parser's own message quotes the text where it stopped, which may be a password.
    throw Error(path + " ist kein gueltiges JSON (Byte " + std::to_string(e.byte) + ")");
  }
}

// The `created_at` of the settings file being replaced; none when it cannot be read or has none.
std::optional<std::string> previous_created_at(const std::string& path) {
  try {
    if (!file_exists(path)) {
      return std::nullopt;
    }
    const nlohmann::ordered_json document = read_settings_document(path);
    const auto meta = document.find("_meta");
    if (meta == document.end() || !meta->is_object()) {
      return std::nullopt;
    }
    const auto created = meta->find("created_at");
    if (created == meta->end() || !created->is_string() || created->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return created->get<std::string>();
  } catch (...) {
    rethrow_if_process_ended();
    return std::nullopt;
  }
}

// The entries of a settings document: its `config`, or the whole document without one.
nlohmann::ordered_json entries_of(const nlohmann::ordered_json& document) {
  if (document.is_object()) {
    if (const auto config = document.find("config"); config != document.end()) {
      return *config;
    }
  }
  return document;
}

const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const std::string& key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An entry's field, missing as null.
nlohmann::ordered_json field(const nlohmann::ordered_json* entry, const char* name) {
  if (entry == nullptr) {
    return nullptr;
  }
  const nlohmann::ordered_json* value = member(*entry, name);
  return value == nullptr ? nlohmann::ordered_json() : *value;
}

std::string shown(const nlohmann::ordered_json& value) {
  if (value.is_null()) {
    return {};
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return json_text(value, {.indent = std::nullopt});
}

bool secret_entry(std::size_t index) {
  return index >= 1 && index <= static_cast<std::size_t>(setting_count) &&
         catalogue_entry(static_cast<int>(index)).geheim;
}

// The label of entry `index` from the catalogue; empty for an index beyond it.
std::string catalogue_label(std::size_t index) {
  if (index < 1 || index > static_cast<std::size_t>(setting_count)) {
    return {};
  }
  return std::string(catalogue_entry(static_cast<int>(index)).beschreibung);
}

// The change mail of the file just written against the previous one; none when the two do not
// hold the same number of entries or cannot be read.
std::optional<std::string> change_mail_body(const Settings& s, std::string_view erklaerung) {
  try {
    attach_verboselog("neue Konfigurationsdatei geschrieben, untersuche auf Aenderungen",
                      CallerTag{"write_json_config"});
    const nlohmann::ordered_json neu = entries_of(read_settings_document(ConfigFileNameJson()));
    const nlohmann::ordered_json alt = entries_of(read_settings_document(ConfigFileNameJson_bak()));
    if (neu.size() != alt.size()) {
      return std::nullopt;
    }
    std::string body = html_email_kopf() + "<b>Anpassung der Konfiguration</b><br><br>" + std::string(cr) +
                       html_email_tabelle() + _device_rows(s.geraetename_html, s.standort_html, cr);
    if (!erklaerung.empty()) {
      // The explanation is the caller's own fixed HTML (a coloured arrow), never a setting's text.
      body += _row("Erkl&auml;rung", erklaerung, cr) + _spacer(cr);
    }
    const auto log = [](const std::string& line) { attach_verboselog(line, CallerTag{"write_json_config"}); };
    for (std::size_t index = 1; index <= neu.size(); ++index) {
      const std::string key = config_key(static_cast<int>(index));
      const nlohmann::ordered_json* entry_neu = member(neu, key);
      const nlohmann::ordered_json* entry_alt = member(alt, key);
      const nlohmann::ordered_json wert_neu = field(entry_neu, "Wert");
      const nlohmann::ordered_json wert_alt = field(entry_alt, "Wert");
      const nlohmann::ordered_json position_neu = field(entry_neu, "Position");
      const nlohmann::ordered_json position_alt = field(entry_alt, "Position");
      if (wert_neu == wert_alt && position_neu == position_alt) {
        continue;
      }
      const std::string label = catalogue_label(index);
      log("Konfigurationsvariable: [" + key + "]");
      // The label is the program's own HTML, so its markup stays markup. Every other text of the
      // file may come from the settings page (whose user can also write the file read back here):
      // shown as typed, never as markup.
      body += _hr(cr) + _row("Beschreibung", label, cr);
      log("Beschreibung: [" + label + "]");
      if (wert_neu != wert_alt) {
        const bool geheim = secret_entry(index);
        const std::string old_text = geheim ? std::string(secret_mask) : shown(wert_alt);
        const std::string new_text = geheim ? std::string(secret_mask) : shown(wert_neu);
        body += _row("Wert (alt)", escape_html_text(old_text), cr) + _row("Wert (neu)", escape_html_text(new_text), cr);
        log("Wert:         [" + log_text(old_text) + "] geaendert in: [" + log_text(new_text) + "]");
      }
      if (position_neu != position_alt) {
        const std::string old_text = shown(position_alt);
        const std::string new_text = shown(position_neu);
        body += _row("Position (alt)", escape_html_text(old_text), cr) +
                _row("Position (neu)", escape_html_text(new_text), cr);
        log("Position:     [" + old_text + "] geaendert in: [" + new_text + "]");
      }
    }
    if (s.leistungsaufnahme_entfeuchter_watt > 0) {
      body += _hr(cr) + _spacer(cr) + _row("F&uuml;llstand Wassertank", fill_level_html(), cr);
    }
    body += _email_footer(s.self_ip, s.self_html, s.self_url_root, cr);
    return body;
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception(CallerTag{"write_json_config"});
    return std::nullopt;
  }
}

}  // namespace

namespace {
constexpr std::string_view settings_writer = "write_json_config";
}  // namespace

void write_json_config(std::string_view mailversand, std::string_view mail_erklaerung) {
  std::optional<std::string> mail;
  try {
    std::lock_guard lock(settings_mutex());
    const std::shared_ptr<const Settings> s = settings();
    const std::string dat = ConfigFileNameJson();
    const std::string bak = ConfigFileNameJson_bak();
    const std::string tmp = ConfigFileNameJson_tmp();

    const std::string created_at = previous_created_at(dat).value_or(_utc_now_iso_z());
    const std::string text = config_document_text(*s, created_at);

    if (file_exists(tmp)) {
      delete_file(tmp);
      attach_verboselog("Daten von Webseite ueber " + tmp + " verarbeitet");
    }
    // The new document is written before the previous file is touched: on a full card the copy
    // would otherwise leave an empty previous file behind, and a failed write removes its part.
    write_temporary_file(tmp, text, config_file_mode);
    hand_config_file_to_web_group(tmp);
    // Without a settings file the previous one may be the only copy of the settings (the reader
    // took it after deleting an unreadable settings file): it goes only once the new file stands.
    const bool had_dat = file_exists(dat);
    if (had_dat) {
      delete_file(bak);
      copy_file(dat, bak);
    }

    const CommandResult replaced = os_replace_file(tmp, dat);
    if (replaced.rc != 0) {
      // The complete document stays as the temporary file; the next read takes it up and saves
      // it with its change mail.
      attach_verboselog("[write_json_config]: Fehler bei Replace rc=" + std::to_string(replaced.rc) +
                        " err=" + replaced.err + " out=" + replaced.out);
      return;
    }
    if (!had_dat) {
      delete_file(bak);
    }
    write_succeeded(settings_writer);
    attach_verboselog("[write_json_config]: Konfiguration erfolgreich in " + dat + " geschrieben");
    if (const std::optional<std::string> error = sync_directory(webserver_dateipfad())) {
      attach_verboselog("[write_json_config]: Warnung: directory fsync fehlgeschlagen: " + *error);
    }

    if (mailversand == "mail" && file_exists(dat) && file_exists(bak)) {
      mail = change_mail_body(*s, mail_erklaerung);
    }
  } catch (...) {
    rethrow_if_process_ended();
    // Saved at every change the program makes itself too: a full card is told once, not at each.
    report_write_failure(settings_writer);
    return;
  }
  // Queued after the lock is released: queuing may wait for the graphs of the mail.
  if (mail) {
    sendmail("high", change_mail_subject, *mail);
  }
}

void set_fill_level_html_source(std::string (*source)()) { fill_level_html_source.store(source); }

}  // namespace damvex
