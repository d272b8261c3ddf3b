/*
 * Checks that a snapshot from settings() stays as it was taken and that changes made by two
 * threads at once are not lost.
 */
#include "foundation/settings/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace damvex {
namespace {

TEST(Settings, SnapshotsDoNotChangeUnderTheReader) {
  auto before = settings();
  change_settings([](Settings& s) { s.maximale_luftfeuchtigkeit = 60; });
  EXPECT_EQ(before->maximale_luftfeuchtigkeit, 55);
  EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, 60);
}

TEST(Settings, ChangesFromTwoThreadsBothLand) {
  std::jthread a([] {
    for (int i = 0; i < 500; ++i) change_settings([](Settings& s) { ++s.email_smtp_port; });
  });
  std::jthread b([] {
    for (int i = 0; i < 500; ++i) change_settings([](Settings& s) { ++s.backup_protocol_port; });
  });
  a.join();
  b.join();
  // Each thread adds 500, so 25 becomes 525 and 22 becomes 522; a lost update would end lower.
  EXPECT_EQ(settings()->email_smtp_port, 525);
  EXPECT_EQ(settings()->backup_protocol_port, 522);
}

}  // namespace
}  // namespace damvex
