/*
 * Follows a support request from its JSON file in the web root through the optional encrypted
 * archive to a mail in the queue, with each phase published in a status file that the tests read
 * back. Paths are mapped into a private root whose clock, file system and processes are fakes, so
 * elapsed time and failures can be scripted. Most worker tests call the worker function directly
 * in the test process; the last fixture goes through the starter instead and has to end the
 * spawned workers itself. History checks must switch on the recording of renames before the first
 * status write.
 */
#include "maintenance/support_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>

#include "foundation/device/environment_probes.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/threads.hpp"
#include "platform/linux/linux_processes.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/text/json_writer.hpp"
#include "maintenance/zip_archive.hpp"
#include "support/mime_reader.hpp"
#include "support/temp_root.hpp"
#include "support/zip_inspect.hpp"

namespace damvex {
namespace {

class SupportProgress : public testing::RootTest {
 protected:
  static constexpr const char* status = "/var/www/html/damvex_support_status.json";

  // Every file of the web root whose name begins with the status file's.
  std::vector<std::string> status_files() {
    std::vector<std::string> names;
    // Matching on the prefix also catches a temporary file that carries the status name plus a
    // suffix, which an exact comparison would miss.
    for (const auto& entry : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("damvex_support_status.json")) {
        names.push_back(name);
      }
    }
    return names;
  }
};

TEST_F(SupportProgress, TheRecordIsOneCompactLineInItsKeyOrderWithItsValuesLimited) {
  // 1767225600500 milliseconds must appear as 1767225600.5: the record counts in seconds and keeps
  // the fraction.
  root.clock().set_wall(WallTime(std::chrono::milliseconds(1767225600500)));
  write_support_progress("archiving", "Dateien werden archiviert", 150, -1, 25, 7, -3, true, "20 von 25 Verbose-Logs ausgewählt");
  EXPECT_EQ(root.read(status),
            "{\"schema_version\":1,\"state\":\"archiving\",\"phase\":\"Dateien werden archiviert\",\"percent\":100,"
            "\"files_done\":0,\"files_total\":25,\"bytes_done\":7,\"bytes_total\":0,\"indeterminate\":true,"
            "\"detail\":\"20 von 25 Verbose-Logs ausgewählt\",\"updated_ts\":1767225600.5}\n");

  // The short call covers the defaults, and the lower limit of the percent with -4.
  write_support_progress("queued", "Supportauftrag wartet auf Verarbeitung", -4);
  const nlohmann::ordered_json record = parse_json(root.read(status));
  EXPECT_EQ(record["percent"], 0);
  EXPECT_EQ(record["indeterminate"], false);
  EXPECT_EQ(record["detail"], "");
  EXPECT_EQ(status_files(), std::vector<std::string>{"damvex_support_status.json"});
}

// (percent, files done, bytes done) of every archiving record, in the order they were written.
TEST_F(SupportProgress, TheArchivingPercentRoundsHalvesToEvenAndWritesAtMostOnceASecond) {
  // A status record takes effect by a rename onto the status file, so recording those renames
  // yields the whole history and not just the last state. It has to be on before the progress
  // object exists.
  root.fs().record_renames_to(root.path(status));
  // In manual mode time moves only through advance(), which makes the one-second limit exact.
  root.clock().set_mode(FakeClock::Mode::Manual);
  {
    // 130 bytes: each byte is half a percent.
    SupportArchivingProgress progress(4, 130, "0 von 0 Verbose-Logs ausgewählt");
    // The arguments are bytes, files and whether this is the last file. A call that writes nothing
    // still counts: the next record shows 2 files and 1 byte, although its own call added no
    // bytes.
    progress.done(1, 1, false);  // within the second: not written
    root.clock().advance(1.0);
    progress.done(0, 1, false);  // 10 + 0.5 -> 10
    root.clock().advance(0.5);
    progress.done(2, 1, false);  // within the second again
    // The second is measured from the last record written, not from the last call, so the two half
    // seconds add up.
    root.clock().advance(0.5);
    progress.done(0, 0, false);  // 10 + 1.5 -> 12
    // No time has passed since the record before, so only the last-file flag lets this one
    // through.
    progress.done(127, 1, true);  // the last file is always written
  }
  std::vector<std::vector<int>> seen;
  for (const std::string& text : root.fs().renamed_onto(root.path(status))) {
    const nlohmann::ordered_json r = parse_json(text);
    EXPECT_EQ(r["state"], "archiving");
    seen.push_back({r["percent"].get<int>(), r["files_done"].get<int>(), r["bytes_done"].get<int>()});
  }
  // 10.5 becomes 10 and 11.5 becomes 12, which is rounding to the even neighbour; rounding halves
  // up would give 11 for the second record.
  EXPECT_EQ(seen, (std::vector<std::vector<int>>{{10, 0, 0}, {10, 2, 1}, {12, 3, 3}, {75, 4, 130}}));
}

TEST_F(SupportProgress, AWriteThatFailsKeepsThePreviousRecordAndNoTemporary) {
  write_support_progress("queued", "Supportauftrag wartet auf Verarbeitung", 1);
  const std::string before = root.read(status);
  root.fs().fail_rename_to(root.path(status), EIO);
  // Progress is only a display, so a failure to write it must not throw and stop the request. Here
  // the rename is refused, and further down the disk is full; either way the old record has to
  // stay readable.
  EXPECT_NO_THROW(write_support_progress("scanning", "Dateibestand wird ermittelt", 5, 0, 0, 0, 0, true));
  EXPECT_EQ(root.read(status), before);
  root.fs().set_no_space(true);
  EXPECT_NO_THROW(write_support_progress("scanning", "Dateibestand wird ermittelt", 5, 0, 0, 0, 0, true));
  EXPECT_EQ(root.read(status), before);
  EXPECT_EQ(status_files(), std::vector<std::string>{"damvex_support_status.json"});
}


// A request in the web root as the web command writes it, and the installation values.
// Bytes that do not shrink in an archive, the same for the same seed.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) {
    // The unsigned 32-bit arithmetic wraps around by definition, so the sequence is the same on
    // every platform.
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
    // byte has a period of at most 256 steps, a pattern that would compress well.
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

class SupportWorker : public testing::RootTest {
 protected:
  static constexpr const char* status = "/var/www/html/damvex_support_status.json";
  // The archive password is a constant so that tests can open the archive with it and also look
  // for it where it must not appear.
  static constexpr const char* secret = "Zq8!vR3#pL6$wN1%tY4&uB7x";

  void SetUp() override {
    // The inner archive is built under /var/tmp, so the directory has to exist before a worker
    // runs.
    std::filesystem::create_directories(root.path("/var/tmp"));
    // The mail's recipient and the archive password come from this file. The recipient field of
    // the request holds a different value, so a test can tell which of the two was used.
    root.write("/etc/damvex/installation.json",
               std::string("{\"support_email_empfaenger\":\"help@maker.invalid\",\"passwort_supportfile\":\"") + secret +
                   "\"}");
    ::chmod(root.path("/etc/damvex/installation.json").c_str(), 0600);
  }

  // Writes the request anew; a worker run removes the file, so each further run needs another
  // call.
  void request(bool attach_config, bool tailscale = false) {
    nlohmann::ordered_json r;
    r["id"] = "req-7";
    r["name"] = "Eva Muster";
    r["email"] = "eva@example.invalid";
    r["phone"] = "0123";
    r["sender"] = "web";
    r["recipient"] = "support";
    // The zeros differ from the serial number in context(), which makes visible that the mail
    // takes the device's own number.
    r["seriennummer"] = "0000000000000000";
    // The message is stored with HTML escapes, and the mail has to show a plain "&".
    r["message"] = "Tank &amp; Pumpe laufen nicht";
    r["attach_config"] = attach_config;
    r["attach_tailscale_link"] = tailscale;
    root.write("/var/www/html/damvex_support_data.json", json_text(r, {.indent = std::nullopt, .newline = true}));
  }

  SupportContext context() const {
    // Fields not set here keep their defaults; that is why the expected mail has empty values for
    // the IPv6 address and the end time.
    SupportContext c;
    c.sn_hex_formatiert = "1000-0000-ABCD-0123";
    c.email_sender = "geraet@example.invalid";
    c.geraetename_html = "Keller Süd";
    c.tailscale_url = "https://login.example.invalid/a";
    c.tailscale_ipv4 = "100.64.0.7";
    return c;
  }

  nlohmann::ordered_json progress() { return parse_json(root.read(status)); }
};

std::string decoded_text_part(const std::string& mail) {
  // The header block must match to the byte; if it changes its order or charset spelling, the
  // helper returns an empty text and the comparison in the test fails.
  const std::size_t start = mail.find("Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: base64\n\n");
  if (start == std::string::npos) {
    return "";
  }
  std::size_t pos = mail.find("\n\n", start) + 2;
  // The next boundary begins with "--", and '-' is not in the base64 alphabet used here, so the
  // search cannot stop inside the encoded text.
  const std::size_t end = mail.find("--", pos);
  std::string b64;
  for (; pos < end; ++pos) {
    if (mail[pos] != '\n') {
      b64 += mail[pos];
    }
  }
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (const char c : b64) {
    const std::size_t i = alphabet.find(c);
    if (i == std::string::npos) {
      // The padding sign '=' is not in the alphabet either and ends the decoding.
      break;
    }
    value = (value << 6) | static_cast<unsigned>(i);
    bits += 6;
    // Six bits arrive per character and a byte leaves as soon as eight are there. For "TW" the
    // values are 19 and 22, so value is 19 * 64 + 22 = 1238 with 12 bits; shifted right by 4 that
    // is 77, the letter M, and 4 bits wait for the next character.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

TEST_F(SupportWorker, WithoutArchiveTheMailGoesToTheSupportWithTheDevicesSerialAndThePlainMessage) {
  request(false, true);
  ASSERT_EQ(_supportrequest_process_worker(context()), 0);
  ASSERT_EQ(root.queued_mails(), std::vector<std::string>{"email.0001"});
  const std::string mail = root.read("/var/www/html/email.0001");
  EXPECT_NE(mail.find("To: help@maker.invalid\n"), std::string::npos);
  EXPECT_NE(mail.find("Subject: Quarnivo Supportrequest\n"), std::string::npos);
  // Header text outside ASCII has to travel as an encoded word, which begins like this.
  EXPECT_NE(mail.find("From: =?utf-8?"), std::string::npos) << mail.substr(0, 200);
  // No part of this type means that nothing is attached.
  EXPECT_EQ(mail.find("application/octet-stream"), std::string::npos);
  EXPECT_EQ(decoded_text_part(mail),
            "Kontaktdaten\n"
            "Name:           Eva Muster\n"
            "eMail:          eva@example.invalid\n"
            "Telefon:        0123\n"
            "Seriennummer:   1000-0000-ABCD-0123\n"
            "Tailscale Link: https://login.example.invalid/a\n"
            "Tailscale IPv4: 100.64.0.7\n"
            "Tailscale IPv6: \n"
            "Tailscale Ende: \n"
            "\n"
            "Nachricht:\n"
            "Tank & Pumpe laufen nicht\n");
  const nlohmann::ordered_json p = progress();
  EXPECT_EQ(p["state"], "queued_for_mail");
  EXPECT_EQ(p["percent"], 100);
  EXPECT_EQ(p["detail"], "Der SMTP-Versand erfolgt durch die Mail-Engine.");
  // The worker consumes the request and leaves no half-built mail behind.
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support_data.json"));
  EXPECT_FALSE(root.exists("/var/www/html/supportemail.tmp"));
  EXPECT_NE(root.read("/var/www/html/damvex_realtime_mailtest.php").find("erstelle Daten... fertig"),
            std::string::npos);
}

TEST_F(SupportWorker, TheMailTakesTheFirstFreeSlotAndAFullQueueIsReported) {
  request(false);
  // Slots 1 to 3 are taken by foreign content, which the worker has to pass over without
  // overwriting it.
  for (int n = 1; n <= 3; ++n) {
    root.write("/var/www/html/" + queue_file_name(n), "fremd " + std::to_string(n));
  }
  ASSERT_EQ(_supportrequest_process_worker(context()), 0);
  EXPECT_TRUE(root.exists("/var/www/html/email.0004"));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(root.read("/var/www/html/" + queue_file_name(n)), "fremd " + std::to_string(n));
  }

  request(false);
  for (int n = 5; n <= max_email_queue; ++n) {
    // The unnamed stream creates an empty file and closes it at once; the mere existence of the
    // file occupies the slot.
    std::ofstream(root.path("/var/www/html/" + queue_file_name(n)));
  }
  // A full queue still ends with 0. The failure shows in the status record and in the realtime
  // log, not in the exit code.
  ASSERT_EQ(_supportrequest_process_worker(context()), 0);
  const nlohmann::ordered_json p = progress();
  EXPECT_EQ(p["state"], "error");
  EXPECT_EQ(p["detail"], "Warteschlange belegt");
  EXPECT_NE(root.read("/var/www/html/damvex_realtime_mailtest.php").find("Warteschlange belegt"), std::string::npos);
  EXPECT_FALSE(root.exists("/var/www/html/supportemail.tmp"));
}

TEST_F(SupportWorker, AMissingOrBrokenRequestEndsTheWorkerWithOne) {
  // Nothing has been written yet, so this is the case of the missing request file.
  EXPECT_EQ(_supportrequest_process_worker(context()), 1);
  // The last text has every key but gives attach_config as a string, so types are checked as well
  // as presence. These texts go straight to the parser and not through the worker.
  for (const char* text : {"kein json", "[]", "{\"id\":\"x\"}",
                           "{\"id\":\"1\",\"name\":\"\",\"email\":\"\",\"phone\":\"\",\"sender\":\"\",\"recipient\":\"\","
                           "\"seriennummer\":\"\",\"message\":\"m\",\"attach_config\":\"ja\",\"attach_tailscale_link\":false}"}) {
    EXPECT_THROW(parse_support_request(text), Error) << text;
  }
  EXPECT_TRUE(root.queued_mails().empty());
}

using testing::open_support_archive;
using testing::OpenedSupportArchive;

TEST_F(SupportWorker, TheArchiveIsEncryptedPrivateAndHoldsTheWebRootWithoutPlantedLinks) {
  verbose_log_flag = false;  // the verbose log would be one more file of the web root
  root.write("/var/www/html/damvex_config.dat", "einstellungen");
  root.write("/var/www/html/backup/repository/a.zip", "alt");
  root.write("/var/log/damvex/sftp.log", "sftp");
  root.write("/etc/shadow", "root:geheim");
  // Both links lead out of the web root. The one to the SFTP log is archived with the content of
  // its target, while the one to the shadow file must be left out.
  std::filesystem::create_symlink(root.path("/var/log/damvex/sftp.log"), root.path("/var/www/html/sftp.log"));
  std::filesystem::create_symlink(root.path("/etc/shadow"), root.path("/var/www/html/shadow.txt"));
  for (int i = 0; i < 25; ++i) {
    const std::string name = "/var/www/html/logs/verbose_" + std::to_string(i) + ".log";
    root.write(name, "v");
    // Distinct modification times, one second apart, make the choice of the newest 20 logs
    // unambiguous. Files written in quick succession could otherwise tie.
    const struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ::utimensat(AT_FDCWD, root.path(name).c_str(), times, 0);
  }
  write_support_progress("queued", "Supportauftrag wartet auf Verarbeitung", 1);
  create_supportfile();

  const std::string archive = root.path("/var/www/html/damvex_support.zip");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The mode is part of the contract: the archive lies in the web root and must be readable by its
  // owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The encrypted outer archive holds one inner zip; the helper unpacks it to the given path and
  // lists the members from there.
  const OpenedSupportArchive a = open_support_archive(archive, secret, root.path("/inner.zip"));
  EXPECT_TRUE(a.entry_name.starts_with("damvex_support_") && a.entry_name.ends_with(".zip")) << a.entry_name;
  EXPECT_TRUE(a.encrypted);
  EXPECT_FALSE(a.opens_without_password);
  std::vector<std::string> expected{"damvex_config.dat", "sftp.log"};
  // Logs 0 to 4 are the oldest of the 25 and drop out. The backup, the shadow link and the status
  // file written above are not expected either.
  for (int i = 5; i <= 24; ++i) {
    expected.push_back("logs/verbose_" + std::to_string(i) + ".log");
  }
  std::vector<std::string> got = a.members;
  // The order of the members is not part of the promise, so both lists are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  const nlohmann::ordered_json p = progress();
  // create_supportfile stops at this state; the records about the mail come from the worker around
  // it.
  EXPECT_EQ(p["state"], "encrypting");
  std::vector<std::string> scratch;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/var/tmp"))) {
    scratch.push_back(e.path().filename().string());
  }
  // The inner archive holds the data unencrypted, so no scratch file may remain.
  EXPECT_TRUE(scratch.empty());
}

// A name that libzip refuses (a control byte, also in a folder's name) used to stop the whole
// support archive; it is left out with its verbose line, and the mail goes with the rest. No rule
// of the restore applies here: a name with a colon is taken.
TEST_F(SupportWorker, ANameLibzipRefusesIsLeftOutAndTheArchiveIsMailed) {
  root.write("/var/www/html/damvex_config.dat", "einstellungen");
  // The literal is split because a hex escape takes in every hex digit that follows; unsplit, the
  // 'b' would become part of the control character.
  root.write("/var/www/html/a\x01" "b.txt", "steuer");
  root.write("/var/www/html/ordner\x02/c.txt", "im Ordner");
  root.write("/var/www/html/1:2.txt", "doppelpunkt");
  write_support_progress("queued", "Supportauftrag wartet auf Verarbeitung", 1);
  create_supportfile();

  const OpenedSupportArchive a =
      open_support_archive(root.path("/var/www/html/damvex_support.zip"), secret, root.path("/inner.zip"));
  // A superset is asked for because the verbose log is switched on here and lies in the web root
  // too.
  EXPECT_THAT(a.members, ::testing::IsSupersetOf({"damvex_config.dat", "1:2.txt"}));
  for (const std::string& m : a.members) {
    EXPECT_FALSE(zip_refuses_member_name(m)) << m;
  }
  const std::string verbose = root.read("/var/www/html/verbose.log");
  EXPECT_THAT(verbose, ::testing::HasSubstr("a\x01" "b.txt nicht archiviert: Name mit Steuerzeichen"));
  EXPECT_THAT(verbose, ::testing::HasSubstr("ordner\x02/c.txt nicht archiviert: Name mit Steuerzeichen"));
}

TEST_F(SupportWorker, TheArchivingProgressNamesTheVerboseLogsAndAnEmptyRootJumpsTo75) {
  verbose_log_flag = false;
  for (int i = 0; i < 25; ++i) {
    root.write("/var/www/html/verbose_" + std::to_string(i) + ".log", "v");
  }
  const std::string scratch = root.path("/var/tmp/inner.zip");
  // The scratch path is handed over as an existing empty file.
  std::ofstream(scratch).close();
  zip_support_directory(root.path("/var/www/html/"), scratch);
  nlohmann::ordered_json p = progress();
  EXPECT_EQ(p["state"], "archiving");
  EXPECT_EQ(p["percent"], 75);
  // Total and done count the 20 selected logs; the 25 found appear only in the detail text.
  EXPECT_EQ(p["files_done"], 20);
  EXPECT_EQ(p["files_total"], 20);
  EXPECT_EQ(p["detail"], "20 von 25 Verbose-Logs ausgewählt");

  for (int i = 0; i < 25; ++i) {
    std::filesystem::remove(root.path("/var/www/html/verbose_" + std::to_string(i) + ".log"));
  }
  std::filesystem::remove(scratch);
  std::ofstream(scratch).close();
  zip_support_directory(root.path("/var/www/html/"), scratch);
  p = progress();
  // With no bytes to archive there is no ratio to compute, so the progress goes straight to the
  // end of its span.
  EXPECT_EQ(p["percent"], 75);
  // The status file from the first run still lies in the web root, so a total of 0 also shows that
  // it is not counted.
  EXPECT_EQ(p["files_total"], 0);
  EXPECT_TRUE(ZipReader(scratch).entries().empty());
}

TEST_F(SupportWorker, WithArchiveTheMailCarriesItAndAnOversizedOneIsLeftOut) {
  root.write("/var/www/html/damvex_config.dat", "einstellungen");
  request(true);
  ASSERT_EQ(_supportrequest_process_worker(context()), 0);
  std::string mail = root.read("/var/www/html/email.0001");
  EXPECT_NE(mail.find("Content-Disposition: attachment; filename=\"damvex_support.zip\""), std::string::npos);
  // The archive is removed once the mail contains it, and the end of this test expects the same
  // when it was too large.
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support.zip"));
  EXPECT_EQ(mail.find(secret), std::string::npos);

  // Random bytes do not shrink in the archive.
  const std::string big = random_bytes(support_archive_max_bytes + 1024, 1);
  // 1024 bytes above the limit, and incompressible, so the finished archive is certain to exceed
  // it.
  root.write("/var/www/html/big.dat", big);
  request(true);
  // An oversized archive does not fail the request: the mail goes out without it, and the reason
  // stands in the verbose log, the status detail and the mail text.
  ASSERT_EQ(_supportrequest_process_worker(context()), 0);
  mail = root.read("/var/www/html/email.0002");
  EXPECT_EQ(mail.find("application/octet-stream"), std::string::npos);
  EXPECT_NE(root.read("/var/www/html/verbose.log").find("[Support Request] : Anhaengen Konfigurationsarchiv fehlgeschlagen"),
            std::string::npos);
  EXPECT_EQ(progress()["state"], "queued_for_mail");
  EXPECT_THAT(progress()["detail"].get<std::string>(),
              ::testing::HasSubstr("Konfiguration nicht angehaengt: das Archiv ist mit "));
  // The text part is base64 in the raw mail, so it has to be decoded before a sentence can be
  // looked for.
  const testing::MimeMessage parsed = testing::parse_mime(mail);
  ASSERT_FALSE(parsed.parts.empty());
  EXPECT_THAT(parsed.parts.front().content, ::testing::HasSubstr("zu gross fuer eine Mail (hoechstens 6291456 Bytes)."));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support.zip"));
}

// A few weeks of backups are more than a mail carries; the archive leaves them out.
TEST_F(SupportWorker, TheBackupsStayOutOfTheArchiveSoThatTheConfigurationIsMailed) {
  root.write("/var/www/html/damvex_config.dat", "einstellungen");
  // Each backup is 4 MiB of noise. One alone would fit under the limit of 6291456 bytes, but two
  // make 8388608, so the attachment below is possible only if the backups are left out.
  const std::string noise = random_bytes(std::size_t{4} << 20, 7);
  for (int day = 1; day <= 5; ++day) {
    root.write("/var/www/html/backup/repository/backup_2026_03_0" + std::to_string(day) + "-23_59_00_d.zip", noise);
  }
  request(true);
  ASSERT_EQ(_supportrequest_process_worker(context()), 0);
  const std::string mail = root.read("/var/www/html/email.0001");
  EXPECT_NE(mail.find("Content-Disposition: attachment; filename=\"damvex_support.zip\""), std::string::npos);
  EXPECT_EQ(progress()["detail"], "Der SMTP-Versand erfolgt durch die Mail-Engine.");
}

// With the SMTP server out of reach nothing leaves the queue, and each support mail waits there
// with the archive before it. Ten requests in a row: each archive holds the web root without the
// queue (also the queue's other forms, readable ones among them), so none grows with the queue.
TEST_F(SupportWorker, TheMailQueueStaysOutOfTheArchiveSoThatTenUnsentRequestsStaySmall) {
  root.write("/var/www/html/damvex_config.dat", "einstellungen");
  const std::string noise = random_bytes(std::size_t{20} << 10, 3);
  root.write("/var/www/html/messwerte.dat", noise);
  for (const char* planted : {"email.0099.tmp", "email.0098.sending", "supportemail.tmp"}) {
    root.write(std::string("/var/www/html/") + planted, noise);
    // With mode 0644 the planted files are readable to everyone, so the name must be what keeps
    // them out and not the mode.
    ASSERT_EQ(::chmod(root.path(std::string("/var/www/html/") + planted).c_str(), 0644), 0);
  }
  // It differs from a queue name by one trailing letter and must be archived, so a mere prefix
  // match would be too broad.
  root.write("/var/www/html/email.0097x", "kein Name der Warteschlange");
  // A hard link or a link planted to a sealed file carries none of it into the mail.
  root.write("/var/www/html/versiegelt.json", "{\"geheim\": 1}");
  ASSERT_EQ(::chmod(root.path("/var/www/html/versiegelt.json").c_str(), 0600), 0);
  // A hard link shares the inode and with it the mode 0600, so the second name shows the same
  // restriction as the first.
  ASSERT_EQ(::link(root.path("/var/www/html/versiegelt.json").c_str(), root.path("/var/www/html/hart.dat").c_str()), 0);
  // The target is an ordinary file that is archived under its own name; the link is left out all
  // the same.
  std::filesystem::create_symlink(root.path("/var/www/html/damvex_config.dat"), root.path("/var/www/html/verweis.dat"));
  // The queue lives directly in the web root, so the same name in a subfolder is ordinary content.
  root.write("/var/www/html/sub/email.0001", "kein Teil der Warteschlange");
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    request(true);
    ASSERT_EQ(_supportrequest_process_worker(context()), 0);
    const std::string queued = "/var/www/html/" + queue_file_name(n);
    const testing::MimeMessage mail = testing::parse_mime(root.read(queued));
    // The first part is the text and the second the archive; the count is asserted because
    // parts[1] is read next.
    ASSERT_EQ(mail.parts.size(), 2u);
    const std::string& archive = mail.parts[1].content;
    // If each archive took in the mails before it, its size would roughly double per request: 20
    // KiB would become 128 * 20 KiB = 2560 KiB at the eighth and break this limit of 2 MiB.
    EXPECT_LT(archive.size(), std::size_t{2} << 20);
    // The copy is stored outside the web root, so it does not end up in the archive of the next
    // round.
    root.write("/outer.zip", archive);
    std::vector<std::string> members = open_support_archive(root.path("/outer.zip"), secret, root.path("/inner.zip")).members;
    std::sort(members.begin(), members.end());
    EXPECT_THAT(members, ::testing::IsSupersetOf({"damvex_config.dat", "messwerte.dat", "email.0097x", "sub/email.0001"}));
    for (const std::string& m : members) {
      // Members of subfolders begin with their folder, so sub/email.0001 passes this check.
      EXPECT_FALSE(m.starts_with("email.0") && m != "email.0097x") << m;
      EXPECT_THAT(m, ::testing::Not(::testing::AnyOf("supportemail.tmp", "versiegelt.json", "hart.dat", "verweis.dat")));
    }
  }
}

// (state, percent) of every progress record written, in order.
std::vector<std::pair<std::string, int>> progress_sequence(testing::TempRoot& root, const char* status) {
  std::vector<std::pair<std::string, int>> seen;
  for (const std::string& text : root.fs().renamed_onto(root.path(status))) {
    const nlohmann::ordered_json r = parse_json(text);
    seen.emplace_back(r["state"].get<std::string>(), r["percent"].get<int>());
  }
  return seen;
}

TEST_F(SupportWorker, WithoutArchiveTheProgressRuns1To85To88To95To100) {
  root.fs().record_renames_to(root.path(status));
  request(false);
  // The worker does not write the "queued" record itself; the test supplies it, and the run with
  // an archive below, which omits this call, begins at "scanning".
  write_support_progress("queued", "Supportauftrag wartet auf Verarbeitung", 1);
  ASSERT_EQ(_supportrequest_process_worker(context()), 0);
  // Without an archive the worker reports 85 before it builds the mail. With one, the archive
  // phases have already reached 80 and the next step is 88.
  EXPECT_EQ(progress_sequence(root, status), (std::vector<std::pair<std::string, int>>{
                                                 {"queued", 1}, {"mail", 85}, {"mail", 88}, {"queueing", 95},
                                                 {"queued_for_mail", 100}}));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_support.zip"));
}

TEST_F(SupportWorker, WithArchiveTheProgressScansArchivesEncryptsAndSkips85) {
  verbose_log_flag = false;
  root.write("/var/www/html/damvex_config.dat", "einstellungen");
  root.fs().record_renames_to(root.path(status));
  request(true);
  ASSERT_EQ(_supportrequest_process_worker(context()), 0);
  // The clock stands still: the archiving writes its start and its last file only.
  EXPECT_EQ(progress_sequence(root, status), (std::vector<std::pair<std::string, int>>{
                                                 {"scanning", 5}, {"archiving", 10}, {"archiving", 75},
                                                 {"encrypting", 80}, {"mail", 88}, {"queueing", 95},
                                                 {"queued_for_mail", 100}}));
}

TEST_F(SupportWorker, PythonsZipfileOpensTheArchiveWithThePasswordAndNotWithout) {
  // This test starts a real process, not a fake one, because an independent zip implementation is
  // to judge the archive. It is skipped where Python is not installed.
  LinuxProcesses real;
  const std::optional<std::string> python = real.find_in_path("python3");
  if (!python) {
    GTEST_SKIP() << "python3 fehlt";
  }
  verbose_log_flag = false;
  root.write("/var/www/html/damvex_config.dat", "einstellungen");
  create_supportfile();
  // The first read has no password and must raise RuntimeError, as zipfile does for an encrypted
  // entry. The second read decrypts the entry and opens the inner archive from memory. Python's
  // zipfile handles only the traditional zip encryption, so changing the archive to AES would make
  // this test fail.
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "name = z.namelist()[0]\n"
      "try:\n"
      "    z.read(name)\n"
      "    print('offen')\n"
      "except RuntimeError:\n"
      "    print('verschluesselt')\n"
      "inner = zipfile.ZipFile(__import__('io').BytesIO(z.read(name, pwd=sys.argv[2].encode())))\n"
      "print(inner.read('damvex_config.dat').decode())\n";
  ProcessSpec spec;
  spec.argv = {*python, "-c", script, root.path("/var/www/html/damvex_support.zip"), secret};
  spec.timeout_s = 60;
  const ProcessOutcome out = real.run(spec);
  // The failure field is checked before the exit code, because a process that did not run properly
  // has no meaningful code or output.
  ASSERT_FALSE(out.failure) << *out.failure;
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "verschluesselt\neinstellungen\n");
}

// The worker's life with the fake facility: the test ends the spawned worker.
class SupportWorkerLife : public SupportWorker {
 protected:
  void TearDown() override {
    // Each worker start leaves a monitor thread waiting for its process. Ending the fake processes
    // lets those threads finish; otherwise the wait below would find them still running.
    for (const FakeProcesses::Spawned& s : root.fake().processes.spawns()) {
      root.fake().processes.end_spawned(s.pid, 0);
    }
    EXPECT_TRUE(await_started_threads());
  }

  std::string verbose() { return root.read("/var/www/html/verbose.log"); }
};

TEST_F(SupportWorkerLife, OneWorkerAtATimeStartedAsTheProgramAgainWithItsContextOnStandardInput) {
  sn_hex_formatiert.set("1000-0000-ABCD-0123");
  start_supportrequest_process("sim-1");
  ASSERT_EQ(root.fake().processes.spawns().size(), 1U);
  const FakeProcesses::Spawned first = root.fake().processes.spawns().front();
  // The program starts itself again through /proc/self/exe; the environment variable tells the new
  // process that it is the worker.
  EXPECT_EQ(first.spec.path, root.path("/proc/self/exe"));
  EXPECT_EQ(first.spec.argv, std::vector<std::string>{"damvex-supportrequest"});
  EXPECT_EQ(first.env_value("DAMVEX_WORKER"), "supportrequest");
  // The context travels as text on standard input, and reading it back with the worker's own
  // parser checks both directions.
  const SupportContext sent = parse_support_context(first.spec.stdin_data);
  EXPECT_EQ(sent.sn_hex_formatiert, "1000-0000-ABCD-0123");
  EXPECT_TRUE(sent.verbose);
  // Arguments and environment of a process can be read under /proc, so the password must not be in
  // them. It is not passed on standard input either; the worker has to get it from the
  // installation file.
  for (const std::string& word : first.spec.argv) {
    EXPECT_EQ(word.find(secret), std::string::npos);
  }
  for (const std::string& entry : first.spec.env) {
    EXPECT_EQ(entry.find(secret), std::string::npos);
  }
  EXPECT_EQ(first.spec.stdin_data.find(secret), std::string::npos);
  EXPECT_NE(verbose().find("[Support Request Prozess] : gestartet pid=" + std::to_string(first.pid) +
                           " request_id=sim-1"),
            std::string::npos);

  EXPECT_TRUE(supportrequest_process_is_running());
  try {
    start_supportrequest_process("sim-2");
    // Reached only if the second start did not throw; without this line a missing exception would
    // go unnoticed.
    ADD_FAILURE() << "a second worker started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Eine Supportanfrage wird bereits verarbeitet");
  }
  // The refusal comes before a process is created, so the count stays at one.
  EXPECT_EQ(root.fake().processes.spawns().size(), 1U);

  root.fake().processes.end_spawned(first.pid, 0);
  // The regular end waits here until the monitor has seen the worker end.
  wait_for_supportrequest_process();
  EXPECT_FALSE(supportrequest_process_is_running());
  // The monitor thread writes the closing log line, so the log may be read only after that thread
  // has ended.
  ASSERT_TRUE(await_started_threads());
  EXPECT_NE(verbose().find("[Support Request Prozess] : erfolgreich beendet request_id=sim-1"), std::string::npos);

  write_support_progress("queued", "Supportauftrag wartet auf Verarbeitung", 1);
  // That this start succeeds shows that the regular end of the first worker has released the slot.
  start_supportrequest_process("sim-3");
  ASSERT_EQ(root.fake().processes.spawns().size(), 2U);
  root.fake().processes.end_spawned(root.fake().processes.spawns().back().pid, 1);
  ASSERT_TRUE(await_started_threads());
  EXPECT_FALSE(supportrequest_process_is_running());
  // The fake worker wrote nothing, so this record comes from the monitor, which replaces the
  // "queued" state when the exit code is not 0. Otherwise the display would wait for a worker that
  // is gone.
  const nlohmann::ordered_json p = progress();
  EXPECT_EQ(p["state"], "error");
  EXPECT_EQ(p["phase"], "Supportdaten konnten nicht erstellt werden");
  EXPECT_EQ(p["percent"], 100);
  EXPECT_EQ(p["detail"], "Prozess-Exitcode 1");
  EXPECT_NE(verbose().find("[Support Request Prozess] : mit Exitcode 1 beendet request_id=sim-3"), std::string::npos);
}

TEST_F(SupportWorkerLife, AWorkerThatCannotStartIsRefusedAndLeavesTheSlotFree) {
  root.fake().processes.fail_spawn("Resource temporarily unavailable");
  try {
    start_supportrequest_process("sim-1");
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    // The caller gets a fixed text, and the system's own reason goes to the verbose log only.
    EXPECT_STREQ(e.what(), "Separater Supportprozess benötigt Linux/fork");
  }
  // The slot is taken for the start and must be given back when the start fails, or every later
  // request would be refused as already running.
  EXPECT_FALSE(supportrequest_process_is_running());
  EXPECT_NE(verbose().find("nicht gestartet: Resource temporarily unavailable"), std::string::npos);
}

TEST_F(SupportWorkerLife, TheContextReadsBackAndABrokenOneIsRefused) {
  SupportContext c = context();
  c.version = "9.9";
  c.usercontext = "pi";
  c.verbose = true;
  c.tailscale_stop_zeit = "2026-06-10 12:00";
  const SupportContext back = parse_support_context(support_context_text(c));
  // Comparing the two texts covers each field the writer puts out, without a list of them here.
  EXPECT_EQ(support_context_text(back), support_context_text(c));
  // Empty input, the wrong top-level type, missing keys and a number in place of a string are each
  // refused with an exception; no default is filled in.
  for (const char* text : {"", "[]", "{\"version\":\"1\"}", "{\"version\":1}"}) {
    EXPECT_THROW(parse_support_context(text), Error) << text;
  }
}

}  // namespace
}  // namespace damvex
