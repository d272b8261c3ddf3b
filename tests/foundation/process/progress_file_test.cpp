#include "foundation/process/progress_file.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"
#include "support/test_thread.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* progress_file = "/var/www/html/damvex_realtime_refresh_checkdevice.php";

class ProgressFileTest : public testing::RootTest {
 protected:
  std::vector<std::string> temporaries() const { return root.temporaries(); }

  // Waits in real time until the dot thread has written `text`.
  bool progress_becomes(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (root.exists(progress_file) && root.read(progress_file) == text) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(ProgressFileTest, ReplacesTheFileAsAWholeForTheWebServersGroup) {
  writefile_php_check("Pr\xc3\xbc" "fung l\xc3\xa4uft, bitte warten");
  writefile_php_check("setze PIN f\xc3\xbcr AA:BB");
  EXPECT_EQ(root.read(progress_file), "setze PIN f\xc3\xbcr AA:BB");

  struct stat st {};
  ASSERT_EQ(::stat(root.path(progress_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  // The group through the temporary's descriptor, never by its name, which the web server's user
  // could swap meanwhile.
  EXPECT_TRUE(root.runner().calls_of("chgrp").empty());
  const auto changes = root.owner_changes();
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].owner, ":www-data");
  EXPECT_THAT(changes[0].path,
              StartsWith(root.path("/var/www/html/.damvex_realtime_refresh_checkdevice.php.")));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ProgressFileTest, AFailedReplaceIsLoggedKeepsTheOldTextAndRemovesTheTemporary) {
  root.write(progress_file, "vorher");
  root.fs().fail_rename_to(root_path(progress_file), EIO);
  writefile_php_check("nachher");
  EXPECT_EQ(root.read(progress_file), "vorher");
  EXPECT_THAT(root.read("/var/www/html/verbose.log"), HasSubstr("os_replace_file fehlgeschlagen: "));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ProgressFileTest, ATemporaryThatCannotBeCreatedReachesTheCaller) {
  std::filesystem::remove_all(root.path("/var/www"));
  root.write("/var/www/html", "kein Ordner");
  EXPECT_THROW(writefile_php_check("x"), Error);
}

TEST_F(ProgressFileTest, DotsComeOncePerSecondAndStopAtOnceWithoutALastWrite) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  Event stop;
  testing::TestThread dots([&] { print_point_thread("Suche Steckdosen", stop); }, [&] { stop.set(); });

  ASSERT_TRUE(root.clock().await_sleepers(1));
  root.clock().advance(0.95);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(root.exists(progress_file));
  root.clock().advance(0.1);
  EXPECT_TRUE(progress_becomes("Suche Steckdosen."));
  root.clock().advance(1.0);
  EXPECT_TRUE(progress_becomes("Suche Steckdosen.."));

  const double stopped_at = platform().clock.monotonic();
  stop.set();
  dots.join();
  // It ended without any virtual time passing, and wrote nothing more.
  EXPECT_EQ(platform().clock.monotonic(), stopped_at);
  EXPECT_EQ(root.read(progress_file), "Suche Steckdosen..");

  writefile_php_check("Suche Steckdosen.. ok");
  EXPECT_EQ(root.read(progress_file), "Suche Steckdosen.. ok");
  EXPECT_TRUE(temporaries().empty());
}

// A dot that cannot be written (the web root replaced by a file, so that no temporary can be made)
// is told once, and the dots go on: once the folder is back, the next one is written with all the
// dots of the seconds before.
TEST_F(ProgressFileTest, ADotThatCannotBeWrittenIsToldOnceAndTheDotsGoOn) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  std::filesystem::remove_all(root.path("/var/www/html"));
  root.write("/var/www/html", "kein Ordner");
  Event stop;
  ::testing::internal::CaptureStdout();
  testing::TestThread dots([&] { print_point_thread("Suche Steckdosen", stop); }, [&] { stop.set(); });
  bool slept = root.clock().await_sleepers(1);
  for (int second = 1; second <= 3 && slept; ++second) {
    root.clock().advance(1.0);
    slept = root.clock().await_sleepers(1);
  }
  std::filesystem::remove(root.path("/var/www/html"));
  std::filesystem::create_directories(root.path("/var/www/html"));
  root.clock().advance(1.0);
  const bool written = progress_becomes("Suche Steckdosen....");
  stop.set();
  dots.join();
  const std::string journal = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(slept);
  EXPECT_TRUE(written);
  std::size_t told = 0;
  for (const std::string& line : split_lines(journal)) {
    told += line.find("[CRITICAL]") != std::string::npos &&
            line.find("damvex_realtime_refresh_checkdevice") != std::string::npos;
  }
  // One line for the dot (the boot log, in the same folder, tells its own failure once too).
  EXPECT_EQ(told, 1U) << journal;
}

}  // namespace
}  // namespace damvex
