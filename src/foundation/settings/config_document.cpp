#include "foundation/settings/config_document.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "foundation/device/version.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

std::string webserver_dateipfad() { return root_path("/var/www/html/"); }

std::string ConfigFileNameJson() { return webserver_dateipfad() + "damvex_config_json.dat"; }
std::string ConfigFileNameJson_bak() { return webserver_dateipfad() + "damvex_config_json.bak"; }
std::string ConfigFileNameJson_tmp() { return webserver_dateipfad() + "damvex_config_json.tmp"; }
std::string ConfigFileNameJson_schema_bak(int schema_version) {
  return webserver_dateipfad() + "damvex_config_json_v" + std::to_string(schema_version) + ".bak";
}
std::string ConfigFileNameCsv() { return webserver_dateipfad() + "damvex_config.csv"; }

void hand_config_file_to_web_group(const std::string& path) {
  const CommandResult r = chown_file(std::string(":") + config_file_group, path);
  if (r.rc != 0) {
    attach_verboselog("Gruppe " + std::string(config_file_group) + " fuer " + path + " nicht gesetzt: " + r.err);
  }
}

namespace {

// By the mode alone: a copy made by `copy_file` carries its source's mode.
bool readable_beyond_owner(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && web_user_could_read(st, WebUser{});
}

}  // namespace

CommandResult copy_config_file(const std::string& source, const std::string& target) {
  // The helper's own copy into a temporary under a name nobody knows beforehand: nothing planted
  // can stand at it.
  std::string tmp;
  CommandResult r = copy_to_temporary_beside(source, target, tmp, true);
  // The copy goes to the web server's group: it takes the source's mode from the opened file, and a
  // source readable by its owner alone (a sealed file that a link planted at the settings' name
  // led to) is not handed on.
  if (r.rc == 0 && !readable_beyond_owner(tmp)) {
    r = {"", "Quelle nur fuer ihren Eigentuemer lesbar: " + source, 1};
  }
  if (r.rc == 0) {
    if (const int err = set_file_mode(tmp, config_file_mode); err != 0) {
      r = {"", std::string(std::strerror(err)) + ": " + tmp, 1};
    } else {
      hand_config_file_to_web_group(tmp);
    }
  }
  if (r.rc == 0) {
    r = os_replace_file(tmp, target);
  }
  if (r.rc != 0 && !tmp.empty()) {
    remove_temporary(tmp);
  }
  return r;
}

nlohmann::ordered_json config_document(const Settings& in_force, std::string_view created_at) {
  // A power setting held in memory only is written as the value the file keeps.
  const int watt_saved = power_setting_to_save(in_force.leistungsaufnahme_entfeuchter_watt);
  Settings held;
  if (watt_saved != in_force.leistungsaufnahme_entfeuchter_watt) {
    held = in_force;
    held.leistungsaufnahme_entfeuchter_watt = watt_saved;
  }
  const Settings& s = watt_saved != in_force.leistungsaufnahme_entfeuchter_watt ? held : in_force;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  nlohmann::ordered_json& meta = document["_meta"];
  meta["schema_version"] = config_schema_version;
  meta["schema_version_name"] = config_schema_version_name;
  meta["program_version"] = version;
  meta["created_at"] = created_at;
  nlohmann::ordered_json& config = document["config"];
  config = nlohmann::ordered_json::object();
  for (const SettingEntry& e : config_catalogue) {
    nlohmann::ordered_json& entry = config[config_key(e.nummer)];
    entry["Beschreibung"] = e.beschreibung;
    entry["Wert"] = wert_text(s, e.nummer);
    entry["Position"] = std::to_string(s.position(e.nummer));
  }
  return document;
}

std::string config_document_text(const Settings& s, std::string_view created_at) {
  return json_text(config_document(s, created_at), JsonFormat{.indent = 4, .newline = false, .ensure_ascii = false});
}

}  // namespace damvex
