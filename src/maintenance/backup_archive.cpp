#include "maintenance/backup_archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "foundation/device/network_state.hpp"
#include "foundation/device/version.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/digests.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/archive_walk.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/backup_places.hpp"
#include "maintenance/backup_sync.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/restore_staging.hpp"
#include "maintenance/sha256.hpp"
#include "maintenance/zip_archive.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace stdfs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Names

std::string managed_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return "";
  }
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool is_managed_file_name(std::string_view name) {
  const std::string ext = managed_extension(name);
  return !ext.empty() && std::any_of(backup_dateierweiterungen.begin(), backup_dateierweiterungen.end(),
                                     [&](std::string_view e) { return e.substr(1) == ext; });
}

std::optional<std::string> _safe_restore_member_name(std::optional<std::string_view> name) {
  std::string n(name.value_or(""));
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.empty() || n.front() == '/' || (n.size() >= 2 && n[1] == ':') || n.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  std::size_t start = 0;
  while (start <= n.size()) {
    const std::size_t slash = std::min(n.find('/', start), n.size());
    const std::string_view segment = std::string_view(n).substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") {
      continue;
    }
    if (segment == "..") {
      return std::nullopt;
    }
    if (!out.empty()) {
      out += '/';
    }
    out += segment;
  }
  // A drive letter after a leading "./" is still one: the name's canonical form is checked as well.
  if (out.empty() || (out.size() >= 2 && out[1] == ':')) {
    return std::nullopt;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The manifest

std::string backup_manifest_text(const BackupManifest& manifest) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["backup_format"] = manifest.backup_format;
  doc["created_at"] = manifest.created_at;
  doc["program_version"] = manifest.program_version;
  doc["restore_scope"] = manifest.restore_scope;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const BackupManifestFile& f : manifest.files) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["path"] = f.path;
    item["size"] = f.size;
    item["sha256"] = f.sha256;
    files.push_back(std::move(item));
  }
  doc["files"] = std::move(files);
  JsonFormat format;
  format.indent = 2;
  format.newline = true;
  return json_text(doc, format);
}

namespace {

bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A manifest from another program version or hand may write a number as a decimal, a boolean or a
// text: an integer; a finite decimal cut toward zero; a boolean as 0 or 1; a text of an optional
// sign and ASCII digits between blanks. None for anything else.
std::optional<std::int64_t> manifest_whole_number(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
               ? std::nullopt
               : std::optional<std::int64_t>(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  if (!value.is_string()) {
    return std::nullopt;
  }
  std::string_view t = value.get_ref<const std::string&>();
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())) != 0) {
    t.remove_prefix(1);
  }
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())) != 0) {
    t.remove_suffix(1);
  }
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::int64_t n = std::stoll(std::string(t));
  return negative ? -n : n;
}

std::string number_text(const nlohmann::ordered_json& value) {
  const std::optional<std::int64_t> n = manifest_whole_number(value);
  return n ? std::to_string(*n) : value.dump();
}

}  // namespace

BackupManifest read_backup_manifest(std::string_view text) {
  if (text.size() > backup_manifest_max_bytes || repair_utf8(text) != text) {
    throw BackupManifestError("Backup-Manifest ist kein JSON-Objekt");
  }
  nlohmann::ordered_json doc;
  try {
    doc = parse_json(text);
  } catch (const nlohmann::json::exception&) {
    throw BackupManifestError("Backup-Manifest ist kein JSON-Objekt");
  }
  if (!doc.is_object()) {
    throw BackupManifestError("Backup-Manifest ist kein JSON-Objekt");
  }
  BackupManifest m;
  const auto format = doc.find("backup_format");
  const std::optional<std::int64_t> format_number = format == doc.end() ? 0 : manifest_whole_number(*format);
  if (format_number != backup_manifest_format_version) {
    throw BackupManifestError("Nicht unterstuetztes Backup-Manifestformat: " +
                              (format == doc.end() ? std::string("0") : number_text(*format)));
  }
  m.created_at = json_text_of(doc, "created_at", backup_manifest_name).value_or("");
  m.program_version = json_text_of(doc, "program_version", backup_manifest_name).value_or("");
  m.restore_scope = json_text_of(doc, "restore_scope", backup_manifest_name).value_or("");
  const nlohmann::ordered_json* files = json_array_of(doc, "files", backup_manifest_name);
  if (files == nullptr) {
    throw BackupManifestError("Backup-Manifest enthaelt keine Dateiliste");
  }
  std::set<std::string> seen;
  for (const auto& item : *files) {
    if (!item.is_object()) {
      throw BackupManifestError("Ungueltiger Dateieintrag im Backup-Manifest");
    }
    const std::string stored = json_text_of(item, "path", backup_manifest_name).value_or("");
    const std::optional<std::string> path = _safe_restore_member_name(stored);
    if (!path || *path == backup_manifest_name || !seen.insert(case_fold(*path)).second) {
      throw BackupManifestError("Ungueltiger oder doppelter Manifestpfad: '" + stored + "'");
    }
    std::string digest = json_text_of(item, "sha256", backup_manifest_name).value_or("");
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_sha256_text(digest)) {
      throw BackupManifestError("Ungueltige SHA-256-Pruefsumme fuer " + *path);
    }
    const auto size = item.find("size");
    const std::optional<std::int64_t> size_number = size == item.end() ? std::nullopt : manifest_whole_number(*size);
    if (!size_number || *size_number < 0 || static_cast<std::uint64_t>(*size_number) > backup_manifest_max_file_size) {
      throw BackupManifestError("Ungueltige Manifestgroesse fuer " + *path + ": " +
                                (size == item.end() ? std::string("null") : number_text(*size)));
    }
    m.files.push_back({*path, static_cast<std::uint64_t>(*size_number), std::move(digest)});
  }
  return m;
}

// ---------------------------------------------------------------------------------------------
// The archive

std::optional<std::string_view> name_no_archive_holds(std::string_view name) {
  if (name == backup_manifest_name) {
    return "Name des Backup-Manifests";
  }
  if (repair_utf8(name) != name) {
    return "Name ist kein UTF-8";
  }
  if (zip_refuses_member_name(name)) {
    return zip_refused_name_reason;
  }
  if (name.size() > restore_member_name_max()) {
    return restore_path_too_long_reason;
  }
  if (_safe_restore_member_name(name) != name) {
    return "Name, den ein Restore ablehnt";
  }
  return std::nullopt;
}

bool is_reserved_backup_folder(std::string_view name) {
  return name != "backup" && name.find('/') == std::string_view::npos && to_lower_ascii(name) == "backup";
}

namespace {

// The managed files that the program itself writes at the top of the web root, beside the
// settings file and its copy: status and data files, markers, the plug and scan files, the
// reference and calibration files with their copies, the legacy settings and the copies a
// migration took. What the front end writes for the program (the plugs' web configuration, the
// browser marker, the run-time reset, the support request's contact data) is not among them. A new
// file of the program belongs here: a simulator test fails for one that is missing.
constexpr auto program_top_level_files = std::to_array<std::string_view>({
    "aktualwerte.dat",
    "aktualwerte_outdoor.dat",
    "ap_arp.dns",
    "ble_recovery_reboot.dat",
    "damvex_adwandler_detect.dat",
    "damvex_config.bak",
    "damvex_config.csv",
    "damvex_config_json_v0.bak",
    "damvex_config_json_v1.bak",
    "damvex_referenz.bak",
    "damvex_referenz.dat",
    "damvex_sem6000_json.dat",
    "damvex_support_status.json",
    "damvex_tankmessung_status.json",
    "damvex_verbrauch.dat",
    "damvex_wlan_scan.json",
    "device_off.dat",
    "geraetestoerung.bak",
    "geraetestoerung.dat",
    "leistungskalibrierung.bak",
    "leistungskalibrierung.dat",
    "manifest.json",
    "messdaten_fileliste.dat",
    "messdaten_jahreswerte.dat",
    "min_max.bak",
    "min_max.csv",
    "network_interface_reboot.dat",
    "network_watchdog_reboot.dat",
    "production.info",
    "quarnivo_identity.json",
    "reboot_alive.dat",
    "sem6000.dev.bak",
    "sem6000_onetime.dat",
    "taupunktalarm_absenkung.dat",
});

// A day file as the day's writer names it: messdaten_YYYY.MM.DD.csv.
bool is_program_day_file(std::string_view name) {
  constexpr std::string_view shape = "messdaten_0000.00.00.csv";
  if (name.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    if (shape[i] == '0' ? !digit : name[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

BackupPrecedence backup_precedence(std::string_view name) {
  if (name == "damvex_config_json.dat" || name == "damvex_config_json.bak") {
    return BackupPrecedence::settings;
  }
  if (name.starts_with("damvex_fuellstand/")) {
    return BackupPrecedence::program;
  }
  if (name.find('/') == std::string_view::npos &&
      (is_program_day_file(name) ||
       std::find(program_top_level_files.begin(), program_top_level_files.end(), name) !=
           program_top_level_files.end())) {
    return BackupPrecedence::program;
  }
  return BackupPrecedence::other;
}

std::vector<bool> held_under_case_folding(const std::vector<std::string>& names) {
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<BackupPrecedence> precedence(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    precedence[i] = backup_precedence(names[i]);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return precedence[a] < precedence[b]; });
  std::vector<bool> held(names.size(), false);
  std::set<std::string> folded;
  for (const std::size_t i : order) {
    held[i] = folded.insert(case_fold(names[i])).second;
  }
  return held;
}

namespace {

// The settings file itself: a restore needs it, so an archive whose copy of it a restore would
// refuse is no backup.
constexpr std::string_view main_settings_member = "damvex_config_json.dat";

class LeftOut {
 public:
  explicit LeftOut(std::vector<BackupLeftOut>& files) : files_(files) {}
  void add(const std::string& name, std::string_view reason, bool folder = false) {
    attach_verboselog(repair_utf8(name) + " nicht gesichert: " + std::string(reason), CallerTag{"zip_directory"});
    files_.push_back({folder ? name + "/" : name, std::string(reason)});
  }

 private:
  std::vector<BackupLeftOut>& files_;
};

// The managed files below the web root, top-down, each folder's files before its sub-folders, in
// name order. The top-level `backup` folder is never entered, and no member comes from it, nor
// from outside the web root. A member the restore would refuse for its name is left out with its
// reason, since one such member makes the whole archive useless: a top-level folder named `backup`
// in any letter case, and a name that the member-name check does not keep as it stands. Which of
// them fit the restore's caps is `fitted_members`' to say.
std::vector<ZipFileMember> walked_members(const std::string& directory_path, LeftOut& left_out) {
  std::string top = directory_path;
  while (top.size() > 1 && top.back() == '/') {
    top.pop_back();
  }
  const std::string real = stdfs::canonical(top).string();
  const std::string backup = real + "/backup";
  ArchiveWalk rules;
  rules.enter = [&](const std::string& name) {
    if (name == "backup") {
      return false;
    }
    if (is_reserved_backup_folder(name)) {
      left_out.add(name, reserved_folder_reason, true);
      return false;
    }
    return true;
  };
  rules.take = [&](const std::string& leaf, const std::string& name) {
    if (!is_managed_file_name(leaf)) {
      return false;
    }
    if (const std::optional<std::string_view> reason = name_no_archive_holds(name)) {
      left_out.add(name, *reason);
      return false;
    }
    return true;
  };
  rules.holds = [&](const std::string& path) { return path_inside(path, real) && !path_inside(path, backup); };
  rules.skipped = [&](const std::string& name, std::string_view reason) { left_out.add(name, reason); };
  // The archives are the web server's group's to read: a link or hard link planted at a managed
  // name must not bring a file the program keeps sealed (0600 or root-only) into one. By the mode
  // alone (`WebUser{}`): the files the program shares with the front end carry a group or others'
  // read bit, and one whose handover to www-data failed must still be saved.
  rules.readable_by = WebUser{};
  std::vector<ZipFileMember> members;
  walk_archive_members(top, rules, [&](ZipFileMember m) { members.push_back(std::move(m)); });
  return members;
}

// The length of the manifest text of these entries, its time at its fixed width.
std::int64_t manifest_length(std::vector<BackupManifestFile> files) {
  BackupManifest manifest;
  manifest.program_version = version;
  manifest.created_at = "YYYY-MM-DDTHH:MM:SSZ";  // as wide as `_utc_now_iso_z` writes it
  manifest.files = std::move(files);
  return static_cast<std::int64_t>(backup_manifest_text(manifest).size());
}

std::string count_cap_reason() {
  return "Backup hat bereits " + std::to_string(backup_restore_max_files) + " Dateien";
}
std::string byte_cap_reason() {
  return "Backup erreicht " + std::to_string(backup_restore_max_unpacked_bytes) + " Bytes";
}
std::string manifest_cap_reason() {
  return "Manifest erreicht " + std::to_string(backup_manifest_max_bytes) + " Bytes";
}

// The length each member's entry adds to the manifest, its size counted at the most the member
// can hold (what the walk saw), so that the digests and sizes read back later cannot lengthen the
// text; `between` is what two entries add beyond theirs (the separator, less the list's frame
// that both counted), `empty` the text without entries.
struct ManifestLengths {
  explicit ManifestLengths(const std::vector<ZipFileMember>& members) : entry(members.size()) {
    const std::string digest(64, '0');
    const auto file = [&](const ZipFileMember& m) { return BackupManifestFile{m.name, m.size, digest}; };
    empty = manifest_length({});
    for (std::size_t i = 0; i < members.size(); ++i) {
      entry[i] = manifest_length({file(members[i])}) - empty;
    }
    if (!members.empty()) {
      between = manifest_length({file(members[0]), file(members[0])}) - empty - 2 * entry[0];
    }
  }
  std::vector<std::int64_t> entry;
  std::int64_t between = 0;
  std::int64_t empty = 0;
};

// What the members counted so far add up to against the restore's three caps: the count, the
// bytes and the manifest's length.
class CapTally {
 public:
  CapTally(const std::vector<ZipFileMember>& members, const ManifestLengths& lengths)
      : members_(members), lengths_(lengths), manifest_(lengths.empty - lengths.between) {}
  void add(std::size_t i) {
    ++count_;
    bytes_ += members_[i].size;
    manifest_ += lengths_.entry[i] + lengths_.between;
  }
  void remove(std::size_t i) {
    --count_;
    bytes_ -= members_[i].size;
    manifest_ -= lengths_.entry[i] + lengths_.between;
  }
  bool manifest_fits() const { return manifest_ <= static_cast<std::int64_t>(backup_manifest_max_bytes); }
  bool breaks_count_or_bytes(std::size_t i) const {
    return count_ >= backup_restore_max_files || members_[i].size > backup_restore_max_unpacked_bytes - bytes_;
  }
  // The cap that member `i`, not yet counted, would break; none when it fits beside the others.
  // Where it breaks more than one, the member's own bytes and manifest entry come before the
  // count: they keep it out of the room left whatever the number of files.
  std::optional<std::string> broken_by(std::size_t i) const {
    if (members_[i].size > backup_restore_max_unpacked_bytes - bytes_) {
      return byte_cap_reason();
    }
    if (manifest_ + lengths_.entry[i] + lengths_.between > static_cast<std::int64_t>(backup_manifest_max_bytes)) {
      return manifest_cap_reason();
    }
    if (count_ >= backup_restore_max_files) {
      return count_cap_reason();
    }
    return std::nullopt;
  }

 private:
  const std::vector<ZipFileMember>& members_;
  const ManifestLengths& lengths_;
  std::int64_t manifest_;
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
};

// The walked members that one archive holds within what a restore takes, in the walk's order
// (the archive's). Of two names equal under case folding only one can be held. The restore's caps
// take the members by their precedence: the settings file and its copy first, which no cap leaves
// out, then the program's other files, then the rest of the web root. The manifest's cap leaves
// out the longest entries of the rest first, over every member, so that short names are kept
// where long ones fill the text; the count and byte caps then take the members in precedence and
// walk order. A member a cap left out that fits beside what the archive finally holds is taken
// back, in the same order, and every member still left out is named with the cap it would break
// now, so that no file is named for a cap the archive does not reach. When the program's own
// files alone break a cap, the night fails: an archive without some of them would restore the
// program's state in part (and they are named first).
std::vector<ZipFileMember> fitted_members(std::vector<ZipFileMember> walked, LeftOut& left_out) {
  const std::size_t n = walked.size();
  std::vector<std::string> names(n);
  std::vector<BackupPrecedence> precedence(n);
  for (std::size_t i = 0; i < n; ++i) {
    names[i] = walked[i].name;
    precedence[i] = backup_precedence(names[i]);
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return precedence[a] < precedence[b]; });
  const std::vector<bool> held = held_under_case_folding(names);
  enum class Fate { kept, collision, capped };
  std::vector<Fate> fate(n, Fate::kept);
  const ManifestLengths lengths(walked);
  CapTally tally(walked, lengths);
  for (std::size_t i = 0; i < n; ++i) {
    if (held[i]) {
      tally.add(i);
    } else {
      fate[i] = Fate::collision;
    }
  }
  // JSON escapes some bytes, so neither the count nor the byte cap bounds the manifest's text.
  if (!tally.manifest_fits()) {
    std::vector<std::size_t> longest;
    for (std::size_t i = 0; i < n; ++i) {
      if (fate[i] == Fate::kept && precedence[i] != BackupPrecedence::settings) {
        longest.push_back(i);
      }
    }
    std::sort(longest.begin(), longest.end(), [&](std::size_t a, std::size_t b) {
      if (precedence[a] != precedence[b]) {
        return precedence[a] > precedence[b];
      }
      return lengths.entry[a] != lengths.entry[b] ? lengths.entry[a] > lengths.entry[b] : a > b;
    });
    for (std::size_t k = 0; k < longest.size() && !tally.manifest_fits(); ++k) {
      fate[longest[k]] = Fate::capped;
      tally.remove(longest[k]);
    }
  }
  // What the manifest kept, the count and byte caps take in order; the manifest of any part of it
  // fits.
  CapTally archive(walked, lengths);
  for (const std::size_t i : order) {
    if (fate[i] == Fate::kept) {
      if (archive.breaks_count_or_bytes(i)) {
        fate[i] = Fate::capped;
      } else {
        archive.add(i);
      }
    }
  }
  for (const std::size_t i : order) {
    if (fate[i] == Fate::capped && !archive.broken_by(i)) {
      fate[i] = Fate::kept;
      archive.add(i);
    }
  }
  const bool own_left_out = std::any_of(order.begin(), order.end(), [&](std::size_t i) {
    return fate[i] == Fate::capped && precedence[i] != BackupPrecedence::other;
  });
  // Named in the walk's order; when the night fails, the program's own files first, as the reason.
  std::vector<std::size_t> naming(n);
  std::iota(naming.begin(), naming.end(), std::size_t{0});
  if (own_left_out) {
    std::stable_partition(naming.begin(), naming.end(),
                          [&](std::size_t i) { return precedence[i] != BackupPrecedence::other; });
  }
  std::optional<std::string> own_cap;
  for (const std::size_t i : naming) {
    if (fate[i] == Fate::collision) {
      left_out.add(names[i], case_collision_reason);
    } else if (fate[i] == Fate::capped) {
      // Take-back only adds, so a member that did not fit then does not fit now.
      const std::string reason = archive.broken_by(i).value_or(manifest_cap_reason());
      if (precedence[i] != BackupPrecedence::other && !own_cap) {
        own_cap = reason;
      }
      left_out.add(names[i], reason);
    }
  }
  if (own_cap) {
    throw Error("Die eigenen Dateien des Programms passen nicht in ein Backup: " + *own_cap);
  }
  std::vector<ZipFileMember> members;
  for (std::size_t i = 0; i < n; ++i) {
    if (fate[i] == Fate::kept) {
      members.push_back(std::move(walked[i]));
    }
  }
  return members;
}

// With letters nobody can know beforehand after the process id: a folder planted at a name known
// in advance would hold every night's backup off.
std::string temporary_archive_path(const std::string& zip_file_name) {
  return stdfs::path(zip_file_name).parent_path().string() + "/.partial-" +
         std::to_string(platform().processes.own_pid()) + "-" + random_name_letters();
}

// One member as the archive holds it: what the manifest records, and for a settings file the
// settings check's verdict on the bytes the archive holds.
struct ArchivedMember {
  ZipFileMember file;
  std::uint64_t size = 0;
  std::string sha256;
  bool read = false;
  bool stored = false;
  std::optional<std::string> settings_refusal;
};

// Why the restore's settings check refuses a settings member of that content, none when it takes
// it. The program's settings reader takes no settings file over its cap, and nor does this check,
// which keeps a planted giant out of memory.
std::optional<std::string> settings_refusal(const std::string& name, std::uint64_t size, const std::string& text,
                                            bool over_cap) {
  if (over_cap) {
    return "Einstellungsdatei groesser als " + std::to_string(status_file_cap) + " Bytes: " + name;
  }
  try {
    check_restore_config_file(name, size, [&] { return text; });
  } catch (const RestoreContentError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// `entries`: the archive's entries by name, looked up once for thousands of members.
void read_back(const ZipReader& reader, const std::map<std::string, const ZipEntry*>& entries, ArchivedMember& m,
               const std::string& path) {
  const auto found = entries.find(m.file.name);
  if (found == entries.end()) {
    throw ZipArchiveError("Archiv " + path + ": Eintrag " + m.file.name + " fehlt");
  }
  const ZipEntry* entry = found->second;
  const bool settings = is_restore_config_path(m.file.name);
  const bool settings_json = settings && base_name(m.file.name).starts_with("damvex_config_json");
  std::string text;
  bool over_cap = false;
  Sha256Stream digest;
  reader.read(
      *entry,
      [&](std::string_view piece) {
        digest.update(piece);
        if (settings_json && !over_cap) {
          over_cap = text.size() + piece.size() > status_file_cap;
          if (over_cap) {
            std::string().swap(text);
          } else {
            text.append(piece);
          }
        }
      },
      entry->size);
  m.size = entry->size;
  m.sha256 = digest.hex();
  m.read = true;
  m.settings_refusal = settings ? settings_refusal(m.file.name, m.size, text, over_cap) : std::nullopt;
}

// The members of the archive at `path` that the restore's checks of the central directory and of
// the settings files refuse, mended: a member refused only for its compression ratio is written
// again without compression, one still refused then, or a refused settings file other than the
// settings file itself, goes with a line in `left_out`. Any other refusal throws the restore's
// error, and so does a set of members without a settings file that the restore takes (after the
// lines of the settings files left out). Reads back what it has not read yet, for the digests of
// the manifest.
void check_as_restore(const std::string& path, std::vector<ArchivedMember>& members, LeftOut& left_out) {
  for (int round = 0;; ++round) {
    std::map<std::string, std::string> dropped;  // name, reason
    std::vector<std::string> to_store;
    {
      const ZipReader reader(path);
      std::map<std::string, ArchivedMember*> by_name;
      for (ArchivedMember& m : members) {
        by_name[m.file.name] = &m;
      }
      std::map<std::string, const ZipEntry*> entries;
      for (const ZipEntry& e : reader.entries()) {
        entries.emplace(e.name, &e);
      }
      RestoreDirectoryCheck check(true);
      for (const ZipEntry& e : reader.entries()) {
        const RestoreDirectoryCheck::Verdict verdict = check.judge(e);
        if (!verdict.refusal) {
          continue;
        }
        const auto it = by_name.find(e.name);
        if (!verdict.ratio || it == by_name.end()) {
          throw RestoreContentError(*verdict.refusal);
        }
        if (it->second->stored) {
          dropped[e.name] = *verdict.refusal;
        } else {
          to_store.push_back(e.name);
        }
      }
      for (ArchivedMember& m : members) {
        if (!m.read) {
          read_back(reader, entries, m, path);
        }
        if (m.settings_refusal) {
          if (m.file.name == main_settings_member) {
            throw RestoreContentError(*m.settings_refusal);
          }
          dropped[m.file.name] = *m.settings_refusal;
        }
      }
    }
    std::erase_if(to_store, [&](const std::string& name) { return dropped.contains(name); });
    std::set<std::string> kept;
    for (const ArchivedMember& m : members) {
      if (const auto it = dropped.find(m.file.name); it != dropped.end()) {
        left_out.add(m.file.name, "Restore lehnt ab: " + it->second);
      } else {
        kept.insert(m.file.name);
      }
    }
    // The restore refuses an archive without a settings file it takes.
    restore_config_files(kept);
    if (dropped.empty() && to_store.empty()) {
      return;
    }
    if (round > 0 && !to_store.empty()) {
      throw ZipArchiveError("Archiv " + path + ": Eintrag " + to_store.front() + " ungepackt nicht geschrieben");
    }
    ZipWriter mend = ZipWriter::append(path);
    for (ArchivedMember& m : members) {
      if (dropped.contains(m.file.name)) {
        mend.remove(m.file.name);
      } else if (std::find(to_store.begin(), to_store.end(), m.file.name) != to_store.end()) {
        ZipEntryOptions stored;
        stored.stored = true;
        mend.replace_file(m.file, stored);
        m.stored = true;
        m.read = false;
      }
    }
    mend.close();
    std::erase_if(members, [&](const ArchivedMember& m) { return dropped.contains(m.file.name); });
  }
}

// Writes the archive at `path`: the members, checked as a restore checks them, then their digests
// as read back from the archive, then the manifest, read as the restore reads it, appended as the
// last member. What the manifest's length or a missing settings file would make the restore refuse
// is settled before anything is written. The archive holds the settings with every secret: the
// file is created with the secret mode and the web server's group before its first byte, and
// libzip's temporaries take that mode from it.
void write_archive(const std::string& path, std::vector<ZipFileMember> files, LeftOut& left_out) {
  {
    std::set<std::string> names;
    for (const ZipFileMember& f : files) {
      names.insert(f.name);
    }
    restore_config_files(names);
  }
  {
    const UniqueFd fd = create_file_afresh(path, backup_secret_file_mode);
    if (!fd) {
      const int err = errno;
      throw Error("Archiv " + path + " nicht anzulegen: " + std::strerror(err), err);
    }
  }
  hand_config_file_to_web_group(path);
  BackupManifest manifest;
  manifest.program_version = version;
  std::vector<ArchivedMember> members;
  members.reserve(files.size());
  for (const ZipFileMember& f : files) {
    members.push_back({f, 0, "", false, false, std::nullopt});
  }
  ZipWriter writer = ZipWriter::replace(path);
  for (const ArchivedMember& m : members) {
    writer.add_file(m.file);
  }
  writer.close();
  check_as_restore(path, members, left_out);
  for (const ArchivedMember& m : members) {
    manifest.files.push_back({m.file.name, m.size, m.sha256});
  }
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const BackupManifestFile& a, const BackupManifestFile& b) { return a.path < b.path; });
  manifest.created_at = _utc_now_iso_z();
  std::string text = backup_manifest_text(manifest);
  try {
    read_backup_manifest(text);
  } catch (const BackupManifestError& e) {
    throw RestoreContentError(e.what());
  }
  ZipWriter last = ZipWriter::append(path);
  last.add_bytes(std::string(backup_manifest_name), std::move(text), 0600,
                 std::chrono::system_clock::to_time_t(platform().clock.wall()));
  last.close();
}

}  // namespace

std::vector<BackupLeftOut> zip_directory(const std::string& directory_path, const std::string& zip_file_name) {
  std::vector<BackupLeftOut> left_out;
  zip_directory(directory_path, zip_file_name, left_out);
  return left_out;
}

void zip_directory(const std::string& directory_path, const std::string& zip_file_name,
                   std::vector<BackupLeftOut>& left_out_files) {
  const std::string repository = stdfs::path(zip_file_name).parent_path().string();
  if (!folder_reached_without_link(zip_file_name)) {
    throw Error("Link im Pfad: " + zip_file_name);
  }
  const std::string temporary = temporary_archive_path(zip_file_name);
  LeftOut left_out(left_out_files);
  try {
    write_archive(temporary, fitted_members(walked_members(directory_path, left_out), left_out), left_out);
    // libzip's writes went to a temporary of its own, synced before it was renamed over ours,
    // made in root's group.
    seal_backup_entry(temporary, backup_secret_file_mode);
    if (const int err = platform().fs.rename(temporary, zip_file_name); err != 0) {
      throw Error("Archiv " + zip_file_name + " nicht umbenannt: " + std::strerror(err), err);
    }
  } catch (...) {
    delete_file(temporary);
    throw;
  }
  if (const std::optional<std::string> failed = sync_directory(repository)) {
    throw Error("Verzeichnis " + repository + " nicht auf die Karte geschrieben: " + *failed);
  }
}

bool check_and_create_directory() {
  if (!keep_folder_in_place(verzeichnis_backup(), 0755, "Backup-Ordner") ||
      !keep_folder_in_place(verzeichnis_backup_repository(), backup_secret_folder_mode, "Backup-Repository")) {
    return false;
  }
  seal_backup_entry(verzeichnis_backup_repository(), backup_secret_folder_mode);
  struct stat st {};
  if (::lstat(verzeichnis_backup_upload().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (keep_folder_in_place(verzeichnis_backup_upload(), 0755, "Backup-Upload-Ordner")) {
      chown_file("www-data:www-data", verzeichnis_backup_upload());
      chmod_file(verzeichnis_backup_upload(), "755");
    }
  }
  return true;
}

namespace {

std::string archive_name(const ClockValues& c) {
  return fmt::format("backup_{:04d}_{:02d}_{:02d}-{:02d}_{:02d}_{:02d}.zip", c.lt_jahr, c.lt_monat, c.lt_tag,
                     c.lt_stunde, c.lt_minute, c.lt_sekunde);
}

std::string joined_or_none(const std::vector<std::string>& items) {
  if (items.empty()) {
    return "keine";
  }
  std::string out;
  for (const std::string& i : items) {
    if (!out.empty()) {
      out += ", ";
    }
    out += i;
  }
  return out;
}

// The files a backup left out, in one line: the owner learns it without the verbose log, and a web
// root full of them cannot push the backup log's history out.
std::string left_out_line(const std::vector<BackupLeftOut>& left_out) {
  constexpr std::size_t named_at_most = 20;
  std::string line = "Nicht gesichert: ";
  for (std::size_t i = 0; i < left_out.size() && i < named_at_most; ++i) {
    if (i > 0) {
      line += ", ";
    }
    line += log_text(left_out[i].name) + " (" + log_text(left_out[i].reason) + ")";
  }
  if (left_out.size() > named_at_most) {
    line += " und " + std::to_string(left_out.size() - named_at_most) + " weitere";
  }
  return line;
}

void synchronise() {
  const auto s = settings();
  if (!s->backup_host_active_flag) {
    return;
  }
  if (wlan_down.load()) {
    attach_verboselog("Backup-Sync auf Server " + s->backup_host + " übersprungen, da WLAN als down markiert ist");
    attach_backuplog("Backup-Sync auf Server " + s->backup_host + " übersprungen (WLAN down)");
    return;
  }
  attach_verboselog("überprüfe Backup-Sync auf auf Server " + s->backup_host);
  empty_sftp_client_logfile(dateiname_sftp_client_log());
  const BackupSyncResult result = backup_sync_now("sync_now");
  attach_backuplog("Anzahl synchronisierter Backup-Dateien auf Server " + s->backup_host + ": " +
                   std::to_string(result.synchronisiert.size()));
  attach_backuplog("synchronisierte Backup-Dateien: " + joined_or_none(result.synchronisiert));
  attach_backuplog("nicht synchronisierte Backup-Dateien: " + joined_or_none(result.nicht_synchronisiert));
}

}  // namespace

namespace {

// An archive of that second in the repository, classed or not yet.
bool archive_of_second_exists(const std::string& repository, const std::string& name) {
  const std::string stem = repository + "/" + name.substr(0, name.size() - 4);
  for (const char* suffix : {".zip", "_d.zip", "_w.zip", "_m.zip", "_y.zip"}) {
    if (exists_no_follow(stem + suffix)) {
      return true;
    }
  }
  return false;
}

// The archive's name, from a second that no archive of the repository has yet: a backup in the
// same second as the one before waits for the next second, since its rename would replace the
// earlier archive. The clock thread publishes every second; where it stands still, the platform
// clock's local time names the archive.
std::string free_archive_name(const std::string& repository) {
  constexpr int max_waits = 3;
  std::string name = archive_name(clock_values());
  for (int waits = 0; archive_of_second_exists(repository, name); ++waits) {
    if (waits == max_waits) {
      throw Error("Backup " + name + " besteht bereits; keine freie Sekunde fuer ein weiteres");
    }
    const std::uint64_t seen = clock_values_published().generation();
    const std::string taken = name;
    clock_values_published().wait_after(seen, 1.5);
    name = archive_name(clock_values());
    if (name == taken) {
      const LocalTime t = platform().clock.local_now();
      name = fmt::format("backup_{:04d}_{:02d}_{:02d}-{:02d}_{:02d}_{:02d}.zip", t.year, t.month, t.day, t.hour,
                         t.minute, t.second);
    }
  }
  return name;
}

}  // namespace

void create_backupfile() {
  const MainWatchdogBlockScope block(backup_watchdog_block_reason);
  const std::string repository = verzeichnis_backup_repository();
  if (!check_and_create_directory()) {
    attach_backuplog("FEHLER - Konfigurationsbackup nicht angelegt: kein nutzbares Verzeichnis " + repository);
    throw Error("Backup-Repository " + repository + " ist nicht nutzbar");
  }
  const std::string archive = repository + "/" + free_archive_name(repository);
  attach_verboselog("Start - Konfigurationsbackup in " + archive);
  // A temporary left by a power cut; the synchronisation must never upload it.
  delete_file(repository + "/.partial-*");
  std::vector<BackupLeftOut> left_out;
  try {
    zip_directory(webserver_dateipfad(), archive, left_out);
  } catch (...) {
    rethrow_if_process_ended();
    attach_backuplog("FEHLER - Konfigurationsbackup in " + archive + " fehlgeschlagen: " +
                     current_failure_text());
    // What was left out may be why: a settings file the restore would refuse.
    if (!left_out.empty()) {
      attach_backuplog(left_out_line(left_out));
    }
    throw;
  }
  attach_backuplog("Konfigurationsbackup in " + archive + " angelegt");
  if (!left_out.empty()) {
    attach_backuplog(left_out_line(left_out));
  }
  rename_backup_files(repository);
  cleanup_backups(repository);
  synchronise();
  attach_verboselog("Ende - Konfigurationsbackup in " + archive);
}

}  // namespace damvex
