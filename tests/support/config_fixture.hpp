#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/mail/mail_queue.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/mime_reader.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {

// A device with its host name set and the graphs of the mails switched off, the verbose log on
// whatever the settings say; the settings files are the test's.
class ConfigTest : public RootTest {
 protected:
  ConfigTest() {
    change_settings([](Settings& s) { s.verbose_log_flag_override = true; });
    root.write("/etc/hostname", "quarnivo\n");
    root.runner().on("hostnamectl", {"--static"}, {.out = "quarnivo\n"});
    for (const GraphSource& graph : email_graph_sources) {
      root.write(std::string("/var/www/html/") + std::string(graph.marker), "");
    }
  }

  static constexpr const char* dat_path = "/var/www/html/damvex_config_json.dat";
  static constexpr const char* bak_path = "/var/www/html/damvex_config_json.bak";
  static constexpr const char* tmp_path = "/var/www/html/damvex_config_json.tmp";

  std::string boot() { return root.read("/var/www/html/bootlog.log"); }
  std::string verbose() { return root.read("/var/www/html/verbose.log"); }
  std::string errors() { return root.read("/var/www/html/damvex_err.log"); }
  nlohmann::ordered_json file(const char* device_path) { return parse_json(root.read(device_path)); }
  std::string wert(const char* device_path, int nummer) {
    return file(device_path)["config"][config_key(nummer)]["Wert"].get<std::string>();
  }

  // A document as the save writes it, of the settings after `edit`.
  template <class Edit>
  static std::string document(Edit edit, std::string_view created_at = "2025-01-01T00:00:00Z") {
    Settings s;
    edit(s);
    return config_document_text(s, created_at);
  }
  static std::string document() {
    return document([](Settings&) {});
  }
  // The same once the settings have been read, as every save after a start writes it: decimals in
  // their own text ("4.0"), no longer their default's ("4"). A read takes it as it stands.
  template <class Edit>
  static std::string stored(Edit edit, std::string_view created_at = "2025-01-01T00:00:00Z") {
    return document(
        [&](Settings& s) {
          s.read_since_start.fill(true);
          edit(s);
        },
        created_at);
  }
  static std::string stored() {
    return stored([](Settings&) {});
  }
  // A document with one entry's field replaced.
  static std::string with_field(const std::string& text, int nummer, const char* name, nlohmann::ordered_json value) {
    nlohmann::ordered_json d = parse_json(text);
    d["config"][config_key(nummer)][name] = std::move(value);
    return json_text(d);
  }

  // The queued mails, oldest first.
  std::vector<MimeMessage> mails() {
    std::vector<std::string> names = root.queued_mails();
    std::vector<MimeMessage> out;
    for (const std::string& name : names) {
      out.push_back(parse_mime(root.read("/var/www/html/" + name)));
    }
    return out;
  }
  // The HTML of a queued mail.
  static std::string html(const MimeMessage& m) { return m.parts.empty() ? std::string() : m.parts[0].content; }
};

}  // namespace damvex::testing
