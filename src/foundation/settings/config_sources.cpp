/*
 * Chooses the document that the settings are read from and gives it a `_meta`. The CSV conversion
 * has to run before a read for its result to be found; that result has no `_meta`, which the
 * normalisation then adds. The probe and the normalisation both load files through
 * `load_candidate`, so they judge a file alike, but only the normalisation deletes unusable files
 * and writes a completed document back. The layout is told by the entry keys; the stated schema
 * matters only within the older layout.
 */
#include "foundation/settings/config_sources.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Takes off the blanks and at most one sign, then requires digits to the end: " -12 " gives -12,
// while "+-5", "5.0" and an empty text give none.
std::optional<long long> whole_number_text(std::string_view text) {
  std::string_view digits = trim_blanks(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) {
    return std::nullopt;
  }
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // One bound for both signs keeps the cast and the negation below from overflowing.
  if (ec != std::errc{} || end != digits.data() + digits.size() ||
      magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
    return std::nullopt;
  }
  const auto value = static_cast<long long>(magnitude);
  return negative ? -value : value;
}

// One candidate as the reader takes it: a UTF-8 JSON object, or the reason it is none.
enum class CandidateState { missing, read_error, unusable, usable };

struct Candidate {
  CandidateState state = CandidateState::missing;
  nlohmann::ordered_json document;
};

Candidate load_candidate(const std::string& path) {
  if (!file_exists(path)) {
    return {};
  }
  const std::optional<std::string> text = read_file_text(path);
  if (!text) {
    return {CandidateState::read_error, {}};
  }
  // A text that the repair would alter is not valid UTF-8: it is refused whole instead of being
  // read with altered characters.
  if (repair_utf8(*text) != *text) {
    return {CandidateState::unusable, {}};
  }
  try {
    nlohmann::ordered_json document = parse_json(*text);
    if (!document.is_object()) {
      return {CandidateState::unusable, {}};
    }
    return {CandidateState::usable, std::move(document)};
  } catch (...) {
    // The catch-all also takes a process end thrown as an exception. That one has to travel on;
    // otherwise it would count as a damaged file, which the normalisation deletes.
    rethrow_if_process_ended();
    return {CandidateState::unusable, {}};
  }
}

// Carries no `program_version`, so `document_program_version` gives an empty text for a `_meta`
// built from this alone.
nlohmann::ordered_json new_meta(int schema, const std::string& created_at) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["schema_version"] = schema;
  meta["schema_version_name"] = config_schema_version_name;
  meta["created_at"] = created_at;
  return meta;
}

// Completes the document in place; true when anything was added or rebuilt. A document of the
// current layout gets schema 2 where its own is missing, the older layout schema 1.
bool complete_meta(nlohmann::ordered_json& document) {
  const std::string now = _utc_now_iso_z();
  const int schema = holds_old_layout(document) ? 1 : config_schema_version;
  const auto meta = document.find("_meta");
  const auto config = document.find("config");
  const bool has_config = config != document.end() && config->is_object();
  if (meta != document.end() && meta->is_object() && has_config) {
    bool added = false;
    const nlohmann::ordered_json wanted = new_meta(schema, now);
    // Only missing members are added: a value already there stays even when it differs from
    // `wanted`, such as a stated schema of 1 on the current layout.
    for (const auto& [key, value] : wanted.items()) {
      if (!meta->contains(key)) {
        (*meta)[key] = value;
        added = true;
      }
    }
    if (added) {
      attach_verboselog("Schema vorhanden, aber _meta unvollständig -> ergänze Felder und schreibe neu",
                        CallerTag{"ensure_config_has_meta_schema"});
    }
    return added;
  }
  // A bare {"config_variable_001": ...} becomes {"_meta": ..., "config": {"config_variable_001":
  // ...}}. Where a `config` object exists, nothing else from the top level is carried over.
  nlohmann::ordered_json rebuilt = nlohmann::ordered_json::object();
  rebuilt["_meta"] = new_meta(schema, now);
  // A damaged `_meta` beside the entries is replaced; only a bare object of entries becomes the
  // `config` itself, else its entries would be lost and every setting would go back to its default.
  rebuilt["config"] = has_config ? std::move(*config) : std::move(document);
  // `meta` and `config` point into the old document and must not be used after this.
  document = std::move(rebuilt);
  attach_verboselog("Kein _meta gefunden -> migriere Konfig auf JSON Versionierung",
                    CallerTag{"ensure_config_has_meta_schema"});
  return true;
}

}  // namespace

// The order is the precedence: the probe takes the first usable file, so the previous settings
// file counts only when the two before it fail.
std::vector<std::string> config_read_candidates() {
  return {ConfigFileNameJson_tmp(), ConfigFileNameJson(), ConfigFileNameJson_bak()};
}

std::optional<long long> json_whole_number(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) {
    // The JSON library keeps non-negative integers as unsigned; without this test
    // 9223372036854775808 would come out of the signed conversion as a negative number.
    if (value.is_number_unsigned() && value.get<unsigned long long>() >
                                          static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    return value.get<long long>();
  }
  if (value.is_string()) {
    return whole_number_text(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

// 0 stands both for a stated 0 and for nothing usable, so callers cannot tell the two apart. 2,
// 2.0 and "2" give 2; 2.5 and 3000000000 give 0, the latter because the range is tested before the
// cast to `int`.
int document_schema_version(const nlohmann::ordered_json& document) {
  if (!document.is_object()) {
    return 0;
  }
  const auto meta = document.find("_meta");
  if (meta == document.end() || !meta->is_object()) {
    return 0;
  }
  const auto version = meta->find("schema_version");
  if (version == meta->end()) {
    return 0;
  }
  // A whole number written as a decimal ("2.0") is that number.
  if (version->is_number_float()) {
    const double v = version->get<double>();
    return std::floor(v) == v && std::abs(v) <= std::numeric_limits<int>::max() ? static_cast<int>(v) : 0;
  }
  const std::optional<long long> n = json_whole_number(*version);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return 0;
  }
  return static_cast<int>(*n);
}

// The result refers into `document`, which has to outlive it and must not be changed meanwhile.
const nlohmann::ordered_json& document_entries(const nlohmann::ordered_json& document) {
  if (document.is_object()) {
    if (const auto config = document.find("config"); config != document.end() && config->is_object()) {
      return *config;
    }
  }
  return document;
}

bool holds_old_layout(const nlohmann::ordered_json& document) {
  const nlohmann::ordered_json& entries = document_entries(document);
  if (!entries.is_object()) {
    return false;
  }
  for (int n = setting_count + 1; n <= old_layout_entry_count; ++n) {
    if (entries.contains(config_key(n))) {
      return true;
    }
  }
  return false;
}

int document_layout_schema(const nlohmann::ordered_json& document) {
  if (!holds_old_layout(document)) {
    return config_schema_version;
  }
  const int stated = document_schema_version(document);
  // A missing or unreadable `schema_version` arrives as 0 and is returned as that. A `_meta` that
  // states 2 over entries of the older layout is not believed: it falls through and the document
  // reads as schema 1.
  if (stated == 0 || stated == 1) {
    return stated;
  }
  const auto meta = document.find("_meta");
  return meta != document.end() && meta->is_object() ? 1 : 0;
}

bool document_meta_current(const nlohmann::ordered_json& document) {
  if (!document.is_object()) {
    return false;
  }
  const auto meta = document.find("_meta");
  if (meta == document.end() || !meta->is_object()) {
    return false;
  }
  const auto version = meta->find("schema_version");
  // Stricter than `document_schema_version`: only a JSON integer counts, so 2.0 and "2" are not
  // current here.
  return version != meta->end() && version->is_number_integer() && *version == config_schema_version;
}

std::string document_program_version(const nlohmann::ordered_json& document) {
  if (!document.is_object()) {
    return {};
  }
  const auto meta = document.find("_meta");
  if (meta == document.end() || !meta->is_object()) {
    return {};
  }
  const auto version = meta->find("program_version");
  if (version == meta->end() || !version->is_string()) {
    return {};
  }
  return trim(version->get_ref<const std::string&>());
}

// One pass that collects characters in `field`, fields in `row` and rows in `rows`. `in_row` tells
// an empty line from a row whose last field is empty: an empty line gives {}, the line a, gives
// {"a", ""}, and a line with only a pair of quotes gives {""}.
std::vector<std::vector<std::string>> read_csv_rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool in_row = false;  // something of the current row has been read
  std::size_t i = 0;
  const auto end_row = [&] {
    if (in_row) {
      row.push_back(std::move(field));
    }
    rows.push_back(std::move(row));
    row.clear();
    field.clear();
    in_row = false;
  };
  while (i < text.size()) {
    const char c = text[i];
    // A quote opens a quoted field only at the field's start; later in a plain field it is an
    // ordinary character. Text after the closing quote is appended to the same field.
    if (c == '"' && field.empty() && (i == 0 || text[i - 1] == ',' || text[i - 1] == '\n' || text[i - 1] == '\r')) {
      // A quoted field: to the next quote that is not doubled; a missing end takes the rest.
      in_row = true;
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      continue;
    }
    if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      in_row = true;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      end_row();
      // CR LF has to count as one line end: a second one would add an empty row and shift the row
      // numbers, from which the conversion forms the setting numbers.
      i += c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    field += c;
    in_row = true;
    ++i;
  }
  if (in_row || !row.empty()) {
    end_row();
  }
  return rows;
}

void convert_config_from_csv_to_json() {
  const std::string csv = ConfigFileNameCsv();
  if (file_exists(ConfigFileNameJson()) || !file_exists(csv)) {
    return;
  }
  // Its values become the settings file, which the web server's group reads: taken only as a file
  // of one name that is not sealed to its owner (the mode alone, as the settings' own rule goes).
  std::string reason;
  const std::optional<std::string> text = read_file_for_copy(csv, &reason, std::nullopt, WebUser{});
  if (!text) {
    attach_bootlog("Config-Datei " + base_name(csv) + " nicht konvertiert: " + log_text(reason));
    return;
  }
  const auto quotes_to_apostrophes = [](std::string value) {
    std::replace(value.begin(), value.end(), '"', '\'');
    return value;
  };
  // Without a `_meta`, `complete_meta` later judges this document by its keys: a filled row 57, 58
  // or 59 makes it schema 1, otherwise it becomes schema 2.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  const std::vector<std::vector<std::string>> rows = read_csv_rows(*text);
  // `n` moves on over empty rows too: with row 3 empty, row 4 still becomes "config_variable_004"
  // at position 4.
  for (std::size_t n = 1; n <= rows.size(); ++n) {
    const std::vector<std::string>& row = rows[n - 1];
    if (row.empty()) {
      continue;
    }
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["Beschreibung"] = quotes_to_apostrophes(row[0]);
    entry["Wert"] = quotes_to_apostrophes(row.size() > 1 ? row[1] : std::string());
    entry["Position"] = std::to_string(n);
    document[config_key(static_cast<int>(n))] = std::move(entry);
  }
  _atomic_write_json(ConfigFileNameJson(), document, {.indent = 4, .newline = true, .ensure_ascii = false},
                     config_file_mode);
  hand_config_file_to_web_group(ConfigFileNameJson());
  // The legacy file holds the same secrets in clear and stays beside the settings file.
  hand_config_file_to_web_group(csv);
  chmod_file(csv, "640");
  attach_bootlog("Config-Datei konvertiert");
}

// Only looks: unlike the normalisation it leaves damaged files in place and does not complete the
// document it finds.
ConfigSchemaProbe check_json_config_schema() {
  for (const std::string& path : config_read_candidates()) {
    const Candidate candidate = load_candidate(path);
    switch (candidate.state) {
      case CandidateState::missing:
        continue;
      case CandidateState::read_error:
        attach_verboselog("[check_json_config_schema] Fehler beim Lesen: " + path);
        continue;
      case CandidateState::unusable:
        attach_verboselog("[check_json_config_schema] JSON defekt: " + path);
        continue;
      case CandidateState::usable: {
        const int schema = document_layout_schema(candidate.document);
        attach_verboselog("[check_json_config_schema] source=" + path + " schema_version=" + std::to_string(schema));
        return {schema, path};
      }
    }
  }
  attach_verboselog("[check_json_config_schema] keine gueltige Konfig gefunden -> schema_version=0");
  return {};
}

ConfigSource ensure_config_has_meta_schema(const std::vector<std::string>& candidates, const std::string& primary) {
  for (const std::string& path : candidates) {
    if (!file_exists(path)) {
      continue;
    }
    attach_verboselog("untersuche Konfigurationsdatei " + path);
    Candidate candidate = load_candidate(path);
    if (candidate.state == CandidateState::read_error) {
      // A file that could not be read this time may be intact: it is passed over, not deleted.
      attach_verboselog("Konfigurationsdatei " + path + " nicht lesbar, naechste Datei");
      continue;
    }
    if (candidate.state != CandidateState::usable) {
      delete_file(path);
      attach_bootlog("unlesbare Konfigurationsdatei " + path + " erkannt und gelöscht");
      attach_verboselog("unlesbare Konfigurationsdatei " + path + " erkannt und gelöscht");
      continue;
    }
    attach_verboselog("Daten aus Konfigurationsdatei " + path + " erfolgreich eingelesen");
    ConfigSource source{std::move(candidate.document), path, false, false};
    source.completed = complete_meta(*source.document);
    // When the previous settings file is the source, completing it also puts it in the settings
    // file's place. If its `_meta` was already complete, nothing is written here and `written`
    // stays false, so the caller can tell the two cases apart.
    if (source.completed && path != ConfigFileNameJson_tmp()) {
      // A card too full for the completed document must not stop the start: the read goes on
      // with it, and its save tries again.
      try {
        _atomic_write_json(primary, *source.document, {}, config_file_mode);
        hand_config_file_to_web_group(primary);
        source.written = true;
      } catch (const std::exception&) {
        attach_exception(CallerTag{"ensure_config_has_meta_schema"});
      }
    }
    return source;
  }
  return {};
}

}  // namespace damvex
