/*
 * Publishes the front end's manifest.json and service-worker.js under /var/www/html as a pair
 * carrying one version stamp. create_manifest_json holds the mutex throughout and checks title,
 * page and icons before it touches either file. Each text is then built in memory and goes through
 * write_web_app_file, the manifest first and the service worker second. Ordinary failures become a
 * log line and a false return, while the catch blocks let the end of the process pass on.
 */
#include "foundation/settings/web_manifest.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::string dateiname_manifest_json() { return root_path("/var/www/html/manifest.json"); }
std::string dateiname_service_worker_js() { return root_path("/var/www/html/service-worker.js"); }

namespace {

// The main thread and the update thread both write the pair; one call at a time keeps the two
// files on one version.
std::mutex manifest_mutex;

// The helpers log under create_manifest_json too, so one tag finds the whole run in the verbose
// log.
void manifest_log(const std::string& text) {
  attach_verboselog("[create_manifest_json] " + text, CallerTag{"create_manifest_json"});
}

// Zero padding keeps the fields at fixed width: 7 March 2025, 09:05:02 becomes 20250307090502. Two
// calls within the same second get the same stamp.
std::string version_stamp() {
  const LocalTime t = platform().clock.local_now();
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The stamp goes into start_url but not into id, so the app keeps its identity from one version to
// the next. It is appended as "?v=", which expects self_html to carry no query of its own.
std::string manifest_text(const std::string& titel, const std::string& self_html, const std::string& stamp) {
  nlohmann::ordered_json icons = nlohmann::ordered_json::array();
  // Each size also forms the file name: "192x192" gives /images/icon-192x192.png.
  // create_manifest_json checks these same two files on disk, so the two lists have to change
  // together.
  for (const char* size : {"192x192", "512x512"}) {
    icons.push_back(nlohmann::ordered_json{
        {"src", std::string("/images/icon-") + size + ".png"}, {"sizes", size}, {"type", "image/png"}});
  }
  const nlohmann::ordered_json manifest{
      {"id", self_html},
      {"name", titel},
      {"short_name", titel},
      {"start_url", self_html + "?v=" + stamp},
      {"scope", "/"},
      {"display", "fullscreen"},
      {"background_color", "#ffffff"},
      {"theme_color", "#ffffff"},
      {"icons", icons},
  };
  return json_text(manifest, {.indent = 4, .newline = true, .ensure_ascii = false});
}

std::string service_worker_text(const std::string& stamp) {
  // Browsers compare the worker script with the installed one, so a new stamp in this first line
  // is enough to trigger an update. skipWaiting and clients.claim then let the new worker take
  // over without waiting for open pages to close.
  return "// Version: " + stamp +
         "\n"
         "self.addEventListener('install', (event) => {\n"
         "    console.log('Service Worker installing.');\n"
         "    self.skipWaiting();\n"
         "});\n"
         "\n"
         "self.addEventListener('activate', (event) => {\n"
         "    console.log('Service Worker activating.');\n"
         "    event.waitUntil(self.clients.claim());\n"
         "});\n"
         "\n"
         "self.addEventListener('fetch', (event) => {\n"
         "    // Strategie: nur Durchreichen, kein Offline-Cache\n"
         "    event.respondWith(fetch(event.request));\n"
         "});\n"
         "\n";
}

// Deletes the file, writes it in place and hands it to the web server's user.
bool write_web_app_file(const std::string& path, const std::string& text) {
  try {
    // Once the delete is through, a later failure leaves the previous text gone, so a false return
    // does not mean that the old file still stands.
    delete_file(path);
    write_synced_file(path, text);
    const CommandResult owner = chown_file("www-data", path);
    // The command reports failure by its return code; throwing sends it to the same catch as a
    // failed write.
    if (owner.rc != 0) {
      throw Error("chown www-data fehlgeschlagen: " + owner.err);
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      manifest_log("Fehler: Datei wurde nicht angelegt: " + path);
      return false;
    }
    manifest_log("Datei erfolgreich geschrieben: " + path);
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    manifest_log("Fehler beim Schreiben von " + path + ": " + current_exception_description());
    return false;
  }
}

bool create_service_worker_js(const std::string& stamp) {
  std::string text;
  try {
    text = service_worker_text(stamp);
  } catch (...) {
    rethrow_if_process_ended();
    manifest_log("Fehler in create_service_worker_js(): " + current_exception_description());
    return false;
  }
  if (!write_web_app_file(dateiname_service_worker_js(), text)) {
    manifest_log("Fehler: service-worker.js konnte nicht geschrieben werden.");
    return false;
  }
  return true;
}

}  // namespace

bool create_manifest_json(std::string_view webtitel) {
  std::lock_guard lock(manifest_mutex);
  try {
    // The title is trimmed before the check, so one made of blanks counts as empty.
    const std::string titel = trim(webtitel);
    if (titel.empty()) {
      manifest_log("Fehler: webtitel ist leer.");
      return false;
    }
    // Copied once, so the check and the manifest work on the same value.
    const std::string self_html = settings()->self_html;
    if (self_html.empty()) {
      manifest_log("Fehler: self_html ist leer oder nicht gesetzt.");
      return false;
    }
    // Taken once for both files; a second reading could fall into the next second and split the
    // pair.
    const std::string stamp = version_stamp();
    for (const char* icon : {"/var/www/html/images/icon-192x192.png", "/var/www/html/images/icon-512x512.png"}) {
      const std::string path = root_path(icon);
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        manifest_log("Fehler: Icon-Datei fehlt: " + path);
        return false;
      }
    }
    if (!write_web_app_file(dateiname_manifest_json(), manifest_text(titel, self_html, stamp))) {
      manifest_log("Fehler: manifest.json konnte nicht geschrieben werden.");
      return false;
    }
    if (!create_service_worker_js(stamp)) {
      manifest_log("Fehler: service-worker.js konnte nicht erzeugt werden.");
      return false;
    }
    manifest_log("service-worker.js erfolgreich erzeugt.");
    manifest_log("manifest.json und service-worker.js erfolgreich erzeugt. Version: " + stamp);
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    manifest_log("Unerwarteter Fehler: " + current_exception_description());
    return false;
  }
}

}  // namespace damvex
