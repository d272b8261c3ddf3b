#include "platform/filesystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fake/fake_filesystem.hpp"
#include "platform/linux/linux_filesystem.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

// The fake syncs nothing, but a directory that the device could not open fails in it alike, so
// that a test or the simulator sees the same failure as the device. The same table runs over both.
class SyncTest : public testing::RootTest, public ::testing::WithParamInterface<bool> {
 protected:
  LinuxFileSystem linux_fs;
  FileSystem& fs = GetParam() ? static_cast<FileSystem&>(linux_fs) : root.fs();
};

TEST_P(SyncTest, ADirectorySyncFailsWhereTheDirectoryCannotBeOpened) {
  root.write("/var/www/html/x.dat", "x");
  struct Case {
    const char* device_path;
    int err;
  };
  const std::vector<Case> cases = {
      {"/var/www/html", 0},
      {"/var/www/html/missing", ENOENT},
      {"/var/www/html/x.dat", ENOTDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs.sync_directory(root.path(c.device_path)), c.err) << c.device_path;
  }
}

TEST_P(SyncTest, AnOpenFileSyncs) {
  root.write("/var/www/html/x.dat", "x");
  const UniqueFd fd(::open(root.path("/var/www/html/x.dat").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(fs.sync_file(fd.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(FakeAndLinux, SyncTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Linux" : "Fake"; });

TEST(LinuxFileSystem, ASyncOfNoDescriptorIsItsErrno) { EXPECT_EQ(LinuxFileSystem().sync_file(-1), EBADF); }

}  // namespace
}  // namespace damvex
