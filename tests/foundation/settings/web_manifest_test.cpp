/*
 * Checks that create_manifest_json writes manifest.json and service-worker.js as a pair tied
 * together by one version stamp. The title is its argument, the page link comes from self_html in
 * the shared settings and the stamp from the test root's clock; both icon files have to exist. Bad
 * input stops the call before anything is written, whereas a failure on the second file leaves the
 * first in place. The outcome is read from the written files and from verbose.log.
 */
#include "foundation/settings/web_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings/settings.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"
#include "support/test_thread.hpp"

namespace damvex {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* manifest = "/var/www/html/manifest.json";
constexpr const char* worker = "/var/www/html/service-worker.js";

class WebManifestTest : public testing::RootTest {
 protected:
  // Provides what a successful call needs apart from the title, so that a test can spoil a single
  // input. The link is shared state and is therefore set anew before each test.
  void SetUp() override {
    root.write("/var/www/html/images/icon-192x192.png", "png");
    root.write("/var/www/html/images/icon-512x512.png", "png");
    change_settings([](Settings& s) { s.self_html = "http://keller.local/damvexkern.php"; });
    root.clock().set_local("2026-03-05 07:08:09");
  }

  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }
};

TEST_F(WebManifestTest, WritesTheManifestAndTheServiceWorkerWithOneVersionStamp) {
  // The literals are split after \xbc because a hex escape takes in every hex digit that follows,
  // and the c of che is one. The blanks around the title are trimmed, and the umlaut reaches the
  // JSON as plain UTF-8, not as an escape.
  ASSERT_TRUE(create_manifest_json("  K\xc3\xbc" "che  "));
  EXPECT_EQ(root.read(manifest),
            "{\n"
            "    \"id\": \"http://keller.local/damvexkern.php\",\n"
            "    \"name\": \"K\xc3\xbc" "che\",\n"
            "    \"short_name\": \"K\xc3\xbc" "che\",\n"
            "    \"start_url\": \"http://keller.local/damvexkern.php?v=20260305070809\",\n"
            "    \"scope\": \"/\",\n"
            "    \"display\": \"fullscreen\",\n"
            "    \"background_color\": \"#ffffff\",\n"
            "    \"theme_color\": \"#ffffff\",\n"
            "    \"icons\": [\n"
            "        {\n"
            "            \"src\": \"/images/icon-192x192.png\",\n"
            "            \"sizes\": \"192x192\",\n"
            "            \"type\": \"image/png\"\n"
            "        },\n"
            "        {\n"
            "            \"src\": \"/images/icon-512x512.png\",\n"
            "            \"sizes\": \"512x512\",\n"
            "            \"type\": \"image/png\"\n"
            "        }\n"
            "    ]\n"
            "}\n");
  EXPECT_EQ(root.read(worker),
            "// Version: 20260305070809\n"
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
            "\n");
  // The order is part of the check: the manifest changes owner first, then the service worker.
  EXPECT_EQ(root.owner_changes(), (std::vector<testing::TempRoot::OwnerChange>{{"www-data", root.path(manifest)},
                                                                               {"www-data", root.path(worker)}}));
  EXPECT_THAT(verbose(), HasSubstr("manifest.json und service-worker.js erfolgreich erzeugt. Version: 20260305070809"));
}

TEST_F(WebManifestTest, MissingInputsOrIconsWriteNothing) {
  struct Case {
    std::string title;
    std::string self_html;
    const char* missing_icon;
    std::string line;
  };
  // The row with the missing icon has to stay last: the file is removed and not put back, so later
  // rows would fail on it as well.
  const std::vector<Case> cases{
      {" \t ", "http://keller.local/damvexkern.php", nullptr, "Fehler: webtitel ist leer."},
      {"Keller", "", nullptr, "Fehler: self_html ist leer oder nicht gesetzt."},
      {"Keller", "http://keller.local/damvexkern.php", "/var/www/html/images/icon-512x512.png",
       "Fehler: Icon-Datei fehlt: " + root.path("/var/www/html/images/icon-512x512.png")},
  };
  // Old contents show that a refused call neither rewrites nor empties the two files.
  root.write(manifest, "alt");
  root.write(worker, "alt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    change_settings([&](Settings& s) { s.self_html = c.self_html; });
    if (c.missing_icon != nullptr) {
      std::filesystem::remove(root.path(c.missing_icon));
    }
    EXPECT_FALSE(create_manifest_json(c.title));
    // Each row expects a different message, so a line logged for an earlier row cannot satisfy it.
    EXPECT_THAT(verbose(), HasSubstr(c.line));
    EXPECT_EQ(root.read(manifest), "alt");
    EXPECT_EQ(root.read(worker), "alt");
  }
}

TEST_F(WebManifestTest, AFailedServiceWorkerKeepsTheWrittenManifest) {
  // The card no longer takes the service worker.
  root.fs().fail_opens_of(root.path(worker), EIO, 1);
  EXPECT_FALSE(create_manifest_json("Keller"));
  // The manifest is written before the service worker and is not taken back when the second write
  // fails.
  EXPECT_THAT(root.read(manifest), HasSubstr("\"name\": \"Keller\""));
  const std::string log = verbose();
  EXPECT_THAT(log, HasSubstr("Fehler beim Schreiben von " + root.path(worker) + ": "));
  EXPECT_THAT(log, HasSubstr("Fehler: service-worker.js konnte nicht geschrieben werden."));
  EXPECT_THAT(log, HasSubstr("Fehler: service-worker.js konnte nicht erzeugt werden."));
  EXPECT_THAT(log, Not(HasSubstr("erfolgreich erzeugt")));
}

TEST_F(WebManifestTest, TwoCallersAtOnceLeaveAConsistentPair) {
  // Time runs on meanwhile, so that the calls take different stamps.
  std::atomic<bool> done{false};
  testing::TestThread ticker([&] {
    while (!done) {
      root.clock().advance(1.0);
      std::this_thread::yield();
    }
  }, [&] { done = true; });
  std::jthread update([] {
    for (int i = 0; i < 20; ++i) {
      create_manifest_json("Update");
    }
  });
  for (int i = 0; i < 20; ++i) {
    create_manifest_json("Haupt");
  }
  update.join();
  // The ticker loop ends on done alone, so without this the join below would never return.
  done = true;
  ticker.join();
  const nlohmann::ordered_json written = parse_json(root.read(manifest));
  EXPECT_THAT(written.at("name").get<std::string>(), AnyOf("Update", "Haupt"));
  const std::string start_url = written.at("start_url").get<std::string>();
  const std::string stamp = start_url.substr(start_url.find("?v=") + 3);
  // Either caller may come last, but the worker must carry the stamp of the manifest; files from
  // two different calls could differ here. 12 is the length of the text before the stamp.
  EXPECT_EQ(root.read(worker).substr(0, 12 + stamp.size()), "// Version: " + stamp);
}

}  // namespace
}  // namespace damvex
