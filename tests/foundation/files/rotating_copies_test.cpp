/*
 * Checks how a main file and its three numbered copies are named, which copy is written first and
 * in which order they are read back. Age is taken from the modification time, so the tests set it
 * by hand down to the nanosecond. Reading goes from the main file to the newest copy and on to
 * older ones, deleting damaged files until one is accepted.
 */
#include "foundation/files/rotating_copies.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/platform.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

class RotatingCopiesTest : public testing::RootTest {
 protected:
  RotatingCopies files{root_path("/var/www/html/damvex_verbrauch.dat")};

  // Writes copy `slot` with the modification time `seconds` (+ `nanos`).
  void copy_at(int slot, long seconds, long nanos = 0) {
    // copy() gives a full path, while root.write expects one below the temporary root, so the
    // root's own prefix is cut off.
    const std::string& path = files.copy(slot);
    root.write(path.substr(root.dir().size()), "x");
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

// Only the part after the last dot is replaced, so the dots of the date stay. Slots count from 1,
// and 0 is refused.
TEST_F(RotatingCopiesTest, CopiesAreNamedFromTheBaseNameWithoutItsExtension) {
  const RotatingCopies day(root_path("/var/www/html/messdaten_2025.01.31.csv"));
  EXPECT_EQ(day.copy(1), root_path("/var/www/html/messdaten_2025.01.31.001"));
  EXPECT_EQ(day.copy(3), root_path("/var/www/html/messdaten_2025.01.31.003"));
  EXPECT_EQ(files.copy(2), root_path("/var/www/html/damvex_verbrauch.002"));
  EXPECT_THROW(files.copy(0), std::out_of_range);
}

// A missing copy goes before an existing one, and the lowest slot wins a tie. With 1 and 3 present
// the answer is 2, although 3 is older than 1.
TEST_F(RotatingCopiesTest, FirstWriteGoesToTheOldestCopy) {
  struct Case {
    const char* name;
    std::map<int, std::pair<long, long>> present;  // slot -> (seconds, nanoseconds)
    int expected;
  };
  const Case cases[] = {
      {"all missing", {}, 1},
      {"1 and 3 present", {{1, {100, 0}}, {3, {50, 0}}}, 2},
      {"only 1 missing", {{2, {100, 0}}, {3, {200, 0}}}, 1},
      {"oldest is 3", {{1, {300, 0}}, {2, {200, 0}}, {3, {100, 0}}}, 3},
      {"nanoseconds decide", {{1, {100, 2}}, {2, {100, 1}}, {3, {100, 3}}}, 2},
      {"all equal", {{1, {100, 5}}, {2, {100, 5}}, {3, {100, 5}}}, 1},
      {"2 and 3 equal and oldest", {{1, {200, 0}}, {2, {100, 0}}, {3, {100, 0}}}, 2},
  };
  for (const Case& c : cases) {
    // Copies of the previous row would otherwise still count as present.
    for (int s = 1; s <= 3; ++s) {
      std::filesystem::remove(files.copy(s));
    }
    for (const auto& [slot, t] : c.present) {
      copy_at(slot, t.first, t.second);
    }
    // Slot 0 stands for no choice made yet; only then are the times compared.
    EXPECT_EQ(copy_slot_to_write(files, 0), c.expected) << c.name;
    // a slot once chosen stands, whatever the times say
    EXPECT_EQ(copy_slot_to_write(files, 3), 3) << c.name;
  }
}


// Missing copies go to the end, and equal times fall back to slot order.
TEST_F(RotatingCopiesTest, ReadersTryTheMainFileThenTheCopiesNewestFirst) {
  copy_at(1, 100);
  copy_at(3, 300);
  EXPECT_EQ(reader_order(files),
            (std::vector<std::string>{files.main_file(), files.copy(3), files.copy(1), files.copy(2)}));
  copy_at(2, 300);
  copy_at(1, 300);
  EXPECT_EQ(reader_order(files),
            (std::vector<std::string>{files.main_file(), files.copy(1), files.copy(2), files.copy(3)}));
}

// Positions count along the reading order and are not slot numbers: copy 2 is the newest and so
// has position 1.
TEST_F(RotatingCopiesTest, DamagedCandidatesAreDeletedUntilOneIsAccepted) {
  root.write("/var/www/html/damvex_verbrauch.dat", "bad");
  copy_at(1, 100);
  copy_at(2, 300);  // newest copy, damaged too
  root.write(files.copy(2).substr(root.dir().size()), "bad");
  std::vector<std::string> read, damaged, missing;
  const auto taken = read_newest_intact(
      files,
      [&](const std::string& path) {
        read.push_back(path);
        // The fake reader decides by content alone, so copy 1, holding "x", is the first one
        // accepted.
        return root.read(path.substr(root.dir().size())) == "bad" ? CandidateRead::damaged
                                                                   : CandidateRead::accepted;
      },
      [&](const std::string& path, int position) { damaged.push_back(std::to_string(position) + path); },
      [&](const std::string& path, int position) { missing.push_back(std::to_string(position) + path); });
  ASSERT_EQ(taken, files.copy(1));
  EXPECT_EQ(read, (std::vector<std::string>{files.main_file(), files.copy(2), files.copy(1)}));
  EXPECT_EQ(damaged, (std::vector<std::string>{"0" + files.main_file(), "1" + files.copy(2)}));
  EXPECT_TRUE(missing.empty());  // the search ended before the missing copy 3
  EXPECT_FALSE(std::filesystem::exists(files.main_file()));
  EXPECT_FALSE(std::filesystem::exists(files.copy(2)));
  EXPECT_TRUE(std::filesystem::exists(files.copy(1)));
}

// The order is main file, copy 2, copy 1, copy 3. Copy 2 at position 1 exists but is damaged,
// which leaves 0, 2 and 3 as missing. The callback for damaged files may be null, and the file is
// still deleted.
TEST_F(RotatingCopiesTest, NothingAcceptedReportsEveryMissingFile) {
  copy_at(2, 100);
  std::vector<int> missing;
  const auto taken = read_newest_intact(
      files, [](const std::string&) { return CandidateRead::damaged; }, nullptr,
      [&](const std::string&, int position) { missing.push_back(position); });
  EXPECT_FALSE(taken.has_value());
  EXPECT_EQ(missing, (std::vector<int>{0, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(files.copy(2)));
}

}  // namespace
}  // namespace damvex
