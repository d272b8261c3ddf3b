/*
 * Changes a real folder below a temporary root and checks what the next take() hands over. Each
 * take() covers what came since the one before: names, or look_fully when there were too many, or
 * lost when the folder is gone.
 */
#include "platform/linux/linux_folder_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;

namespace fs = std::filesystem;

class LinuxFolderWatchTest : public RootTest {
 protected:
  std::string folder() const { return root.path("/var/www/html"); }
  void touch(const std::string& name) const { std::ofstream(folder() + "/" + name) << "x"; }
  LinuxFolderWatches watches;
};

TEST_F(LinuxFolderWatchTest, EachChangedNameOnceInTheOrderFirstSeen) {
  touch("before");
  const auto watch = watches.watch(folder());
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->take().names.empty());
  touch("b");
  touch("a");
  // A rename counts for both names; b is already listed, so only c is added.
  fs::rename(folder() + "/b", folder() + "/c");
  fs::remove(folder() + "/before");
  fs::create_directory(folder() + "/d");
  const FolderChanges changes = watch->take();
  EXPECT_THAT(changes.names, ElementsAre("b", "a", "c", "before", "d"));
  EXPECT_FALSE(changes.look_fully);
  EXPECT_FALSE(changes.lost);
  EXPECT_TRUE(watch->take().names.empty());
}

TEST_F(LinuxFolderWatchTest, MoreNamesThanItKeepsAskForAFullLook) {
  const auto watch = watches.watch(folder());
  ASSERT_TRUE(watch);
  // The <= makes one file more than the limit, the smallest number that overflows it.
  for (std::size_t i = 0; i <= max_folder_change_names; ++i) {
    touch("f" + std::to_string(i));
  }
  const FolderChanges changes = watch->take();
  EXPECT_TRUE(changes.look_fully);
  EXPECT_TRUE(changes.names.empty());
  // The rest of the queue was read or dropped with it; what comes next is named again.
  touch("later");
  FolderChanges next = watch->take();
  // Leftovers of the overflow may ask for a full look again, so this takes until names come back.
  while (next.look_fully) {
    next = watch->take();
  }
  EXPECT_THAT(next.names, ::testing::Contains("later"));
}

TEST_F(LinuxFolderWatchTest, AFolderThatGoesAwayLosesItsWatchAndNoFolderHasNone) {
  const auto watch = watches.watch(folder());
  ASSERT_TRUE(watch);
  fs::remove_all(folder());
  EXPECT_TRUE(watch->take().lost);
  // A missing folder and a plain file both give a null watch, not an exception.
  EXPECT_EQ(watches.watch(folder()), nullptr);
  root.write("/var/www/not-a-folder", "x");
  EXPECT_EQ(watches.watch(root.path("/var/www/not-a-folder")), nullptr);
}

}  // namespace
}  // namespace damvex::testing
