/*
 * Runs the device probes against a temporary root whose files under /proc, /sys, /etc and the web
 * folder stand in for those of the device, and compares what the probes return, log or write. In
 * the table tests each row gets a new TempRoot, so no file of one row reaches the next. The
 * RootTest cases change one root step by step, so there the order of the steps matters. Flags such
 * as freier_sdcard_speicherplatz are globals outside the root and are set before the call that
 * depends on them. The WLAN driver tests share a fixture that turns a reboot into an exit code.
 */
#include "foundation/device/environment_probes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/session_facts.hpp"
#include "platform/errors.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::RootTest;
using testing::TempRoot;

TEST(EnvironmentProbes, SerialNumberFromCpuinfo) {
  struct Case {
    std::string cpuinfo;
    std::string sn;
    std::string grouped;
  };
  // The value is trimmed and cut to 16 characters: 00000000abcdef0123 has 18, so the last two go
  // and 00000000abcdef01 stays. The first Serial line wins over a later one. A missing or blank
  // serial gives 16 zeros, not an error.
  const Case cases[] = {
      {"processor\t: 0\nHardware\t: BCM2835\nSerial\t\t: 10000000abcdef01\nModel\t: x\n", "10000000abcdef01",
       "1000-0000-abcd-ef01"},
      {"processor\t: 0\nRevision\t: 902120\n", "0000000000000000", "0000-0000-0000-0000"},
      {"Serial\t\t:   \n", "0000000000000000", "0000-0000-0000-0000"},
      {"Serial : 00000000abcdef0123\nSerial : 1111\n", "00000000abcdef01", "0000-0000-abcd-ef01"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.write("/proc/cpuinfo", c.cpuinfo);
    const SerialMac ids = get_serial_mac();
    EXPECT_EQ(ids.sn_hex, c.sn);
    EXPECT_EQ(ids.sn_hex_formatiert, c.grouped);
  }
}

// The root has no /proc/cpuinfo here. A missing Serial line is tolerated, a missing file is not.
TEST_F(RootTest, UnreadableCpuinfoIsAFatalStartError) { EXPECT_THROW(get_serial_mac(), Error); }

TEST(EnvironmentProbes, MacFromWlanElseFirstOtherInterface) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> interfaces;  // name, address file
    std::string mac;
  };
  // The address loses its colons and becomes lower case. Without wlan0 the interfaces are tried by
  // name, and zero or malformed addresses are passed over: eth0 and lo hold zeros, so usb0 is
  // taken before wwan0, although the row lists lo first.
  const Case cases[] = {
      {"wlan0 identifies the device",
       {{"eth0", "dc:a6:32:00:00:01\n"}, {"lo", "00:00:00:00:00:00\n"}, {"wlan0", "B8:27:EB:12:34:56\n"}},
       "b827eb123456"},
      {"without wlan0 the first by name with an address",
       {{"lo", "00:00:00:00:00:00\n"}, {"eth0", "00:00:00:00:00:00\n"}, {"usb0", "02:11:22:33:44:55\n"},
        {"wwan0", "02:99:99:99:99:99\n"}},
       "021122334455"},
      {"no usable address", {{"lo", "00:00:00:00:00:00\n"}, {"eth0", "garbage\n"}}, "000000000000"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    // The serial is of no interest here, but get_serial_mac throws when this file is missing.
    root.write("/proc/cpuinfo", "Serial : 1\n");
    for (const auto& [name, address] : c.interfaces) {
      root.write("/sys/class/net/" + name + "/address", address);
    }
    const SerialMac ids = get_serial_mac();
    EXPECT_EQ(ids.mac_hex, c.mac) << c.name;
    // Twelve hex digits and five colons make 17; the next check compares the first two pairs.
    EXPECT_EQ(ids.mac_hex_formatiert.size(), 17U);
    EXPECT_EQ(ids.mac_hex_formatiert.substr(0, 5), c.mac.substr(0, 2) + ":" + c.mac.substr(2, 2)) << c.name;
  }
}

TEST(EnvironmentProbes, RaspberryModel) {
  struct Case {
    std::optional<std::string> model_file;
    std::optional<std::string> cpuinfo;
    std::string model;
    bool zero_2_w;
  };
  // The explicit lengths keep the NUL bytes at which a plain literal would end: the first text has
  // 29 characters and one NUL, so 30. NULs and blanks are stripped at both ends, and both
  // spellings, "2 W" and "2W", set zero_2_w. Without a model file the Revision from cpuinfo is the
  // model, and without that "unknown".
  const Case cases[] = {
      {std::string("Raspberry Pi Zero 2 W Rev 1.0\0", 30), std::nullopt, "Raspberry Pi Zero 2 W Rev 1.0", true},
      {std::string("Raspberry Pi Zero W Rev 1.1\0", 28), std::nullopt, "Raspberry Pi Zero W Rev 1.1", false},
      {std::string("\0 Raspberry Pi Zero 2W \0\0", 25), std::nullopt, "Raspberry Pi Zero 2W", true},
      {std::nullopt, "processor\t: 0\nRevision\t: 902120\nSerial : 1\n", "902120", false},
      {std::nullopt, "processor\t: 0\n", "unknown", false},
      {std::nullopt, std::nullopt, "unknown", false},
  };
  for (const Case& c : cases) {
    TempRoot root;
    if (c.model_file) {
      root.write("/proc/device-tree/model", *c.model_file);
    }
    if (c.cpuinfo) {
      root.write("/proc/cpuinfo", *c.cpuinfo);
    }
    const RaspberryModel m = get_raspberry_model();
    EXPECT_EQ(m.model, c.model);
    EXPECT_EQ(m.zero_2_w, c.zero_2_w) << c.model;
  }
}

TEST(EnvironmentProbes, OperatingSystemTexts) {
  struct Case {
    std::optional<std::string> version;
    std::optional<std::string> os_release;
    std::string kernel;
    std::string distribution;
  };
  // The first PRETTY_NAME wins, with or without quotes. A missing file gives an error text in
  // angle brackets, while a readable os-release without PRETTY_NAME gives "unbekannte
  // Distribution". Each text fails on its own: the third row has no kernel text but still reads
  // os-release.
  const Case cases[] = {
      {"Linux version 6.1.21-v8+ (dom@buildbot) #1642 SMP PREEMPT\n",
       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nPRETTY_NAME=\"second\"\n",
       "Linux version 6.1.21-v8+ (dom@buildbot) #1642 SMP PREEMPT", "Debian GNU/Linux 12 (bookworm)"},
      {"Linux 6.6\n", "PRETTY_NAME=Raspbian\n", "Linux 6.6", "Raspbian"},
      {std::nullopt, "NAME=\"Debian\"\n", "<Fehler bei Kernelabfrage>", "unbekannte Distribution"},
      {"Linux\n", std::nullopt, "Linux", "<Fehler bei Distributionsabfrage>"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    if (c.version) {
      root.write("/proc/version", *c.version);
    }
    if (c.os_release) {
      root.write("/etc/os-release", *c.os_release);
    }
    const OsInfo os = get_os_info();
    EXPECT_EQ(os.kernel, c.kernel);
    EXPECT_EQ(os.distribution, c.distribution);
    // The expected width comes from the pointer size of this build, not from the kernel text of
    // the row.
    EXPECT_EQ(os.architecture, sizeof(void*) == 8 ? "64 bit" : "32 bit");
  }
}

TEST(EnvironmentProbes, SdCardMaker) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string maker;
  };
  // The sources are tried in the order manufacturer, cid, manfid. The CID's first two hex digits
  // decide: 1B gives Samsung, even though the manfid beside it says 3. An empty cid falls through
  // to manfid, where decimal 27 equals 0x1B and gives Samsung again. For an unknown maker the text
  // lists the values that were found, and with no files it has no brackets.
  const Case cases[] = {
      {"the manufacturer file first", {{"manufacturer", "Foo Corp\n"}, {"cid", "1b534d..."}}, "Foo Corp"},
      {"the CID's MID", {{"cid", "1B534D4542334E35\n"}, {"manfid", "0x000003\n"}}, "Samsung"},
      {"a decimal MANFID", {{"cid", "\n"}, {"manfid", "27\n"}}, "Samsung"},
      {"a MANFID in its own form", {{"manfid", "0x000074\n"}}, "Transcend"},
      {"unknown, with what there is",
       {{"cid", "9A534D4542334E35\n"}, {"manfid", "0x00009a\n"}, {"name", "SD32G\n"}, {"oemid", "0x5344\n"}},
       "Unknown [CID MID=0x9A, MANFID=0x00009a, NAME=SD32G, OEMID=0x5344]"},
      {"unknown without any file", {}, "Unknown"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    for (const auto& [file, text] : c.files) {
      root.write("/sys/block/mmcblk0/device/" + file, text);
    }
    EXPECT_EQ(get_sdcard_info().maker, c.maker) << c.name;
  }
}

TEST_F(RootTest, SdCardSizesAndLines) {
  // The size file counts sectors of 512 bytes, so 62333952 / 2 = 31166976 kByte. Of these 740000
  // are free, which is 2.37 percent and shows as 2.4; being under 750000, it also brings the
  // warning line.
  root.write("/sys/block/mmcblk0/size", "62333952\n");
  root.write("/sys/block/mmcblk0/device/manfid", "0x000003\n");
  root.fs().set_free_kbytes(740'000);
  const SdCardInfo info = get_sdcard_info();
  EXPECT_EQ(info.capacity, "31,166,976 kByte");
  EXPECT_EQ(info.free_space, "740,000 kByte");

  usercontext.set("root");
  check_sdcard_free_space();
  ::testing::internal::CaptureStdout();
  log_sdcard_info();
  const std::string journal = ::testing::internal::GetCapturedStdout();
  const std::string bootlog = root.read("/var/www/html/bootlog.log");
  for (const std::string line : {"microSD-Karten Hersteller:          SanDisk\n",
                                 "Gesamtkapazitaet:                   31,166,976 kByte\n",
                                 "freier Speicherplatz:               740,000 kByte (2.4%)\n",
                                 "freier Speicherplatz - WARNUNG:     740,000 kByte liegt unter 750,000 kByte\n"}) {
    // In the boot log each text follows a prefix that ends in a colon and a blank; the journal is
    // searched without that prefix.
    EXPECT_NE(bootlog.find(": " + line), std::string::npos) << line << bootlog;
    EXPECT_NE(journal.find(line), std::string::npos) << line;
  }

  // A card whose size cannot be read has no percentage to show.
  std::filesystem::remove(root.path("/sys/block/mmcblk0/size"));
  EXPECT_EQ(get_sdcard_info().capacity, "0 kByte");
}

TEST(EnvironmentProbes, FreeSpaceLimit) {
  struct Case {
    std::optional<std::uint64_t> free_kb;
    bool flag;
  };
  // The limit itself is still enough: 750000 sets the flag, 749999 does not. Free space that
  // cannot be determined counts as too little.
  const Case cases[] = {{749'999, false}, {750'000, true}, {4'000'000, true}, {std::nullopt, false}};
  for (const Case& c : cases) {
    TempRoot root;
    // Starting from true makes the false rows prove that the check clears the flag.
    freier_sdcard_speicherplatz = true;
    root.fs().set_free_kbytes(c.free_kb);
    check_sdcard_free_space();
    EXPECT_EQ(freier_sdcard_speicherplatz.load(), c.flag) << c.free_kb.value_or(0);
  }
}

TEST_F(RootTest, ScreenOnAnyHdmiPort) {
  // No status files at all also means no screen. A connected DSI panel does not count, and one
  // connected HDMI port is enough while the other is disconnected. The status is compared without
  // regard to case or surrounding blanks.
  EXPECT_FALSE(check_hdmi_connected());
  root.write("/sys/class/drm/card1-HDMI-A-1/status", "disconnected\n");
  root.write("/sys/class/drm/card1-DSI-1/status", "connected\n");
  EXPECT_FALSE(check_hdmi_connected());
  root.write("/sys/class/drm/card1-HDMI-A-2/status", " Connected \n");
  EXPECT_TRUE(check_hdmi_connected());
}

TEST(EnvironmentProbes, BetaNames) {
  struct Case {
    std::string path;
    bool beta;
  };
  // Only the file name counts, in any case of letters: it must start with damvexkern, have beta
  // after that and end in .sh. So a folder named beta, beta in front of the name or behind .sh,
  // and a name without .sh are all refused.
  const Case cases[] = {
      {"/home/pi/damvexkern_beta.sh", true},  {"DAMVEXKERN-Beta2.SH", true},
      {"damvexkernbeta.sh", true},            {"/home/pi/damvexkern.sh", false},
      {"/home/pi/damvexkern_beta", false},    {"/home/pi/beta_damvexkern.sh", false},
      {"/opt/beta/damvexkern.sh", false},     {"/home/pi/damvexkern.sh.beta", false},
      {"damvex_beta.sh", false},              {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_beta_name(c.path), c.beta) << c.path;
  }
}

TEST_F(RootTest, HeadlessWifiTool) {
  EXPECT_EQ(check_wifi_headless_config_tool(), "wifi-connect");
  // While the program itself is found, the package database is not asked.
  EXPECT_TRUE(root.runner().calls_of("dpkg").empty());

  // From here on only dpkg's answer decides: exit code 0 means installed, 1 means not installed.
  root.runner().set_missing("wifi-connect");
  root.runner().on("dpkg", {.rc = 0});
  EXPECT_EQ(check_wifi_headless_config_tool(), "wifi-connect");
  EXPECT_EQ(root.runner().calls_of("dpkg").back().args(), (std::vector<std::string>{"-l", "wifi-connect"}));
  root.runner().on("dpkg", {.rc = 1});
  EXPECT_EQ(check_wifi_headless_config_tool(), std::nullopt);
  // An answer that takes 6 seconds comes too late and counts as not installed, despite exit code
  // 0.
  root.runner().on("dpkg", {.rc = 0, .takes_s = 6.0});
  EXPECT_EQ(check_wifi_headless_config_tool(), std::nullopt);
}

TEST(EnvironmentProbes, FirstCommissioningRecord) {
  struct Case {
    std::optional<std::string> file;
    bool found;
    std::string date;
  };
  // Only the first line is read, and it is trimmed. If it is blank, a date in the second line does
  // not help: the record counts as not found and today's date is returned.
  const Case cases[] = {
      {"01.02.2023", true, "01.02.2023"},
      {"  01.02.2023 \nmore\n", true, "01.02.2023"},
      {" \n01.02.2023", false, "today"},
      {std::nullopt, false, "today"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    const LocalTime now = root.clock().local_now();
    // Today in the form DD.MM.YYYY, with zeros added by hand, taken from the root's own clock so
    // that the expectation follows the time the probe sees.
    const std::string today = (now.day < 10 ? "0" : "") + std::to_string(now.day) + "." + (now.month < 10 ? "0" : "") +
                              std::to_string(now.month) + "." + std::to_string(now.year);
    if (c.file) {
      root.write("/var/www/html/production.info", *c.file);
    }
    const Erstinbetriebnahme e = lese_erstinbetriebnahme();
    EXPECT_EQ(e.found, c.found);
    EXPECT_EQ(e.date, c.date == "today" ? today : c.date);
  }
}

TEST_F(RootTest, FirstCommissioningIsWrittenOnceFromTheClockRecord) {
  ClockValues lt;
  lt.lt_jahr = 2024;
  lt.lt_monat = 3;
  lt.lt_tag = 7;
  // The record's date is set apart from the root's clock, so the file shows which of the two was
  // used: day 7 and month 3 become 07.03.2024.
  publish_clock_values(lt);
  // A set flag means the record exists already, so the first call must write nothing. Only after
  // it is cleared does the second call create the file.
  flag_erstinbetriebnahme = true;
  schreibe_erstinbetriebnahme();
  EXPECT_FALSE(root.exists("/var/www/html/production.info"));
  flag_erstinbetriebnahme = false;
  schreibe_erstinbetriebnahme();
  EXPECT_EQ(root.read("/var/www/html/production.info"), "07.03.2024");
}

// Shared steps for the driver file tests. A test prepares the file, calls run() once and then
// looks at the exit code, the runner's calls and the logs; journal is empty until run() has filled
// it.
class BrcmfmacFixTest : public testing::LifecycleTest {
 protected:
  // The exit code of the reboot, none when the fix returned.
  std::optional<int> run() {
    ::testing::internal::CaptureStdout();
    // The reboot path ends the program, so it is caught here as an exit code; a normal return
    // gives no value. Either way control comes back and the captured output can be collected.
    const std::optional<int> code = exit_code_of([] { ensure_brcmfmac_fix(); });
    journal = ::testing::internal::GetCapturedStdout();
    return code;
  }
  // The reboot goes out through systemd-run, so a recorded call of it is the sign that one was
  // ordered.
  bool rebooted() { return !root.runner().calls_of("systemd-run").empty(); }
  std::string journal;
  const std::string file = "/etc/modprobe.d/brcmfmac.conf";
  const std::string wanted = "options brcmfmac roamoff=1 feature_disable=0x82000\n";
};

TEST_F(BrcmfmacFixTest, MatchingFileChangesNothing) {
  // The comparison ignores the missing line end. Otherwise a file with the right options would be
  // rewritten and cost a reboot.
  root.write(file, "options brcmfmac roamoff=1 feature_disable=0x82000");  // no final LF
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_FALSE(rebooted());
  EXPECT_EQ(root.read(file), "options brcmfmac roamoff=1 feature_disable=0x82000");
  EXPECT_NE(journal.find("WLAN-Treiber Kompatibilitaet:       ok"), std::string::npos) << journal;
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
}

TEST_F(BrcmfmacFixTest, DifferentFileIsWrittenAndTheDeviceReboots) {
  root.write(file, "options brcmfmac roamoff=1\n");
  const double start = root.clock().monotonic();
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(rebooted());
  // Time is measured on the root's clock: at least 5 seconds pass before the program ends.
  EXPECT_GE(root.clock().monotonic() - start, 5.0);
  EXPECT_EQ(root.read(file), wanted);
  EXPECT_EQ(std::filesystem::status(root.path(file)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_NE(bootlog().find("WLAN-Treiber Kompatibilitaet:       wird korrigiert"), std::string::npos);
  // This file carries the reason for the reboot, so the tests without a reboot expect it to be
  // absent.
  EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat"),
            "Reboot nach Anpassung WLAN-Kompatibilitaet fuer Raspberry Pi Zero 2W\n");
}

TEST_F(BrcmfmacFixTest, MissingFileIsCreated) {
  // The folder exists but the file does not, which gives a different log text from a file with
  // other content; the write and the reboot are the same.
  std::filesystem::create_directories(root.path("/etc/modprobe.d"));
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(rebooted());
  EXPECT_EQ(root.read(file), wanted);
  EXPECT_NE(bootlog().find("WLAN-Treiber Kompatibilitaet:       erzeuge Konfiguration"), std::string::npos);
}

TEST_F(BrcmfmacFixTest, WriteFailureGivesNoReboot) {
  // A plain file where the folder should be makes the write fail. A reboot would then change
  // nothing, and the next check would find the same state and reboot again.
  root.write("/etc/modprobe.d", "not a folder");
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_FALSE(rebooted());
  EXPECT_NE(journal.find("Fehler beim Schreiben: "), std::string::npos) << journal;
  EXPECT_NE(journal.find(", WLAN-Treiber Kompatibilitaetsdatei konnte nicht angepasst werden"), std::string::npos);
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
}

}  // namespace
}  // namespace damvex
