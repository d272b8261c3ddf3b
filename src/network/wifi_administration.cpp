#include "network/wifi_administration.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/command_runner.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line + "\n";
  }
  return out;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string _validate_hostname(const std::string& name) {
  if (name.empty() || name.size() > 253) {
    return hostname_default;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    if (!valid_label(std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start))) {
      return hostname_default;
    }
    if (dot == std::string::npos) {
      return name;
    }
    start = dot + 1;
  }
}

// The text after the indentation of a line.
std::string_view unindented(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

// Makes cloud-init keep the host name; true when the file was changed.
bool _ensure_cloud_cfg_settings() {
  const std::string path = root_path("/etc/cloud/cloud.cfg");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return false;
  }
  std::string error;
  const std::optional<std::string> text = read_file_text(path, &error);
  if (!text) {
    throw Error("cloud-init Konfiguration nicht lesbar: " + error);
  }
  std::vector<std::string> lines = split_lines(*text);
  struct Key {
    std::string_view key;
    std::string_view wanted;
    bool seen = false;
  };
  Key keys[] = {{"preserve_hostname:", "preserve_hostname: true"}, {"manage_etc_hosts:", "manage_etc_hosts: false"}};
  bool changed = false;
  for (std::string& line : lines) {
    for (Key& k : keys) {
      const std::string_view rest = unindented(line);
      if (rest.substr(0, k.key.size()) == k.key) {
        k.seen = true;
        if (trim(line) != k.wanted) {
          line = line.substr(0, line.size() - rest.size()) + std::string(k.wanted);
          changed = true;
        }
      }
    }
  }
  if (!keys[0].seen) {
    lines.emplace_back("");
    lines.emplace_back(keys[0].wanted);
    changed = true;
  }
  if (!keys[1].seen) {
    lines.emplace_back(keys[1].wanted);
    changed = true;
  }
  if (!changed) {
    return false;
  }
  write_textfile_atomic(root_path("/etc/cloud/cloud.bak"), *text);
  write_textfile_atomic(path, joined_lines(lines));
  return true;
}

std::string current_hostname() {
  const CommandResult r = run_cmd({"hostnamectl", "--static"}, {.timeout_s = 5.0});
  if (r.rc == 0 && !trim(r.out).empty()) {
    return trim(r.out);
  }
  return trim(read_file_text(root_path("/proc/sys/kernel/hostname")).value_or(""));
}

// Keeps the previous content as `<path>.bak`; none when the file is missing.
std::optional<std::string> keep_backup(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::nullopt;
  }
  std::string error;
  std::optional<std::string> text = read_file_text(path, &error);
  if (!text) {
    throw Error(path + " nicht lesbar: " + error);
  }
  write_textfile_atomic(path + ".bak", *text);
  return text;
}

}  // namespace

void reset_nmcli_wifi() {
  const CommandResult listing = run_cmd({"nmcli", "c"}, {.timeout_s = 10.0});
  const std::vector<std::string> lines = split_lines(listing.out);
  if (lines.empty()) {
    return;
  }
  const std::string& header = lines.front();
  const std::size_t name = header.find("NAME");
  const std::size_t uuid = header.find("UUID");
  const std::size_t type = header.find("TYPE");
  const std::size_t device = header.find("DEVICE");
  if (name == std::string::npos || uuid == std::string::npos || type == std::string::npos ||
      device == std::string::npos || type < uuid) {
    return;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() <= uuid) {
      continue;
    }
    const std::string id = trim(lines[i].substr(uuid, type - uuid));
    if (!id.empty()) {
      run_cmd({"nmcli", "c", "delete", id}, {.timeout_s = 10.0});
    }
  }
}

bool change_hostname(const std::string& new_hostname) {
  const std::string name = _validate_hostname(new_hostname);
  if (_ensure_cloud_cfg_settings() && platform().processes.find_in_path("cloud-init")) {
    run_cmd({"cloud-init", "clean", "--logs"}, {.timeout_s = 60.0});
  }
  if (current_hostname() == name) {
    return false;
  }
  const std::string hostname_file = root_path("/etc/hostname");
  keep_backup(hostname_file);
  write_textfile_atomic(hostname_file, name + "\n");

  const std::string hosts_file = root_path("/etc/hosts");
  if (const std::optional<std::string> hosts = keep_backup(hosts_file)) {
    std::vector<std::string> lines = split_lines(*hosts);
    bool found = false;
    for (std::string& line : lines) {
      if (unindented(line).rfind("127.0.1.1", 0) == 0) {
        line = "127.0.1.1\t" + name;
        found = true;
      }
    }
    if (!found) {
      lines.push_back("127.0.1.1\t" + name);
    }
    write_textfile_atomic(hosts_file, joined_lines(lines));
  }

  const CommandResult r = run_cmd({"hostnamectl", "set-hostname", name}, {.timeout_s = 15.0});
  if (r.rc != 0) {
    attach_bootlog("Hostnamenaenderung fehlgeschlagen (rc=" + std::to_string(r.rc) + "): " + (r.err.empty() ? r.out : r.err));
  }
  return true;
}

WifiCredentials get_wifi_credentials() { return {}; }

}  // namespace damvex
