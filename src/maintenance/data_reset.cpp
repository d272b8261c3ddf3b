#include "maintenance/data_reset.hpp"

#include "foundation/device/browser_presence.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/files/front_end_files.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/mail/mail_status.hpp"
#include "foundation/process/progress_file.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "foundation/settings/web_manifest.hpp"
#include "maintenance/backup_paths.hpp"
#include "network/wifi_administration.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

void reset_data() {
  const std::string web = webserver_dateipfad();
  clear_pending_action_files("reset_data");
  delete_file(dateiname_schaltzeit_js());
  // Only the web root itself: `delete_file` skips directories, and the patterns do not reach
  // into subfolders, where the front end keeps its own files.
  for (const char* pattern : {"*.0??", "*.bak", "*.dat", "*.csv", "*.tmp", "*.log", "email.*", "*.png", "*.svg",
                              "*.dns", "*.dev", "*.deny", "*.json"}) {
    delete_file(web + pattern);
  }
  // The writers' temporaries, whose names begin with a dot that "*" does not take.
  delete_file(web + std::string(temporary_pattern));
  for (const std::string& page : {dateiname_realtime_mailtest(), dateiname_realtime_refresh_checkdevice(),
                                  dateiname_damvex_browser(), web + "tailscale_daten.txt", dateiname_service_worker_js()}) {
    delete_file(page);
  }
  delete_path(verzeichnis_backup());
  delete_path(verzeichnis_backup_restore());
  delete_path(verzeichnis_tankberechnung());
}

void reset_to_factory_default() {
  reset_data();
  delete_file(dateiname_erstinbetriebnahme());
  reset_nmcli_wifi();
  change_hostname(hostname_default);
}

}  // namespace damvex
