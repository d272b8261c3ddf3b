/*
 * Checks two administrative jobs against a temporary root: removing the saved network connections
 * through nmcli, and changing the hostname. The first reads the table printed by nmcli and deletes
 * the connections by UUID. The second picks a valid name, calls hostnamectl and rewrites the
 * hostname, hosts and cloud-init files. Commands are scripted, so their failures can be set per
 * test.
 */
#include "network/wifi_administration.hpp"

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::RootTest;
using testing::TempRoot;

TEST(WifiAdministration, ConnectionsAreDeletedByTheirUuidColumn) {
  struct Case {
    std::string listing;
    std::vector<std::string> deleted;
  };
  // Names may contain blanks, so the UUID is taken by its position under the heading and not by
  // counting words; "Mein WLAN 5 GHz" alone has four. The line "short" ends before that column and
  // is skipped. The last listing, with TYP in its heading, leads to no deletion.
  const Case cases[] = {
      {"NAME                UUID                                  TYPE      DEVICE \n"
       "Mein WLAN 5 GHz     0a1b2c3d-0000-4000-8000-000000000001  wifi      wlan0  \n"
       "Wired connection 1  0a1b2c3d-0000-4000-8000-000000000002  ethernet  --     \n"
       "short\n",
       {"0a1b2c3d-0000-4000-8000-000000000001", "0a1b2c3d-0000-4000-8000-000000000002"}},
      {"", {}},
      {"NAME  UUID  TYP  DEVICE\nx     y     z    w\n", {}},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.write("/etc/damvex/installation.json", R"({"default_wlan_psk": "12345678"})");
    root.network_manager().add_device("wlan0");
    root.runner().on("nmcli", {"c"}, {.out = c.listing});
    // Deleting fails each time, yet the second connection must still be tried.
    root.runner().on("nmcli", {"c", "delete"}, {.rc = 10});
    reset_nmcli_wifi();
    const auto calls = root.runner().calls_of("nmcli");
    ASSERT_EQ(calls.size(), 1 + c.deleted.size());
    EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"c"}));
    // The headings are searched for by their English words, so the listing must not be translated.
    EXPECT_EQ(calls[0].env_value("LC_ALL"), "C");
    for (std::size_t i = 0; i < c.deleted.size(); ++i) {
      EXPECT_EQ(calls[i + 1].args(), (std::vector<std::string>{"c", "delete", c.deleted[i]}));
    }
  }
}

TEST_F(RootTest, HostnameChangeWritesTheFilesAndKeepsCopies) {
  root.write("/etc/hostname", "raum\n");
  root.write("/etc/hosts", "127.0.0.1\tlocalhost\n  127.0.1.1 raum\n::1 localhost\n");
  root.write("/etc/cloud/cloud.cfg", "users:\n  - default\n  preserve_hostname: false\n");
  root.runner().on("hostnamectl", {"--static"}, {.out = "raum\n"});
  root.runner().on("hostnamectl", {"set-hostname"}, {.err = "Access denied", .rc = 1});
  root.runner().on("cloud-init", {});
  EXPECT_TRUE(change_hostname("keller"));
  EXPECT_EQ(root.read("/etc/hostname"), "keller\n");
  EXPECT_EQ(root.read("/etc/hostname.bak"), "raum\n");
  EXPECT_EQ(root.read("/etc/hosts"), "127.0.0.1\tlocalhost\n127.0.1.1\tkeller\n::1 localhost\n");
  EXPECT_EQ(root.read("/etc/hosts.bak"), "127.0.0.1\tlocalhost\n  127.0.1.1 raum\n::1 localhost\n");
  EXPECT_EQ(root.read("/etc/cloud/cloud.cfg"),
            "users:\n  - default\n  preserve_hostname: true\nmanage_etc_hosts: false\n");
  EXPECT_EQ(root.runner().calls_of("cloud-init").size(), 1U);
  EXPECT_NE(root.read("/var/www/html/bootlog.log").find("Hostnamenaenderung fehlgeschlagen (rc=1): Access denied"),
            std::string::npos);
}

// The file goes back with its UTF-8 repaired; a byte the repair drops must not leave the old
// name on a 127.0.1.1 line beside the new one.
TEST_F(RootTest, HostnameChangeJudgesTheHostsLinesAsTheyAreWrittenBack) {
  root.write("/etc/hosts", "127.0.0.1\tlocalhost\n12\xff" "7.0.1.1 raum\n");
  root.runner().on("hostnamectl", {"--static"}, {.out = "raum\n"});
  root.runner().on("hostnamectl", {"set-hostname"}, {});
  EXPECT_TRUE(change_hostname("keller"));
  EXPECT_EQ(root.read("/etc/hosts"), "127.0.0.1\tlocalhost\n127.0.1.1\tkeller\n");
}

TEST(WifiAdministration, HostnameNamesAndTheCurrentName) {
  struct Case {
    std::string requested;
    std::string current;
    bool changed;
    std::string applied;
  };
  // An invalid name is replaced by quarnivo: a leading hyphen is not allowed, and 64 letters
  // exceed the 63 of one label. The empty name also becomes quarnivo, which is already current in
  // that row, so nothing changes. Dots are accepted.
  const Case cases[] = {
      {"quarnivo", "quarnivo", false, ""},
      {"-keller", "raum", true, "quarnivo"},
      {std::string(64, 'a'), "raum", true, "quarnivo"},
      {"", "quarnivo", false, ""},
      {"keller.lan", "raum", true, "keller.lan"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.write("/etc/hostname", c.current + "\n");
    root.runner().on("hostnamectl", {"--static"}, {.out = c.current + "\n"});
    root.runner().on("hostnamectl", {"set-hostname"}, {});
    EXPECT_EQ(change_hostname(c.requested), c.changed) << c.requested;
    EXPECT_EQ(root.read("/etc/hostname"), (c.changed ? c.applied : c.current) + "\n");
    // A hosts file that did not exist is not created by the change.
    EXPECT_FALSE(root.exists("/etc/hosts"));
  }
}

}  // namespace
}  // namespace damvex
