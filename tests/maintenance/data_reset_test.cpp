/*
 * Runs the data reset and the factory reset against a temporary root and checks what is left there
 * afterwards. The data reset tests plant files or links, call reset_data once and compare the
 * result path by path. The factory reset test also scripts the answers of nmcli and hostnamectl
 * and fills a fake network manager, then checks files, connections and host name for several
 * starting situations. A factory reset that ends in an error must still have removed the data, but
 * must leave the host name alone.
 */
#include "maintenance/data_reset.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using testing::RootTest;

TEST_F(RootTest, DataResetTakesGeneratedFilesAndKeepsTheFrontEnd) {
  const char* gone[] = {
      "/var/www/html/action_0001.json",  "/var/www/html/schaltzeit.js",           "/var/www/html/damvex_config_json.dat",
      "/var/www/html/aktualwerte.dat",   "/var/www/html/messdaten.csv.002",       "/var/www/html/email.0001",
      "/var/www/html/email.0001.sending", "/var/www/html/bootlog.log",            "/var/www/html/grafik.png",
      "/var/www/html/ap_arp.dns",        "/var/www/html/grafik_energie.deny",     "/var/www/html/service-worker.js",
      "/var/www/html/damvex_browser.php", "/var/www/html/damvex_realtime_mailtest.php",
      "/var/www/html/tailscale_daten.txt", "/var/www/html/backup/repository/backup_x_d.zip",
      "/var/www/html/damvex_fuellstand/state.json", "/home/pi/files_to_restore/r1/files/a.dat",
      "/var/www/html/.aktualwerte.dat.0123456789ab.tmp",
  };
  // Near misses of the names above: the same endings one directory deeper (js/app.json,
  // css/old.002), and a directory whose name merely starts with files_to_restore. A pattern that
  // descends into subdirectories or matches by prefix would fail here.
  const char* kept[] = {
      "/var/www/html/index.php",          "/var/www/html/js/app.json",          "/var/www/html/css/old.002",
      "/home/pi/damvex_restore_pending.json", "/home/pi/files_to_restore_rollback/r1/rollback_plan.json",
      "/home/pi/damvexkern.sh",
  };
  for (const char* f : gone) {
    root.write(f, "x");
  }
  for (const char* f : kept) {
    root.write(f, "x");
  }
  reset_data();
  for (const char* f : gone) {
    EXPECT_FALSE(root.exists(f)) << f;
  }
  for (const char* f : kept) {
    EXPECT_TRUE(root.exists(f)) << f;
  }
  // The directories themselves must be gone too, not only the files in them.
  EXPECT_FALSE(root.exists("/var/www/html/backup"));
  EXPECT_FALSE(root.exists("/home/pi/files_to_restore"));
  // Root removes the trees as they are: an owner change first would hand what a hard link in them
  // names to "pi".
  EXPECT_TRUE(root.runner().calls_of("chown").empty());
  EXPECT_TRUE(root.owner_changes().empty());
}

TEST_F(RootTest, PlantedLinksAreRemovedAsLinksAndTheirTargetsStayWhole) {
  namespace fs = std::filesystem;
  root.write("/home/pi/fremd.dat", "bleibt");
  root.write("/home/pi/archiv/alt.zip", "bleibt auch");
  // One link bears the name of a generated file, the other stands where a whole tree is normally
  // removed. A recursive delete that followed the second would empty /home/pi/archiv.
  fs::create_symlink(root.path("/home/pi/fremd.dat"), root.path("/var/www/html/link.dat"));
  fs::create_symlink(root.path("/home/pi/archiv"), root.path("/var/www/html/backup"));
  reset_data();
  // symlink_status looks at the link itself. A plain exists() follows it, so a link left behind
  // with its target deleted would wrongly count as removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/var/www/html/link.dat"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/var/www/html/backup"))));
  EXPECT_EQ(root.read("/home/pi/fremd.dat"), "bleibt");
  EXPECT_EQ(root.read("/home/pi/archiv/alt.zip"), "bleibt auch");
}

TEST(FactoryReset, ForgetsTheCommissioningReplacesTheConnectionsAndRenamesTheHost) {
  struct Case {
    const char* name;
    bool wifi_device;
    std::string hostname;
    std::string error;  // "": none
  };
  const Case cases[] = {
      {"normal", true, "raum", ""},
      {"no WiFi device", false, "raum", "Kein Wi-Fi-Device gefunden."},
      {"host name already the default", true, "quarnivo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    root.write("/etc/damvex/installation.json", R"({"default_wlan_psk": "12345678"})");
    root.write("/var/www/html/production.info", "01.02.2023");
    root.write("/var/www/html/aktualwerte.dat", "x");
    const std::string hosts = "127.0.0.1\tlocalhost\n127.0.1.1\t" + c.hostname + "\n";
    root.write("/etc/hostname", c.hostname + "\n");
    root.write("/etc/hosts", hosts);
    FakeNetworkManager& nm = root.network_manager();
    if (c.wifi_device) {
      nm.add_device("wlan0");
    }
    nm.add_wifi_connection("Heim", "Heim", "heim-geheim-1");
    root.runner().on("nmcli", {"c"}, {.out = "NAME  UUID                                  TYPE  DEVICE\n"
                                             "Heim  6d1c7a3e-0000-4000-8000-000000000001  wifi  wlan0\n"});
    root.runner().on("nmcli", {"c", "delete"}, {});
    root.runner().on("hostnamectl", {"--static"}, {.out = c.hostname + "\n"});
    root.runner().on("hostnamectl", {"set-hostname"}, {});
    std::string error;
    // The message is kept in a string, empty on success, so that the checks below run for failing
    // and successful cases alike.
    try {
      reset_to_factory_default();
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(root.exists("/var/www/html/production.info"));
    EXPECT_FALSE(root.exists("/var/www/html/aktualwerte.dat"));
    // Two calls, the listing and one delete for the single connection listed, are expected even
    // without a WiFi device: the old connection is gone before that error ends the run.
    EXPECT_EQ(root.runner().calls_of("nmcli").size(), 2U);
    if (c.error.empty()) {
      const DbusVardicts added = nm.stored_settings(testing::last_of(nm.list_connections()));
      EXPECT_EQ(added.at("connection").at("id"), DbusValue::string("wifi-DovarIvozUvu"));
    }
    // The host name changes only if the run got through and the name differs from the default.
    // With "raum" and a device all three checks expect the new state; in the other cases both
    // files keep their text and no hostname.bak appears.
    const bool renamed = c.error.empty() && c.hostname != "quarnivo";
    EXPECT_EQ(root.read("/etc/hostname"), renamed ? "quarnivo\n" : c.hostname + "\n");
    EXPECT_EQ(root.read("/etc/hosts"), renamed ? "127.0.0.1\tlocalhost\n127.0.1.1\tquarnivo\n" : hosts);
    EXPECT_EQ(root.exists("/etc/hostname.bak"), renamed);
  }
}

}  // namespace
}  // namespace damvex
