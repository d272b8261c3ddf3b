/*
 * Runs create_damvex_browser in a temporary root and compares the whole PHP page it writes with
 * the expected text, then checks that the marker file the page writes is the one
 * dateiname_browser_online names.
 */
#include "foundation/device/browser_presence.hpp"

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace damvex {
namespace {

class BrowserPresenceTest : public testing::RootTest {};

TEST_F(BrowserPresenceTest, ThePageWritesTheClientsAddressIntoTheMarkerBesideIt) {
  // Old content shows that the page is replaced, not kept or appended to.
  root.write("/var/www/html/damvex_browser.php", "alt");
  create_damvex_browser();
  EXPECT_EQ(root.read("/var/www/html/damvex_browser.php"),
            "<!DOCTYPE html>\n"
            "<html lang=\"de\" xml:lang=\"de\">\n"
            "<?php\n"
            "$datei = fopen(__DIR__ . '/browser.dat', 'w');\n"
            "fwrite($datei, \"The user's IP address is - \" . $_SERVER['REMOTE_ADDR']);\n"
            "fclose($datei);\n"
            "echo 'Datei erzeugt.';\n"
            "?>\n"
            "</html>\n");
  EXPECT_EQ(dateiname_browser_online(), root.path("/var/www/html/browser.dat"));
  EXPECT_FALSE(browser_online_erkannt);
}

}  // namespace
}  // namespace damvex
