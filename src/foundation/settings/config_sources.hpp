#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the settings reader finds its document: the read candidates, the conversion of the legacy
// CSV file, the schema probe of the start-up and the normalisation that gives every document its
// `_meta`.

namespace damvex {

// The read candidates in their order: the settings page's edit (`damvex_config_json.tmp`), the
// settings file, the previous settings file.
std::vector<std::string> config_read_candidates();

// A whole number as the settings files write it: a JSON integer, or a text of ASCII digits with
// an optional sign and surrounding blanks (a JSON number counts by its JSON text, so 5.0 is none).
// None for anything else and for a number beyond 64 bits.
std::optional<long long> json_whole_number(const nlohmann::ordered_json& value);

// The `schema_version` of a document's `_meta` as a whole number (2.0 counts as 2); 0 when the
// document is no object, has no `_meta` object or the value is no whole number.
int document_schema_version(const nlohmann::ordered_json& document);

// Schemas 0 and 1 hold 59 entries in an older order; the current layout 56.
inline constexpr int old_layout_entry_count = 59;
// The entries of a settings document: its `config` object, or the whole document without one.
const nlohmann::ordered_json& document_entries(const nlohmann::ordered_json& document);
// The document holds an entry beyond the current 56 ("config_variable_057" to "_059"): the older
// layout, whatever its `_meta` says.
bool holds_old_layout(const nlohmann::ordered_json& document);
// The schema that a document is read in, told by its entries, not by its `_meta` alone, which a
// damaged byte can take away: 2 for the current layout; for the older one the `_meta`'s schema
// when that is 0 or 1, else 1 with a `_meta` object and 0 without.
int document_layout_schema(const nlohmann::ordered_json& document);
// The document's `_meta` is an object whose `schema_version` is the whole number 2.
bool document_meta_current(const nlohmann::ordered_json& document);
// The `program_version` of a document's `_meta`, trimmed; empty when missing or not a text.
std::string document_program_version(const nlohmann::ordered_json& document);

// The rows of a CSV text (comma-separated, RFC 4180 quoting with doubled quotes, fields may span
// lines; CR LF or LF ends a row). An empty line is an empty row; a final line end adds no row.
std::vector<std::vector<std::string>> read_csv_rows(std::string_view text);

// Only while the settings file is missing and the legacy `damvex_config.csv` exists: row n of the
// CSV file becomes the entry "config_variable_NNN" (label from the first field, value from the
// second, every '"' turned into "'", the position n), written as a bare object of entries
// without `_meta` into the settings file, indented with a final line end; boot log "Config-Datei
// konvertiert". Empty rows are skipped but counted. The CSV file stays; one that cannot be read is
// left alone.
void convert_config_from_csv_to_json();

// The schema probe: the first read candidate that holds a UTF-8 JSON object, with the schema it
// is read in (`document_layout_schema`); (0, none) without one. Files that the reader would
// discard (not UTF-8, no JSON, no object) are passed over, so that the probe names the file the
// reader then takes.
struct ConfigSchemaProbe {
  int schema_version = 0;
  std::optional<std::string> path;
};
ConfigSchemaProbe check_json_config_schema();

// The normalisation: the first candidate that is a UTF-8 JSON object becomes the source (those
// that are not are deleted on the way, "unlesbare Konfigurationsdatei <path> erkannt und
// gelöscht"). A document with the objects `_meta` and `config` gets its missing `_meta` members
// (the schema of its layout, "6.2", created now); a document with a `config` object beside a
// `_meta` that is none gets a new `_meta`; any other object becomes the `config` of a new document
// with such a `_meta`. A document that had to be completed is written atomically to `primary`,
// except when it came from the settings page's edit: that one is completed in memory only, so that
// the previous settings file stays until the save of the read replaces it. A failed write is
// recorded, and the read goes on with the completed document.
struct ConfigSource {
  std::optional<nlohmann::ordered_json> document;  // none: no candidate was usable
  std::string path;                                // the file read, empty without one
  bool written = false;                            // the completed document went to `primary`
  bool completed = false;                          // its `_meta` had to be completed or rebuilt
};
ConfigSource ensure_config_has_meta_schema(const std::vector<std::string>& candidates, const std::string& primary);

}  // namespace damvex
