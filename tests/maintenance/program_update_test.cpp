// The installation of staged updates at a reboot or power-off, the version it names, and the
// removal of download fragments.
#include "maintenance/program_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

using namespace std::string_literals;

// The text found must be the exact slice of the input: tabs, line breaks and double spaces inside
// it come back unchanged. The rejected inputs each miss one part of the form, such as the space
// before "beta", a two-digit day or the closing bracket.
TEST(VersionTexts, TheBetaVersionIsFoundAsItStands) {
  struct Case {
    // A std::string and not a C string, because one input holds zero bytes; its s suffix keeps the
    // bytes after the first zero.
    std::string bytes;
    std::optional<std::string> beta;
  };
  const Case cases[] = {
      {"v6.7 beta 2 (01.09.2026)", "v6.7 beta 2 (01.09.2026)"},
      {"\x7f" "ELF\0\0version=v6.7 beta 2 (01.09.2026)\0tail"s, "v6.7 beta 2 (01.09.2026)"},
      {"6.7.1\tBETA\n12(01.09.2026)", "6.7.1\tBETA\n12(01.09.2026)"},
      // The first "beta" has no version before it; the second has.
      {"beta test, v6.8 Beta 3  (02.10.2026)", "v6.8 Beta 3  (02.10.2026)"},
      // A fourth part: the version begins where three parts end at "beta".
      {"1.2.3.4 beta 2 (01.09.2026)", "2.3.4 beta 2 (01.09.2026)"},
      {"v6.7 (01.09.2026)", std::nullopt},
      {"GLIBC_2.34", std::nullopt},
      {"xv6.7 beta 2 (01.09.2026)", std::nullopt},  // no word boundary before the "v"
      {"V6.7 beta 2 (01.09.2026)", std::nullopt},   // only a small "v" leads it
      {"v6.7beta 2 (01.09.2026)", std::nullopt},
      {"v6.7 beta2 (01.09.2026)", std::nullopt},
      {"v6.7 beta 2 (1.09.2026)", std::nullopt},
      {"v6.7 beta 2 (01.09.2026", std::nullopt},
      {"v6 beta 2 (01.09.2026)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_beta_version_text(c.bytes), c.beta) << c.bytes;
  }
}

TEST(VersionTexts, TheDottedVersionLosesItsV) {
  // At most three parts are taken, and the match must begin and end at a word boundary. In
  // "1.2.3x" the third part runs into a letter, so the match falls back to "1.2"; in "1.2x" there
  // is nothing to fall back to. The underscore counts as a word character, which rules out
  // "GLIBC_2.34".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"v6.7 (01.09.2026)", "6.7"},
      {"VERSION = \"V6.7.1\"", "6.7.1"},
      {"12.7.3.4", "12.7.3"},
      {"1.2.3x", "1.2"},
      {"x1.2 3.4", "3.4"},
      {"GLIBC_2.34", std::nullopt},
      {"v6 and 7", std::nullopt},
      {"1.2x", std::nullopt},
  };
  for (const auto& [bytes, version] : cases) {
    EXPECT_EQ(find_dotted_version_text(bytes), version) << bytes;
  }
}

// Gives the tests the real paths of the program file and its staged successor below the temporary
// root, and reads back what an installation leaves behind: mode bits, update log and owner
// changes.
class StagedUpdates : public testing::LifecycleTest {
 protected:
  std::string program() const { return root.path("/home/pi/damvexkern.sh"); }
  std::string staged() const { return program() + ".~update"; }
  // True if any of the three execute bits is set; a missing file counts as not executable.
  bool executable(std::string_view device_path) const {
    struct stat st {};
    return ::stat(root.path(device_path).c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
  }
  // Without a log file the result is empty, so a search in it simply finds nothing.
  std::string updatelog() const {
    return root.exists("/var/www/html/update.log") ? root.read("/var/www/html/update.log") : "";
  }
  std::vector<testing::TempRoot::OwnerChange> chowns() { return root.owner_changes(); }
  // A program file of a few MB: machine code around the texts given.
  static std::string program_blob(const std::string& text) {
    // 3 MiB, with the wanted text placed at the middle: a search that reads only the start of the
    // file would miss it.
    std::string blob(3U << 20, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) {
      // 251 is prime, so the filler runs through all values from 0 to 250 before it repeats. The
      // content is the same on every run.
      blob[i] = static_cast<char>((i * 131U) % 251U);
    }
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape.
    blob.replace(0, 4, "\x7f" "ELF");
    // As many bytes are replaced as are put in, so the size stays the same. An empty text changes
    // nothing and leaves the library's version as the only one planted.
    blob.replace(blob.size() / 2, text.size(), text);
    // Lies at a third of the file, before the wanted text, so the search has to pass over it.
    blob.replace(blob.size() / 3, 10, "GLIBC_2.34");
    return blob;
  }
};

TEST_F(StagedUpdates, TheVersionComesFromTheStagedProgramFile) {
  struct Case {
    const char* name;
    const char* staged_name;  // below /home/pi; none: nothing staged
    std::string text;         // inside the staged bytes
    std::optional<std::string> version;
  };
  // Only a beta text in a staged damvexkern file yields a version. A release gives none, and
  // neither does a beta text under a.sh, although implement_upgrade would install that file.
  const Case cases[] = {
      {"a beta", "damvexkern.sh.~update", "v6.7 beta 2 (01.09.2026)", "v6.7 beta 2 (01.09.2026)"},
      {"a variant's name", "damvexkern.13.7.sh.~update", "v6.7 beta 2 (01.09.2026)", "v6.7 beta 2 (01.09.2026)"},
      {"a release", "damvexkern.sh.~update", "v6.7 (01.09.2026)", std::nullopt},
      {"only the library's version", "damvexkern.sh.~update", "", std::nullopt},
      {"a start file of another name", "a.sh.~update", "v6.7 beta 2 (01.09.2026)", std::nullopt},
      {"nothing staged", nullptr, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root. A file left by the case before would answer for the next one, so
    // every name used is removed first.
    for (const char* name : {"damvexkern.sh.~update", "damvexkern.13.7.sh.~update", "a.sh.~update"}) {
      ::unlink(root.path("/home/pi/"s + name).c_str());
    }
    if (c.staged_name != nullptr) {
      root.write("/home/pi/"s + c.staged_name, program_blob(c.text));
    }
    EXPECT_EQ(detect_pending_program_update_version(), c.version);
  }
}

TEST_F(StagedUpdates, AStagedLinkIsNeitherReadNorInstalled) {
  root.write("/home/pi/damvexkern.sh", "v1");
  // The link's target holds a valid beta text, so a version in the result would show that the link
  // was followed.
  root.write("/etc/elsewhere", "v6.7 beta 2 (01.09.2026)");
  ASSERT_EQ(::symlink(root.path("/etc/elsewhere").c_str(), staged().c_str()), 0);

  EXPECT_EQ(detect_pending_program_update_version(), std::nullopt);
  EXPECT_FALSE(implement_upgrade());
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "v1");
  // The refusal is logged in the same form as a failed rename, with the reason after the rc value.
  EXPECT_NE(updatelog().find("SH Update fehlgeschlagen: " + staged() + " -> " + program() +
                             " (rc=5) keine regulaere Datei"),
            std::string::npos)
      << updatelog();
}

TEST_F(StagedUpdates, OneStartFilePerInstallationInNameOrder) {
  root.write("/home/pi/damvexkern.sh", "v1");
  root.write("/home/pi/a.sh.~update", "a2");
  root.write("/home/pi/damvexkern.sh.~update", "v2");

  // Each call installs one start file, and "a.sh" sorts before "damvexkern.sh". The result is
  // false although a.sh was installed: true is returned only when damvexkern.sh itself was
  // replaced.
  EXPECT_FALSE(implement_upgrade());
  EXPECT_EQ(root.read("/home/pi/a.sh"), "a2");
  EXPECT_TRUE(executable("/home/pi/a.sh"));
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "v1");
  EXPECT_TRUE(root.exists("/home/pi/damvexkern.sh.~update"));

  // The second call takes the file the first one left staged.
  EXPECT_TRUE(implement_upgrade());
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "v2");
  EXPECT_FALSE(root.exists("/home/pi/damvexkern.sh.~update"));
  EXPECT_FALSE(implement_upgrade());  // nothing left
}

TEST_F(StagedUpdates, AVariantInstallsAsTheProgramFileOfPiAndExecutable) {
  root.write("/home/pi/damvexkern.sh", "v1");
  ::chmod(program().c_str(), 0644);
  // The variant's number appears only in the staged name. The file must land on damvexkern.sh,
  // with nothing left under the variant's own name.
  root.write("/home/pi/damvexkern.13.7.sh.~update", "v2");

  EXPECT_TRUE(implement_upgrade());
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "v2");
  EXPECT_FALSE(root.exists("/home/pi/damvexkern.13.7.sh"));
  EXPECT_FALSE(root.exists("/home/pi/damvexkern.13.7.sh.~update"));
  // The old program was set to 0644 above, so the execute bits cannot have been carried over from
  // it.
  EXPECT_TRUE(executable("/home/pi/damvexkern.sh"));
  // Exactly one owner change is allowed, and it names the final path, not the staged one.
  EXPECT_EQ(chowns(), (std::vector<testing::TempRoot::OwnerChange>{{"pi", program()}}));
  // A rename is only sure to survive a power loss once the directory holding it is synced, which
  // matters in a step run just before power-off.
  EXPECT_GE(root.fs().directory_syncs(root.path("/home/pi")), 1);
  const std::string line = program() + " aktualisiert";
  // The same line must reach the boot log, the update log and the program's own log.
  EXPECT_NE(bootlog().find(line), std::string::npos);
  EXPECT_NE(updatelog().find(line), std::string::npos);
  EXPECT_TRUE(logged(line));
}

TEST_F(StagedUpdates, AFailedRenameKeepsTheOldProgramAndTheStagedFile) {
  root.write("/home/pi/damvexkern.sh", "v1");
  root.write("/home/pi/damvexkern.sh.~update", "v2");
  // Makes the rename onto the program file fail with EIO, which is 5 on Linux and appears as rc=5
  // in the expected line.
  root.fs().fail_rename_to(program(), EIO);

  EXPECT_FALSE(implement_upgrade());
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "v1");
  // The staged file must survive the failure, so that a later call can try again.
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh.~update"), "v2");
  const std::string line = "SH Update fehlgeschlagen: " + staged() + " -> " + program() + " (rc=5) ";
  EXPECT_NE(updatelog().find(line), std::string::npos) << updatelog();
  EXPECT_TRUE(logged(line));
  // A failed rename must neither report success nor touch an owner.
  EXPECT_FALSE(logged(program() + " aktualisiert"));
  EXPECT_TRUE(chowns().empty());
}

TEST_F(StagedUpdates, OnlyWholeFragmentNamesAreRemoved) {
  // A fragment name ends in two groups of digits after ".part.". The brackets in x[1].sh would be
  // a character class if the name were ever used as a glob pattern.
  const std::vector<std::string> fragments = {"/home/pi/damvexkern.sh.~update.part.123.456",
                                              "/home/pi/x[1].sh.~update.part.7.8",
                                              "/var/www/html/js/app.js.~update.part.1.2"};
  // Each name breaks one condition: a letter in the first number, no second number, no part suffix
  // at all, and a base name that ends in .txt. The third is a finished staged update, whose loss
  // would cancel the installation.
  const std::vector<std::string> kept = {"/home/pi/damvexkern.sh.~update.part.12a.456",
                                         "/home/pi/damvexkern.sh.~update.part.123", "/home/pi/damvexkern.sh.~update",
                                         "/home/pi/notes.txt.~update.part.1.2"};
  for (const std::string& name : fragments) {
    root.write(name, "part");
  }
  for (const std::string& name : kept) {
    root.write(name, "stays");
  }

  EXPECT_EQ(cleanup_update_part_files(), 3);
  for (const std::string& name : fragments) {
    EXPECT_FALSE(root.exists(name)) << name;
  }
  for (const std::string& name : kept) {
    EXPECT_TRUE(root.exists(name)) << name;
  }
  EXPECT_TRUE(logged("[Update-Cleanup]: 3 liegengebliebene Download-Fragmente entfernt"));
  // A second run finds nothing, returns 0 and writes no line, so the count of logged lines stays
  // at 1.
  EXPECT_EQ(cleanup_update_part_files(), 0);
  EXPECT_EQ(count_logged("liegengebliebene Download-Fragmente entfernt"), 1);
}

TEST_F(StagedUpdates, WithNothingStagedTheInstallationOnlyRemovesFragments) {
  root.write("/home/pi/damvexkern.sh", "v1");
  root.write("/home/pi/damvexkern.sh.~update.part.1.2", "part");

  // The result is false because no program was replaced; removing fragments does not count as an
  // update.
  EXPECT_FALSE(implement_upgrade());
  EXPECT_FALSE(root.exists("/home/pi/damvexkern.sh.~update.part.1.2"));
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "v1");
  EXPECT_TRUE(logged("[Update-Cleanup]: 1 liegengebliebene Download-Fragmente entfernt"));
  EXPECT_TRUE(chowns().empty());
}

}  // namespace
}  // namespace damvex
