// Update passes against a scripted download server (the fake HTTP client).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controller/panel/page_footer.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_state.hpp"
#include "foundation/device/restart_requests.hpp"
#include "foundation/files/digests.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/self_update.hpp"
#include "support/event_time_fixture.hpp"
#include "support/fake_proc.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/server_process.hpp"

namespace damvex {
namespace {

using namespace std::chrono;

// Start of the request URLs in these tests. Its length is cut off to turn a URL into a download
// name, so the trailing slash has to stay.
constexpr const char* base = "https://download.test/download/";

// 2026-03-01 12:00:00 UTC and one day later, as the server's Last-Modified.
const sys_seconds older = date::sys_days{date::year{2026} / date::March / 1} + hours{12};
const sys_seconds newer = older + hours{24};

// Gives the date form HTTP headers use: `newer` becomes "Mon, 02 Mar 2026 12:00:00 GMT".
std::string http_date(sys_seconds t) { return date::format("%a, %d %b %Y %H:%M:%S GMT", t); }

// The maker's server as the pass sees it: files by download name, each with its sidecar unless
// told otherwise, Last-Modified on HEAD and GET.
struct FakeDownloadServer {
  // Tests fill this by position in braces: body, time, sidecar, extra headers. Reordering the
  // fields would silently change or break those initialisers.
  struct File {
    std::string body;
    sys_seconds modified = newer;
    std::optional<std::string> sidecar;  // none: the right one
    HttpFields extra_headers;
  };
  std::map<std::string, File> files;
  std::map<std::string, std::string> signatures;  // download name -> the .sig file
  double cost_s = 0.0;                            // virtual time each request takes

  // The handler keeps a pointer to this object and looks into `files` and `signatures` at each
  // request. Tests may therefore change them after installing, even between two passes, but the
  // object must outlive the requests.
  void install(testing::TempRoot& root) {
    root.http().on(base, [this](const FakeHttpClient::Request& r) {
      if (cost_s > 0) {
        platform().clock.sleep(cost_s);
      }
      return answer(r);
    });
  }

  // The suffix decides the kind of answer: checksum file, signature file or the file itself. The
  // method is not looked at, so HEAD and GET get the same status, headers and body.
  HttpResponse answer(const FakeHttpClient::Request& r) {
    const std::string name = r.url.substr(std::string(base).size());
    if (name.ends_with(".sha256")) {
      // Cuts the seven characters of ".sha256", so "index.php_.sha256" looks up "index.php_". A
      // sidecar exists only for a file that exists.
      const auto it = files.find(name.substr(0, name.size() - 7));
      if (it == files.end()) {
        return {404, "", {}};
      }
      return {200, it->second.sidecar.value_or(sha256_hex(it->second.body) + "  " + it->first + "\n"), {}};
    }
    // Signatures are never made up as checksums are: unless a test has stored one for the name,
    // the answer is 404.
    if (name.ends_with(".sig")) {
      const auto it = signatures.find(name.substr(0, name.size() - 4));
      return it == signatures.end() ? HttpResponse{404, "", {}} : HttpResponse{200, it->second, {}};
    }
    const auto it = files.find(name);
    if (it == files.end()) {
      return {404, "", {}};
    }
    // Content-Length stays second in this list, because the failed-verification test changes it by
    // index. Extra headers are appended behind the two fixed ones.
    HttpFields headers = {{"Last-Modified", http_date(it->second.modified)},
                          {"Content-Length", std::to_string(it->second.body.size())}};
    headers.insert(headers.end(), it->second.extra_headers.begin(), it->second.extra_headers.end());
    return {200, it->second.body, headers};
  }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If stat fails, the
// zeroed struct makes the result 0.
std::int64_t checked_mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

// Sets up a device whose passes talk to `server` through the fake HTTP client. Tests change the
// served files or the local ones and call programm_update_pass(state) directly, with no thread
// involved.
class UpdatePass : public testing::LifecycleTest {
 protected:
  UpdatePass() {
    root.write("/etc/damvex/installation.json", std::string("{\"update_url_damvexkern\": \"") + base + "\"}");
    // A header row without actions, so a pass goes straight on to comparing files unless a test
    // supplies rows.
    server.files["update_anweisungen.csv"] = {"online,lokal,aktion\n"};
    server.install(root);
    // These three probes are set before the name chain is built below, since the chain is computed
    // from their values.
    raspberry_model.set("Raspberry Pi Zero 2 W Rev 1.0");
    distribution_version.set("Debian GNU/Linux 12 (bookworm)");
    kernel_architektur.set("armv7l 32-bit");
    // A watched file that never appears: the manual-replacement rule stays out of these passes.
    state.watch_path = root.path("/home/pi/nicht-da.sh");
    state.name_chain = build_damvex_binary_name_chain("damvexkern", raspberry_model.get(), distribution_version.get(),
                                                      kernel_architektur.get());
    state.zone = "Europe/Berlin";
    state.http = platform().http.open_session();
  }

  // A local file with its modification time.
  void local(const std::string& device_path, const std::string& content, sys_seconds modified = older) {
    root.write(device_path, content);
    // The count of a sys_seconds value is seconds since the Unix epoch, so it can be used as a
    // time_t directly. The time is set after the write, which would otherwise reset it.
    const timespec t{static_cast<time_t>(modified.time_since_epoch().count()), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, root.path(device_path).c_str(), times, 0), 0);
  }

  std::string updatelog() const { return root.exists("/var/www/html/update.log") ? root.read("/var/www/html/update.log") : ""; }
  bool in_updatelog(std::string_view text) const { return updatelog().find(clear_sonderzeichen(text)) != std::string::npos; }

  // Lists the download names asked for with one method, in request order and with repeats. It
  // covers the whole test, so a check on a later pass has to compare against a count taken before
  // it.
  std::vector<std::string> requested(std::string_view method) {
    std::vector<std::string> urls;
    for (const auto& r : root.http().requests()) {
      if (r.method == method) {
        urls.push_back(r.url.substr(std::string(base).size()));
      }
    }
    return urls;
  }

  FakeDownloadServer server;
  UpdateThreadState state;
};

// Only the log and the absence of HEAD requests show that the pass stopped early. It still ends in
// the regular way, by announcing the next search.
TEST_F(UpdatePass, MissingInstructionFileExaminesNoFile) {
  server.files.erase("update_anweisungen.csv");
  local("/var/www/html/index.php", "alt");
  programm_update_pass(state);
  EXPECT_TRUE(in_updatelog("download.test ist erreichbar, HTML-Status Code 404")) << updatelog();
  EXPECT_TRUE(requested("HEAD").empty());
  EXPECT_TRUE(in_updatelog("Updatesuche beendet. Nächste Suche am "));
}

TEST_F(UpdatePass, NewerWebFileReplacesItsTargetOnceWithTheServersTime) {
  local("/var/www/html/index.php", "alt");
  local("/var/www/html/js/app.js", "gleich", newer);
  server.files["index.php_"] = {"<?php neu ?>"};
  server.files["app.js"] = {"anders"};
  programm_update_pass(state);
  EXPECT_EQ(root.read("/var/www/html/index.php"), "<?php neu ?>") << updatelog();
  EXPECT_EQ(checked_mtime_of(root.path("/var/www/html/index.php")), newer.time_since_epoch().count());
  EXPECT_EQ(root.read("/var/www/html/js/app.js"), "gleich");  // as new as the server's: not fetched
  EXPECT_TRUE(in_updatelog("Es liegt eine neue Programmversion von index.php online vor."));
  EXPECT_TRUE(in_updatelog("online 2026-03-02 12:00:00+00:00 > 2026-03-01 12:00:00+00:00 lokal (UTC)"));
  // The comparison line is in UTC, but this one uses the zone from `state`. Berlin is one hour
  // ahead in early March, so 12:00 UTC appears as 13:00+01:00.
  EXPECT_TRUE(in_updatelog("neue Programmversion von " + root.path("/var/www/html/index.php") +
                           " [2026-03-02 13:00:00+01:00] online geladen"))
      << updatelog();
  EXPECT_TRUE(in_updatelog("manifest.json"));
  // Replacing a web file needs no restart, so the flag that stops further searching stays down.
  EXPECT_FALSE(programm_update_flag.load());

  // The next pass finds both files as new as the server's.
  const std::size_t gets = requested("GET").size();
  programm_update_pass(state);
  EXPECT_EQ(requested("GET").size(), gets + 2);  // the instruction file and its sidecar only
}

// Each of the three files fails a different check: a has a wrong digest, b a wrong length, c a
// sidecar naming another file. All targets must keep their old content, and each reason must
// appear in the log.
TEST_F(UpdatePass, FailedVerificationDiscardsTheDownloadAndKeepsTheTarget) {
  local("/var/www/html/a.php", "a alt");
  local("/var/www/html/b.php", "b alt");
  local("/var/www/html/c.php", "c alt");
  server.files["a.php_"] = {"a neu", newer, sha256_hex("etwas anderes") + "  a.php_"};
  server.files["b.php_"] = {"b neu", newer, std::nullopt, {}};
  // The digest is right, but the name lacks the trailing underscore of the download name, which is
  // enough to reject the file.
  server.files["c.php_"] = {"c neu", newer, sha256_hex("c neu") + "  c.php"};
  // b's answer announces more than it carries.
  root.http().on(std::string(base) + "b.php_", [this](const FakeHttpClient::Request& r) {
    HttpResponse response = server.answer(r);
    if (!r.url.ends_with(".sha256")) {
      // Index 1 is Content-Length as answer() builds the list. The body "b neu" has 5 bytes, hence
      // "erwartet 99, empfangen 5" in the log.
      response.headers[1].second = "99";
    }
    return response;
  });
  programm_update_pass(state);
  EXPECT_EQ(root.read("/var/www/html/a.php"), "a alt");
  EXPECT_EQ(root.read("/var/www/html/b.php"), "b alt");
  EXPECT_EQ(root.read("/var/www/html/c.php"), "c alt");
  EXPECT_TRUE(in_updatelog("Update von a.php verworfen: SHA-256 stimmt nicht: erwartet ")) << updatelog();
  EXPECT_TRUE(in_updatelog("Update von b.php verworfen: Downloadlaenge stimmt nicht: erwartet 99, empfangen 5 Bytes"));
  EXPECT_TRUE(in_updatelog("Update von c.php verworfen: SHA-256-Dateiname passt nicht: 'c.php' != 'c.php_'"));
  // A discarded download must not leave its partial file beside the target, where the web server's
  // directory would keep it.
  for (const auto& entry : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
    EXPECT_EQ(entry.path().string().find(".part."), std::string::npos) << entry.path();
  }
}

TEST_F(UpdatePass, ProgramFileIsStagedFromItsVariantAndEndsThePass) {
  // The running program and the download share board and class (a 32-bit ARM ELF header).
  std::string elf(52 + 32 + 8, '\0');
  elf.replace(0, 4, "\x7f" "ELF");
  elf[4] = 1;  // ELFCLASS32
  elf[5] = 1;  // little endian
  elf[16] = 3;  // ET_DYN
  elf[18] = 40;  // EM_ARM
  elf[28] = 52;  // e_phoff
  elf[42] = 32;  // e_phentsize
  elf[44] = 1;   // e_phnum
  elf[52] = 1;   // PT_LOAD
  elf[56] = 84;  // p_offset
  elf[68] = 8;   // p_filesz
  // The same bytes stand for the running program, so the download matches it in class and machine.
  root.write("/proc/self/exe", elf);
  local("/home/pi/damvexkern.sh", "laufend");
  local("/var/www/html/index.php", "alt");
  server.files["damvexkern.12.7.sh"] = {elf};
  server.files["index.php_"] = {"neu"};
  programm_update_pass(state);

  // The new program is put beside the running one under a suffix, and the running file keeps its
  // content until the restart.
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh.~update"), elf);
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "laufend");
  EXPECT_TRUE(programm_update_flag.load());
  const std::string line =
      "neue Programmversion von damvexkern.sh fuer Raspberry Pi Zero 2 W Rev 1.0 auf Debian vDebian GNU/Linux 12 "
      "(bookworm) online geladen - bitte System neu starten";
  // The message has to reach both the update log and the boot log, so both are checked for the
  // same line.
  EXPECT_TRUE(in_updatelog(line)) << updatelog();
  EXPECT_NE(bootlog().find(line), std::string::npos);
  EXPECT_EQ(root.read("/var/www/html/index.php"), "alt");  // left for the pass after the restart
  // The variant chain is tried in order; the plain name is never asked for once one answered.
  EXPECT_EQ(requested("HEAD"), (std::vector<std::string>{"damvexkern.12.7.sh", "damvexkern.12.7.sh"}));
  // The page footer gains a link that restarts the system for the update. The ampersand is
  // expected in its HTML-escaped form.
  const std::string footer = copyright_html().get();
  EXPECT_NE(footer.find("action=system_reboot&amp;direct=software_update"), std::string::npos);
  // A further pass with the update already staged must not add the link to the footer a second
  // time.
  programm_update_pass(state);
  const std::string after = copyright_html().get();
  EXPECT_EQ(after, footer);  // once
}

// The running program is a bare 32-bit ARM header here, while the download is a shell script.
TEST_F(UpdatePass, ProgramFileForAnotherBoardIsDiscarded) {
  std::string elf(52, '\0');
  elf.replace(0, 4, "\x7f" "ELF");
  elf[4] = 1;
  elf[5] = 1;
  elf[16] = 3;
  elf[18] = 40;
  root.write("/proc/self/exe", elf);
  local("/home/pi/damvexkern.sh", "laufend");
  // No sidecar is given, so the server supplies the matching one. The checksum therefore passes,
  // and it is the ELF check that has to reject the file.
  server.files["damvexkern.sh"] = {"#!/bin/sh\nrm -rf /\n"};
  programm_update_pass(state);
  EXPECT_FALSE(root.exists("/home/pi/damvexkern.sh.~update"));
  EXPECT_FALSE(programm_update_flag.load());
  EXPECT_TRUE(in_updatelog("Update von damvexkern.sh verworfen: Programmdatei-Pruefung fehlgeschlagen: keine ELF-Datei"))
      << updatelog();
}

// Mixes rows that must act with rows that must be refused in one file. Names with a path part are
// refused for both actions, and a type without a known directory is ignored.
TEST_F(UpdatePass, InstructionsCreateAndDeleteOnlyInsideTheirDirectory) {
  std::string csv = "online,lokal,aktion\n"
                    "neu.php,,new\n"
                    "../boese.php,,new\n"
                    "/etc/x,,new\n"
                    "a/b.php,,new\n"
                    ",../../etc/passwd.php,delete\n"
                    ",alt*.png,delete\n"
                    "x.exe,,new\n"
                    ",x.exe,delete\n";
  // This is where ../../etc/passwd.php would lead from a directory two levels down, so its
  // survival shows that the path was not followed.
  root.write("/etc/passwd.php", "bleibt");
  root.write("/var/www/html/images/alt1.png", "x");
  root.write("/var/www/html/images/alt2.png", "x");
  root.write("/var/www/html/images/bleibt.png", "x");
  server.files["update_anweisungen.csv"] = {csv};
  programm_update_pass(state);
  // A "new" row creates a placeholder naming its own path. The server has no neu.php_ in this
  // test, so the placeholder is still there after the file pass.
  EXPECT_EQ(root.read("/var/www/html/neu.php"), "Dummy fuer " + root.path("/var/www/html/neu.php"));
  EXPECT_TRUE(in_updatelog(root.path("/var/www/html/neu.php") + " angelegt"));
  for (const char* refused : {"../boese.php", "/etc/x", "a/b.php", "../../etc/passwd.php"}) {
    EXPECT_TRUE(in_updatelog(std::string("Unzulaessiger Dateiname in update_anweisungen.csv: '") + refused + "'")) << refused;
  }
  EXPECT_FALSE(root.exists("/var/www/boese.php"));
  EXPECT_EQ(root.read("/etc/passwd.php"), "bleibt");
  // The pattern alt*.png is accepted for deletion and takes both matching images, while bleibt.png
  // does not match and stays.
  EXPECT_FALSE(root.exists("/var/www/html/images/alt1.png"));
  EXPECT_FALSE(root.exists("/var/www/html/images/alt2.png"));
  EXPECT_TRUE(root.exists("/var/www/html/images/bleibt.png"));
  EXPECT_TRUE(in_updatelog("Unbekannter Dateityp fuer new-Aktion: 'x.exe' - Eintrag wird ignoriert"));
  EXPECT_TRUE(in_updatelog("Kein lokales Verzeichnis fuer Dateityp '.exe' gefunden, 'x.exe' wird nicht geloescht"));
}

// An instruction file that passes its checksum must still not take the program away.
TEST_F(UpdatePass, DeleteRowsNeverReachTheProgramItsStagedFilesOrFragmentsAndTheRestGoesOn) {
  // The program is named directly, through * and through ?, and general patterns follow. Between
  // them stand two plain names, helfer.sh and alt.php, whose rows are valid and must still be
  // carried out.
  server.files["update_anweisungen.csv"] = {"online,lokal,aktion\n"
                                            ",damvexkern.sh,delete\n"
                                            ",*.sh,delete\n"
                                            ",damvex?ern.sh,delete\n"
                                            ",helfer.sh,delete\n"
                                            ",alt.php,delete\n"
                                            ",*.php,delete\n"
                                            ",*,delete\n"};
  // Four of these files stand for what must survive or go by pattern and by name: anderes.sh and
  // index.php are reachable only through wildcards, helfer.sh and alt.php also by their own rows.
  local("/home/pi/damvexkern.sh", "laufend");
  local("/home/pi/helfer.sh", "weg");
  local("/home/pi/anderes.sh", "bleibt");
  local("/var/www/html/alt.php", "weg");
  local("/var/www/html/index.php", "bleibt");
  programm_update_pass(state);
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "laufend");
  EXPECT_EQ(root.read("/home/pi/anderes.sh"), "bleibt");
  EXPECT_EQ(root.read("/var/www/html/index.php"), "bleibt");
  // The bare "*" row is not in this list of log lines. That it did no harm is seen from the files
  // that survived above.
  for (const char* refused : {"damvexkern.sh", "*.sh", "damvex?ern.sh", "*.php"}) {
    EXPECT_TRUE(in_updatelog(std::string("Unzulaessiger Dateiname in update_anweisungen.csv: '") + refused +
                             "' - Eintrag wird ignoriert"))
        << refused;
  }
  EXPECT_FALSE(root.exists("/home/pi/helfer.sh")) << "the rows after a refused one are carried out";
  EXPECT_FALSE(root.exists("/var/www/html/alt.php"));
}

// Instruction rows are carried out before files are compared, so the placeholder made by the "new"
// row is already a local file when the comparison starts. One pass is enough to bring in the real
// content.
TEST_F(UpdatePass, PlaceholderOfANewFileIsReplacedInTheSamePass) {
  server.files["update_anweisungen.csv"] = {"online,lokal,aktion\nneu.js,,new\n"};
  server.files["neu.js"] = {"var neu;"};
  programm_update_pass(state);
  EXPECT_EQ(root.read("/var/www/html/js/neu.js"), "var neu;");
}

// Of 150 rows, f1 to f99 are carried out and f100 to f150 are not. The boundary is checked from
// both sides.
TEST_F(UpdatePass, MoreThanHundredRowsWarnOnceAndActOnTheFirst99) {
  std::string csv = "online,lokal,aktion\n";
  for (int i = 1; i <= 150; ++i) {
    csv += "f" + std::to_string(i) + ".svg,,new\n";
  }
  server.files["update_anweisungen.csv"] = {csv};
  programm_update_pass(state);
  const std::string warning = "Warnung: update_anweisungen.csv enthält mehr als 100 Aktionen - Rest wird ignoriert";
  const std::string log = updatelog();
  EXPECT_NE(log.find(clear_sonderzeichen(warning)), std::string::npos);
  // The first and the last occurrence are at the same position only if the warning was written
  // once, not for each surplus row.
  EXPECT_EQ(log.find(clear_sonderzeichen(warning)), log.rfind(clear_sonderzeichen(warning)));
  EXPECT_TRUE(root.exists("/var/www/html/images/f99.svg"));
  EXPECT_FALSE(root.exists("/var/www/html/images/f100.svg"));
  // The 99 placeholders are the local files to compare, and each costs one HEAD request, although
  // the server answers 404 for them.
  EXPECT_EQ(requested("HEAD").size(), 99U);  // the file pass follows in the same pass
}

// The scheme is judged before anything is sent, so the address in installation.json alone leads to
// the refusal. Rewriting the file here replaces the https address the constructor stored.
TEST_F(UpdatePass, PlainHttpBaseIsRefusedWithoutARequest) {
  root.write("/etc/damvex/installation.json", R"({"update_url_damvexkern": "http://download.test/download/"})");
  programm_update_pass(state);
  EXPECT_TRUE(in_updatelog("Updateanweisungen von download.test nicht vertrauenswuerdig: keine HTTPS-Adresse"));
  EXPECT_TRUE(root.http().requests().empty());
}

// Without a network the pass ends before its first request. A forced check still gets an answer in
// the log, and its flag is cleared so that it does not count again.
TEST_F(UpdatePass, NoNetworkMakesNoRequestAndAForcedCheckSaysSo) {
  wlan_down = true;
  damvex_force_update = true;
  programm_update_pass(state);
  EXPECT_TRUE(root.http().requests().empty());
  EXPECT_TRUE(in_updatelog("keine Aktualisierungen gefunden"));
  EXPECT_FALSE(damvex_force_update.load());
}

// Ed25519 keys made per run with openssl.
class SignedUpdatePass : public UpdatePass {
 protected:
  // Creates a private key for sign() and the matching public key for install_key(). Neither is put
  // into the installation file yet, so passes run without signatures until install_key() is
  // called.
  SignedUpdatePass() {
    dir = root.path("/tmp/keys");
    std::filesystem::create_directories(dir);
    testing::run_program({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", dir + "/key.pem"});
    testing::run_program({"/usr/bin/openssl", "pkey", "-in", dir + "/key.pem", "-pubout", "-out", dir + "/pub.pem"});
  }
  // Returns the content of a .sig file: the signature in base64 on one line, with a newline at the
  // end. -rawin passes the bytes themselves and not a digest, as Ed25519 signs the whole message.
  // Each call overwrites the same data and sig files.
  std::string sign(const std::string& bytes) {
    root.write("/tmp/keys/data", bytes);
    testing::run_program({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", dir + "/key.pem", "-in",
                          dir + "/data", "-out", dir + "/sig"});
    const testing::ProgramOutput b64 = testing::capture_program({"/usr/bin/openssl", "base64", "-A", "-in", dir + "/sig"});
    return b64.out + "\n";
  }
  // Replaces installation.json as a whole, so the download address has to be written again along
  // with the key. Building it through the JSON library escapes the line breaks of the PEM text.
  void install_key() {
    nlohmann::json doc = {{"update_url_damvexkern", base}, {"update_signing_key", root.read("/tmp/keys/pub.pem")}};
    root.write("/etc/damvex/installation.json", doc.dump());
  }
  std::string dir;
};

// A device that has no signing key must accept a file on its checksum alone and must not even ask
// for the .sig.
TEST_F(SignedUpdatePass, WithoutAKeyNoSignatureIsAskedFor) {
  local("/var/www/html/index.php", "alt");
  server.files["index.php_"] = {"neu"};
  programm_update_pass(state);
  EXPECT_EQ(root.read("/var/www/html/index.php"), "neu");
  for (const auto& r : root.http().requests()) {
    EXPECT_FALSE(r.url.ends_with(".sig")) << r.url;
  }
}

TEST_F(SignedUpdatePass, WithAKeyEveryDownloadNeedsItsSignature) {
  install_key();
  // The instruction file needs its own signature, or the pass would end before it looked at the
  // three web files.
  server.signatures["update_anweisungen.csv"] = sign(server.files["update_anweisungen.csv"].body);
  local("/var/www/html/gut.php", "alt");
  local("/var/www/html/falsch.php", "alt");
  local("/var/www/html/ohne.php", "alt");
  server.files["gut.php_"] = {"gut"};
  server.files["falsch.php_"] = {"falsch"};
  server.files["ohne.php_"] = {"ohne"};
  server.signatures["gut.php_"] = sign("gut");
  // A genuine signature by the right key, but over other bytes, so it can be read and still does
  // not fit the download.
  server.signatures["falsch.php_"] = sign("andere Bytes");
  programm_update_pass(state);
  EXPECT_EQ(root.read("/var/www/html/gut.php"), "gut") << updatelog();
  EXPECT_EQ(root.read("/var/www/html/falsch.php"), "alt");
  EXPECT_EQ(root.read("/var/www/html/ohne.php"), "alt");
  EXPECT_TRUE(in_updatelog("Update von falsch.php verworfen: Signatur stimmt nicht"));
  EXPECT_TRUE(in_updatelog("Update von ohne.php verworfen: Signaturdatei fehlt (HTTP 404)"));

  // An unsigned instruction file is not trusted, and no file is examined.
  server.signatures.erase("update_anweisungen.csv");
  // The HEAD count from the first pass is kept, because the request list goes on growing. An
  // unchanged count shows that the second pass examined no file.
  const std::size_t heads = requested("HEAD").size();
  programm_update_pass(state);
  EXPECT_TRUE(in_updatelog("Updateanweisungen von download.test nicht vertrauenswuerdig: Signaturdatei fehlt (HTTP 404)"));
  EXPECT_EQ(requested("HEAD").size(), heads);
}

// A slow server (5 s of virtual time per request) and 300 web files: the heartbeat stays young
// over the pass and the six hours' wait after it, where one kick per pass would let it age past
// the watchdog's 22000 s.
TEST_F(UpdatePass, HeartbeatStaysYoungOverALongPassAndTheWait) {
  // The local images are as new as the served ones, so each needs a HEAD and no download. 300
  // requests of 5 s already make 1500 s, and those for the instruction file come on top.
  for (int i = 0; i < 300; ++i) {
    local("/var/www/html/images/bild" + std::to_string(i) + ".png", "x", newer);
    server.files["bild" + std::to_string(i) + ".png"] = {"x"};
  }
  server.cost_s = 5.0;
  double oldest = 0.0;
  root.http().on(base, [&](const FakeHttpClient::Request& r) {
    // Measured as each request begins, before its 5 s pass, so `oldest` ends up as the longest age
    // of the heartbeat seen at any request.
    oldest = std::max(oldest, root.clock().monotonic() - heartbeat_snapshot()["programm_update_thread"].ts);
    platform().clock.sleep(5.0);
    return server.answer(r);
  });
  const double start = root.clock().monotonic();
  // Gives the heartbeat a real timestamp before the first request. Without an entry the snapshot
  // lookup would yield a default one, and the measured age would mean nothing.
  heartbeat_kick("programm_update_thread");
  programm_update_pass(state);
  EXPECT_GT(root.clock().monotonic() - start, 1500.0);
  // Kicks made during the pass are set aside here, so that the count below covers the wait alone.
  // Six hours in steps of 3 s are 21600 / 3 = 7200 kicks.
  const long kicks_before_wait = heartbeat_snapshot()["programm_update_thread"].cnt;
  const double wait_start = root.clock().monotonic();
  wait_for_next_update_pass();
  EXPECT_NEAR(root.clock().monotonic() - wait_start, updatecheck_internet_intervall_pruefung, 0.01);
  // A kick at every 3 s step.
  EXPECT_GE(heartbeat_snapshot()["programm_update_thread"].cnt - kicks_before_wait, 7200);
  EXPECT_LT(oldest, 60.0);
  // After the wait the last kick may be at most one 3 s step old, with a small margin for
  // rounding.
  EXPECT_LT(root.clock().monotonic() - heartbeat_snapshot()["programm_update_thread"].ts, 3.01);
}

// Runs the update thread itself in virtual time, where the tests above call single passes. The
// fake process has the program's path as its command line, but no file is created there, so the
// watched file is missing at first.
class UpdateThread : public testing::EventTimeTest {
 protected:
  UpdateThread() {
    testing::make_self(root, 4242);
    testing::write_fake_process(root, {.pid = 4242, .ppid = 1, .argv = {"/home/pi/damvexkern.sh"}});
    testing::write_uptime(root, 500.0);
  }
  std::string updatelog() const { return root.exists("/var/www/html/update.log") ? root.read("/var/www/html/update.log") : ""; }
  bool in_updatelog(std::string_view text) const { return updatelog().find(clear_sonderzeichen(text)) != std::string::npos; }
};

TEST_F(UpdateThread, ForcedCheckStartsWithinThreeSecondsAndAReplacedProgramIsSeen) {
  // With the network down the thread makes its rounds without a download server, and the "keine
  // Aktualisierungen gefunden" line marks a forced check.
  wlan_down = true;
  start_thread("programm_update_thread", programm_update_thread);
  sleep(100.0);
  EXPECT_TRUE(programm_update_thread_running.load());
  EXPECT_TRUE(in_updatelog("[update-thread] WARN: Watchfile nicht gefunden: " + root.path("/home/pi/damvexkern.sh")))
      << updatelog();
  // An ordinary pass without a network stays silent about updates, so the line seen after the flag
  // is set must come from the forced check.
  EXPECT_FALSE(in_updatelog("keine Aktualisierungen gefunden"));

  damvex_force_update = true;
  // The waiting thread looks at the flag once per step, so one step and a small margin must be
  // enough for the check to have run.
  sleep(update_wait_step_s + 0.01);
  EXPECT_TRUE(in_updatelog("keine Aktualisierungen gefunden"));
  EXPECT_FALSE(damvex_force_update.load());

  // The watched program file appears: it was replaced by hand.
  root.write("/home/pi/damvexkern.sh", "von Hand");
  damvex_force_update = true;
  sleep(update_wait_step_s + 0.01);
  EXPECT_TRUE(in_updatelog("Neue Programmversion manuell geladen - bitte System neu starten")) << updatelog();
  EXPECT_TRUE(programm_update_flag.load());
  // Once a replaced program has been noticed, the thread stops searching and only waits for the
  // restart, which it says in the log.
  sleep(10.0);
  EXPECT_TRUE(in_updatelog("Updatesuche gestoppt - warte auf Systemaktualisierung durch Neustart"));

  // The flag tells the thread that the program is ending, and the event wakes or stops its
  // waiting. It must have left its loop and cleared its running mark within one step.
  ausfuehrung_hauptprogramm = false;
  programm_update_stop_event.set();
  sleep(update_wait_step_s + 0.01);
  EXPECT_FALSE(programm_update_thread_running.load());
}

}  // namespace
}  // namespace damvex
