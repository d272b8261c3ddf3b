/*
 * Checks how a start makes sure that no other instance runs beside it. check_running_damvexkern
 * relies on an flock on the lock file, which _acquire_damvex_instance_lock takes and keeps in
 * instance_lock_fd, and on a search of the process list for instances without that lock, leaving
 * out the start's own lineage. It ends the process with 75 when another instance is found and with
 * 1 when the check itself fails; exit_of turns that end into a value. Processes and time come from
 * the test root, while flock and file modes are real.
 */
#include "foundation/startup/instance_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/device/version.hpp"
#include "platform/unique_fd.hpp"
#include "support/fake_proc.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::FakeProcess;

class InstanceGuardTest : public testing::RootTest {
 protected:
  // A fixed umask makes the modes checked below predictable: under 077 a file created with 0644
  // would come out as 0600. The pid 4242 returns in the lock text and in write_own_lineage.
  void SetUp() override {
    ::umask(022);
    testing::make_self(root, 4242);
    lock_file = root.path(instance_lock_path);
  }

  // The call's process end, or none when it returned.
  template <class F>
  std::optional<int> exit_of(F&& f) {
    try {
      f();
    } catch (const ProcessEnded& e) {
      return e.exit_code;
    }
    return std::nullopt;
  }

  std::string lock_file;
};

TEST_F(InstanceGuardTest, BusyLockEndsWith75AfterTheWaitWithTheHoldersLine) {
  root.write(instance_lock_path, "pid=77 version=v6.5 (01.01.2026)\n");
  // An flock belongs to the open file description, not to the process, so a second open in the
  // same process conflicts with it. That lets the test play the holder itself until holder is
  // closed.
  UniqueFd holder(::open(lock_file.c_str(), O_RDONLY));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const double before = root.clock().monotonic();

  ::testing::internal::CaptureStdout();
  const auto code = exit_of([] { check_running_damvexkern(); });
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(code, 75);
  const double waited = root.clock().monotonic() - before;
  // The wait may overshoot 15 seconds by a quarter second at most; 1e-9 allows for floating-point
  // rounding.
  EXPECT_GE(waited, 15.0);
  EXPECT_LE(waited, 15.25 + 1e-9);
  EXPECT_NE(out.find("Doppelstart verhindert: Eine Quarnivo-Instanz besitzt nach Ablauf der Wartefrist weiterhin die "
                     "Prozesssperre. Lockdatei-Metadaten (koennen veraltet sein): pid=77 version=v6.5 (01.01.2026)"),
            std::string::npos)
      << out;
  EXPECT_EQ(instance_lock_fd.load(), -1);
  // A start that did not get the lock must leave the file alone, because its text still describes
  // the holder.
  EXPECT_EQ(root.read(instance_lock_path), "pid=77 version=v6.5 (01.01.2026)\n");
}

TEST_F(InstanceGuardTest, FreeLockIsTakenAndCarriesThisProcess) {
  // The old text has to be cut off, not just overwritten, or the rest of a longer line would stay
  // behind the new one.
  root.write(instance_lock_path, "pid=99999999 version=an older and longer text\n");
  EXPECT_TRUE(_acquire_damvex_instance_lock());
  EXPECT_EQ(root.read(instance_lock_path), "pid=4242 version=" + version + "\n");
  const int fd = instance_lock_fd.load();
  ASSERT_GE(fd, 0);
  // The support worker starts by exec and must not inherit the lock.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  UniqueFd other(::open(lock_file.c_str(), O_RDONLY));
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  // Held already: no second descriptor, no wait.
  const double before = root.clock().monotonic();
  EXPECT_TRUE(_acquire_damvex_instance_lock());
  EXPECT_EQ(instance_lock_fd.load(), fd);
  EXPECT_EQ(root.clock().monotonic(), before);
}

TEST_F(InstanceGuardTest, NewLockFileHasMode0644) {
  EXPECT_TRUE(_acquire_damvex_instance_lock());
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  ASSERT_EQ(::stat(root.path(instance_lock_folder).c_str(), &st), 0);
  // 0700 keeps other ordinary users out of the folder, so they can neither replace the lock file
  // nor open it to hold its lock.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
}

TEST_F(InstanceGuardTest, ALockHeldByAnotherUserNoLongerStopsTheStart) {
  // The lock of old lay in /run/lock, which every user can write: a holder there counts no more.
  root.write("/run/lock/damvexkern.lock", "pid=666 version=fremd\n");
  UniqueFd old_place(::open(root.path("/run/lock/damvexkern.lock").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(old_place.get(), LOCK_EX | LOCK_NB), 0);
  // A file at the lock's name that is not the service's own sealed one, held by its owner.
  root.write(instance_lock_path, "pid=666 version=fremd\n");
  ASSERT_EQ(::chmod(lock_file.c_str(), 0666), 0);
  // Giving a file away needs root, so in other runs the mode 0666 alone has to mark the file as
  // foreign.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(lock_file.c_str(), 1000, 1000), 0);
  }
  UniqueFd foreign(::open(lock_file.c_str(), O_RDONLY));
  ASSERT_EQ(::flock(foreign.get(), LOCK_EX | LOCK_NB), 0);

  const double before = root.clock().monotonic();
  EXPECT_EQ(exit_of([] { _acquire_damvex_instance_lock(); }), std::nullopt);
  // The foreign lock stays with the old inode, so a new file put at the same name can be locked at
  // once; the unmoved clock shows that there was no wait.
  EXPECT_EQ(root.clock().monotonic(), before);
  EXPECT_EQ(root.read(instance_lock_path), "pid=4242 version=" + version + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0644U);
}

TEST_F(InstanceGuardTest, ALinkAtTheLockPathIsReplacedAndItsTargetKept) {
  root.write("/tmp/elsewhere", "keep");
  std::filesystem::create_directories(std::filesystem::path(lock_file).parent_path());
  std::filesystem::create_symlink(root.path("/tmp/elsewhere"), lock_file);
  EXPECT_EQ(exit_of([] { _acquire_damvex_instance_lock(); }), std::nullopt);
  // Opening the lock through the link would have put the pid line into this target.
  EXPECT_EQ(root.read("/tmp/elsewhere"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(lock_file));
  EXPECT_EQ(root.read(instance_lock_path), "pid=4242 version=" + version + "\n");
}

TEST_F(InstanceGuardTest, ARuntimeFolderOthersCanWriteEndsWith1) {
  std::filesystem::create_directories(root.path(instance_lock_folder));
  // 01777 is the usual mode of a shared folder like /tmp, where every user may create files. The
  // sticky bit does not make it acceptable here.
  ASSERT_EQ(::chmod(root.path(instance_lock_folder).c_str(), 01777), 0);
  ::testing::internal::CaptureStdout();
  const auto code = exit_of([] { check_running_damvexkern(); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("KRITISCH: Prozesssperre konnte nicht eingerichtet werden ("), std::string::npos) << out;
  EXPECT_EQ(instance_lock_fd.load(), -1);
}

// This process runs below the start script from an SSH login; others run beside it.
void write_own_lineage(const testing::TempRoot& root) {
  testing::write_fake_process(root, {.pid = 1, .ppid = 0, .argv = {"/sbin/init"}});
  testing::write_fake_process(root, {.pid = 3000, .ppid = 1, .argv = {"sshd: pi@pts/0"}});
  // The lineage runs from 4242 over 4000 and 3000 to 1. This bash carries the script in its own
  // command line, so it would count as an instance if ancestors were not left out.
  testing::write_fake_process(root, {.pid = 4000, .ppid = 3000, .argv = {"bash", "/home/pi/damvexkern.sh"}});
  testing::write_fake_process(root, {.pid = 4242, .ppid = 4000, .argv = {"/home/pi/damvexkern.sh"}, .start_s = 990});
  testing::write_uptime(root, 1000.0);
}

TEST_F(InstanceGuardTest, OwnLineageAndOtherProgramsAreNoInstances) {
  write_own_lineage(root);
  // The next three command lines mention the program without running it: in a -c string, as an
  // argument of another program and as a file opened in an editor.
  testing::write_fake_process(root, {.pid = 600, .argv = {"bash", "-c", "damvexkern"}});
  testing::write_fake_process(root, {.pid = 601, .argv = {"damvex-supportrequest", "/home/pi/damvexkern.sh"}});
  testing::write_fake_process(root, {.pid = 602, .argv = {"vim", "/home/pi/damvexkern.sh"}});
  testing::write_fake_process(root, {.pid = 603, .argv = {}});  // a kernel thread
  // Another user's copy drives no relay.
  testing::write_fake_process(root, {.pid = 604, .argv = {"/home/pi/damvexkern.sh"}, .uid = 1000});
  EXPECT_EQ(_get_own_process_lineage_pids(), (std::set<int>{1, 3000, 4000, 4242}));
  EXPECT_EQ(exit_of([] { check_running_damvexkern(); }), std::nullopt);
  EXPECT_GE(instance_lock_fd.load(), 0);
}

TEST_F(InstanceGuardTest, LocklessInstancesEndTheStartWithTheFullReport) {
  write_own_lineage(root);
  const std::string unit_cgroup = "0::/system.slice/damvex.service\n";
  // 501 and 502 share one unit. 502 started earlier, at 20 against 50, and is therefore reported
  // as Hauptprozess although 501 is listed before it.
  testing::write_fake_process(root, {.pid = 501, .argv = {"/home/pi/damvexkern.sh"}, .start_s = 50,
                                     .cgroup = unit_cgroup});
  testing::write_fake_process(root, {.pid = 502, .argv = {"/home/pi/damvexkern.sh", "-verbose"}, .start_s = 20,
                                     .cgroup = unit_cgroup});
  testing::write_fake_process(root, {.pid = 700, .argv = {"bash", "/home/pi/damvexkern_beta.sh"}});
  testing::write_fake_process(root, {.pid = 710, .argv = {"/home/pi/DAMVEXKERN.6.6"},
                                     .cgroup = "0::/system.slice/damvex-beta.service\n"});
  // Gone between the listing and the read of its stat line.
  root.write("/proc/720/cmdline", std::string("/home/pi/damvexkern.sh") + '\0');

  ::testing::internal::CaptureStdout();
  const auto code = exit_of([] { check_running_damvexkern(); });
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(code, 75);
  const std::string notice =
      "Bereits laufende sperrenlose Quarnivo-Altinstanz erkannt; der neue Start wird beendet. Die aktive Instanz "
      "wird nicht automatisch beendet.";
  // The report is searched as one piece, so the order of the groups and the blank lines count.
  // Units get a systemctl line, while kill -9 names just 700, the one process without a unit.
  const std::string report =
      "Es läuft bereits mindestens eine Instanz der damvexkern:\n"
      "systemd-Unit: damvex.service\n"
      "  PID 501: /home/pi/damvexkern.sh\n"
      "  PID 502: /home/pi/damvexkern.sh -verbose (Hauptprozess)\n"
      "\n"
      "systemd-Unit: damvex-beta.service\n"
      "  PID 710: /home/pi/DAMVEXKERN.6.6 (Hauptprozess)\n"
      "\n"
      "Weitere laufende Instanzen (nicht über systemd gestartet):\n"
      "  PID 700: bash /home/pi/damvexkern_beta.sh\n"
      "\n"
      "Beenden der laufenden Instanz(en):\n"
      "  Sauber stoppen über:  sudo systemctl stop damvex.service\n"
      "  Sauber stoppen über:  sudo systemctl stop damvex-beta.service\n"
      "  Hart beenden einzelner PIDs z.B.:\n"
      "    sudo kill -9 700\n"
      "  oder alle Instanzen:\n"
      "    sudo pkill -f \"damvexkern\"";
  const auto at_notice = out.find(notice);
  const auto at_report = out.find(report);
  EXPECT_NE(at_notice, std::string::npos) << out;
  EXPECT_NE(at_report, std::string::npos) << out;
  EXPECT_LT(at_notice, at_report);
  // 720 has a cmdline but no stat file: a process that vanishes during the search is skipped and
  // does not turn the result into 1.
  EXPECT_EQ(out.find("PID 720"), std::string::npos);
  EXPECT_EQ(out.find("PID 4000"), std::string::npos);
}

TEST_F(InstanceGuardTest, InstancesOnlyOutsideSystemdNameNoUnit) {
  write_own_lineage(root);
  testing::write_fake_process(root, {.pid = 700, .argv = {"/home/pi/damvexkern"}});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(exit_of([] { check_running_damvexkern(); }), 75);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // With no unit group before it, the heading follows the first line directly, without a blank
  // line between them.
  EXPECT_NE(out.find("damvexkern:\n"
                     "Weitere laufende Instanzen (nicht über systemd gestartet):\n"
                     "  PID 700: /home/pi/damvexkern\n"
                     "\n"
                     "Beenden der laufenden Instanz(en):\n"
                     "  Hart beenden einzelner PIDs z.B.:\n"
                     "    sudo kill -9 700\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("systemd-Unit"), std::string::npos);
}

TEST_F(InstanceGuardTest, UnexpectedErrorOfTheCheckEndsWith1) {
  write_own_lineage(root);
  // Without the uptime the search cannot finish. That has to end with 1 and not 75, because 75
  // reports another instance.
  std::filesystem::remove(root.path("/proc/uptime"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(exit_of([] { check_running_damvexkern(); }), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("KRITISCH: Unerwarteter Fehler in der Instanzpruefung ("), std::string::npos) << out;
}

TEST(ProgramRecognition, CommandLinesThatRunTheProgram) {
  using Argv = std::vector<std::string>;
  struct Case {
    Argv argv;
    // The target comes back as it stands in argv, capitals kept, although the match ignores case;
    // nullopt means that the command line does not run the program.
    std::optional<std::string> target;
  };
  // Behind a shell, options are skipped up to the script. -o takes the next word as its value, so
  // sh -o damvexkern.sh leaves no script, and --rcfile does the same. A c among the short options,
  // as in -ec, makes the next word a command string. The name may continue with .sh, _beta.sh,
  // -test.sh or .6.6, but .6 alone, damvexkernel and damvexkernx.sh do not match.
  const Case cases[] = {
      {{"bash", "-c", "damvexkern"}, std::nullopt},
      {{"bash", "-x", "-c", "damvexkern"}, std::nullopt},
      {{"/bin/sh", "-ec", "/home/pi/damvexkern.sh"}, std::nullopt},
      {{"bash", "/home/pi/damvexkern.sh"}, "/home/pi/damvexkern.sh"},
      {{"/home/pi/damvexkern"}, "/home/pi/damvexkern"},
      {{"/home/pi/damvexkern.6.6", "-verbose"}, "/home/pi/damvexkern.6.6"},
      {{"/HOME/PI/DAMVEXKERN.SH"}, "/HOME/PI/DAMVEXKERN.SH"},
      {{"BASH", "/home/pi/DamvexKern.6.6"}, "/home/pi/DamvexKern.6.6"},
      {{"/usr/bin/dash", "-x", "--", "/home/pi/damvexkern_beta.sh"}, "/home/pi/damvexkern_beta.sh"},
      {{"sh", "-o", "pipefail", "/tmp/damvexkern-test.sh"}, "/tmp/damvexkern-test.sh"},
      {{"sh", "-o", "damvexkern.sh"}, std::nullopt},
      {{"bash", "--rcfile", "/home/pi/damvexkern.sh"}, std::nullopt},
      {{"damvex-supportrequest"}, std::nullopt},
      {{"damvex-supportrequest", "/home/pi/damvexkern.sh"}, std::nullopt},
      {{"/usr/bin/damvexkernel"}, std::nullopt},
      {{"/home/pi/damvexkern.6"}, std::nullopt},
      {{"/home/pi/damvexkernx.sh"}, std::nullopt},
      {{"python3", "/home/pi/damvexkern.sh"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) {
      line += "[" + a + "]";
    }
    EXPECT_EQ(_get_damvex_process_target(c.argv), c.target) << line;
  }
}

}  // namespace
}  // namespace damvex
