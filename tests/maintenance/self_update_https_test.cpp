// Update passes over the real HTTP client against a local HTTPS server serving a directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/files/digests.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/self_update.hpp"
#include "platform/linux/linux_http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/smtp_test_server.hpp"

namespace damvex {
namespace {

namespace fs = std::filesystem;

// 2026-03-02 12:00:00 UTC.
constexpr time_t newer_mtime = 1772452800;
// Exactly one day before newer_mtime, so a local file with this stamp counts as outdated against a
// served file and the pass has a reason to fetch it.
constexpr time_t older_mtime = newer_mtime - 86400;

// Sets access and modification time alike, with zero nanoseconds so whole-second comparisons are
// exact. The function returns void because ASSERT needs that, and a failed ASSERT leaves only this
// helper, not the test that called it.
void set_mtime(const std::string& path, time_t t) {
  const timespec ts{t, 0};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The constructor prepares the served directory, a test adds its files, start() brings the server
// up, and only then can programm_update_pass(state) run. `base` stays empty and `state` unfilled
// until start() has been called.
class UpdateOverHttps : public testing::LifecycleTest {
 protected:
  // The certificates are made once for the suite and shared by its tests. They must exist before
  // the first fixture is built, since the constructor reads their ca_file.
  static void SetUpTestSuite() { certificates = new testing::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }

  // The instruction file holds only its header row, so by default a pass finds valid instructions
  // with no actions. A test that wants them missing has to remove the file again.
  UpdateOverHttps() : served(root.path("/tmp/served")), client(certificates->ca_file) {
    fs::create_directories(served + "/download");
    serve("update_anweisungen.csv", "online,lokal,aktion\n");
    root.fake().use_http_client(&client);
  }
  // The fake holds a plain pointer to `client`. The destructor body runs before the members are
  // destroyed, so the pointer is withdrawn while the client still exists.
  ~UpdateOverHttps() override { root.fake().use_http_client(nullptr); }

  // With `rogue` the server presents the other certificate and key, while the client keeps the
  // same ca_file. The server has to be running first, because its URL goes into `base` and from
  // there into installation.json.
  void start(bool rogue = false) {
    server = std::make_unique<testing::HttpTestServer>(served, rogue ? certificates->rogue_cert : certificates->server_cert,
                                                       rogue ? certificates->rogue_key : certificates->server_key);
    base = server->url() + "/download/";
    root.write("/etc/damvex/installation.json", "{\"update_url_damvexkern\": \"" + base + "\"}");
    // No test here creates this file, so a program replaced by hand is never noticed in these
    // passes.
    state.watch_path = root.path("/home/pi/nicht-da.sh");
    state.name_chain = {"damvexkern.sh"};
    state.zone = "Europe/Berlin";
    state.http = platform().http.open_session();
  }

  // A served file with its sidecar, both as new as `newer_mtime`.
  void serve(const std::string& name, const std::string& body, const std::string& sidecar_name = "") {
    const std::string path = served + "/download/" + name;
    // Each stream is a temporary that closes at the end of its statement. The body is therefore
    // fully written before set_mtime runs; a later write would stamp the file with the current
    // time.
    std::ofstream(path, std::ios::binary) << body;
    std::ofstream(path + ".sha256") << sha256_hex(body) << "  " << (sidecar_name.empty() ? name : sidecar_name) << "\n";
    set_mtime(path, newer_mtime);
  }
  // A switch is an extra file beside the served one: marker("kurz.php_", "badlength") creates
  // kurz.php_.__badlength. For "redirect" the content is the target URL.
  void marker(const std::string& name, const std::string& switch_name, const std::string& content = "") {
    std::ofstream(served + "/download/" + name + ".__" + switch_name) << content;
  }
  void local(const std::string& device_path, const std::string& content) {
    root.write(device_path, content);
    set_mtime(root.path(device_path), older_mtime);
  }

  // A log that does not exist yet reads as empty, so a check fails with a plain mismatch and does
  // not try to read a missing file.
  std::string updatelog() const { return root.exists("/var/www/html/update.log") ? root.read("/var/www/html/update.log") : ""; }
  // The expected text passes through clear_sonderzeichen before the search, while the log is
  // searched as it was written.
  bool in_updatelog(std::string_view text) const { return updatelog().find(clear_sonderzeichen(text)) != std::string::npos; }

  static testing::TestCertificates* certificates;
  std::string served;
  LinuxHttpClient client;
  std::unique_ptr<testing::HttpTestServer> server;
  std::string base;
  UpdateThreadState state;
};
testing::TestCertificates* UpdateOverHttps::certificates = nullptr;

// One pass meets four outdated files: one plain replacement, one answer with a wrong length, one
// with a wrong digest and one compressed. A failure in one must not keep the others from being
// updated.
TEST_F(UpdateOverHttps, ReplacesNewerFilesAndDiscardsWhatFailsItsChecks) {
  local("/var/www/html/index.php", "alt");
  local("/var/www/html/kurz.php", "kurz alt");
  local("/var/www/html/falsch.php", "falsch alt");
  local("/var/www/html/js/gepackt.js", "gepackt alt");
  serve("index.php_", "<?php neu ?>");
  serve("kurz.php_", "kurz neu");
  marker("kurz.php_", "badlength");
  serve("falsch.php_", "falsch neu");
  // Overwrites the sidecar serve() has just written. The digest is well formed and names the right
  // file, but belongs to other content.
  std::ofstream(served + "/download/falsch.php_.sha256") << sha256_hex("etwas anderes") << "  falsch.php_\n";
  // 2000 equal bytes compress to a small fraction of their size, so the length sent and the length
  // decoded differ clearly.
  serve("gepackt.js", std::string(2000, 'g'));
  marker("gepackt.js", "gzip");
  start();
  programm_update_pass(state);

  EXPECT_TRUE(in_updatelog("127.0.0.1 ist erreichbar, HTML-Status Code 200")) << updatelog();
  EXPECT_EQ(root.read("/var/www/html/index.php"), "<?php neu ?>");
  struct stat st {};
  ASSERT_EQ(::stat(root.path("/var/www/html/index.php").c_str(), &st), 0);
  // The installed file carries the server's time, not the time of the download. The second pass
  // below relies on this to see that nothing is newer.
  EXPECT_EQ(st.st_mtim.tv_sec, newer_mtime);
  EXPECT_EQ(root.read("/var/www/html/kurz.php"), "kurz alt");
  EXPECT_TRUE(in_updatelog("Download von " + base + "kurz.php_ nicht erfolgreich (Verbindungsfehler: "));
  EXPECT_EQ(root.read("/var/www/html/falsch.php"), "falsch alt");
  EXPECT_TRUE(in_updatelog("Update von falsch.php verworfen: SHA-256 stimmt nicht"));
  // A gzip answer is decoded and judged by its digest alone.
  EXPECT_EQ(root.read("/var/www/html/js/gepackt.js"), std::string(2000, 'g'));

  // Now as new as the server's, the replaced files are not fetched again; the discarded ones are.
  const std::string before = updatelog();
  programm_update_pass(state);
  // Cuts off what the first pass logged, because its "online vor" lines would otherwise satisfy or
  // spoil the checks that follow.
  const std::string next_pass = updatelog().substr(before.size());
  EXPECT_EQ(next_pass.find("von index.php online vor"), std::string::npos) << next_pass;
  EXPECT_EQ(next_pass.find("von gepackt.js online vor"), std::string::npos);
  EXPECT_NE(next_pass.find("von kurz.php online vor"), std::string::npos);
}

// The server answers, so it counts as reachable, but status 404 gives no instructions. The newer
// index.php_ is then left unfetched.
TEST_F(UpdateOverHttps, MissingInstructionFileLeavesEveryFileAlone) {
  fs::remove(served + "/download/update_anweisungen.csv");
  local("/var/www/html/index.php", "alt");
  serve("index.php_", "neu");
  start();
  programm_update_pass(state);
  EXPECT_TRUE(in_updatelog("127.0.0.1 ist erreichbar, HTML-Status Code 404")) << updatelog();
  EXPECT_EQ(root.read("/var/www/html/index.php"), "alt");
}

TEST_F(UpdateOverHttps, RedirectsOnlyToHttps) {
  local("/var/www/html/weiter.php", "alt");
  local("/var/www/html/klar.php", "alt");
  serve("weiter.php_", "weiter neu");
  serve("ziel.php_", "weiter neu");
  serve("klar.php_", "klar neu");
  // Called before the markers are written, because the redirect targets need `base` and the port
  // of the running server.
  start();
  // weiter.php_ points at another https name on the same server; klar.php_ at plain http.
  fs::remove(served + "/download/weiter.php_");
  std::ofstream(served + "/download/weiter.php_") << "platzhalter";
  marker("weiter.php_", "redirect", base + "ziel.php_");
  // The digest belongs to the body of ziel.php_, not to the placeholder. If the redirect were not
  // followed, the placeholder would fail the check and the target would stay "alt".
  std::ofstream(served + "/download/weiter.php_.sha256") << sha256_hex("weiter neu") << "  weiter.php_\n";
  marker("klar.php_", "redirect", "http://127.0.0.1:" + std::to_string(server->port()) + "/download/klar.php_");
  programm_update_pass(state);
  // A HEAD that follows the redirect sees the target's Last-Modified.
  EXPECT_EQ(root.read("/var/www/html/weiter.php"), "weiter neu") << updatelog();
  EXPECT_EQ(root.read("/var/www/html/klar.php"), "alt");
}

// The instruction file is the first thing fetched, so a failed certificate check ends the pass
// there. The log must not call the server reachable, and the newer index.php_ is not installed.
TEST_F(UpdateOverHttps, UntrustedCertificateExaminesNothing) {
  local("/var/www/html/index.php", "alt");
  serve("index.php_", "neu");
  start(true);
  programm_update_pass(state);
  EXPECT_TRUE(in_updatelog("Updateanweisungen von 127.0.0.1 nicht vertrauenswuerdig: ")) << updatelog();
  EXPECT_FALSE(in_updatelog("ist erreichbar"));
  EXPECT_EQ(root.read("/var/www/html/index.php"), "alt");
}

}  // namespace
}  // namespace damvex
