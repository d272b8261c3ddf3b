#include "foundation/mail/mail_queue.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>

#include "platform/linux/linux_folder_watch.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The queue as the kernel's watch of the web root tells it, set up before the test writes anything,
// so that every change a test makes reaches the queue through the watch.
class MailQueueTest : public RootTest {
 protected:
  MailQueueTest() {
    root.fake().use_folder_watches(&kernel_watches);
    (void)queued_emails_exist();
  }
  LinuxFolderWatches kernel_watches;
  // A queue file with a modification time `age_s` seconds in the past.
  void put(const std::string& name, const std::string& content = "mail", long age_s = 0) {
    const std::string device = "/var/www/html/" + name;
    root.write(device, content.empty() ? name : content);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - age_s;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, root.path(device).c_str(), times, 0), 0);
  }
  std::string content(const std::string& name) { return root.read("/var/www/html/" + name); }
  bool has(const std::string& name) { return root.exists("/var/www/html/" + name); }
  // Compared with a tolerance: the real wall clock may pass a second between setting and reading.
  long mtime(const std::string& name) {
    struct stat st {};
    ::stat(root.path("/var/www/html/" + name).c_str(), &st);
    return static_cast<long>(st.st_mtime);
  }
  std::string verbose() { return root.read("/var/www/html/verbose.log"); }
  // A finished temporary file, as `sendmail` writes it.
  std::string tmp(const std::string& content) {
    root.write("/var/www/html/email.tmp-test", content);
    return root.path("/var/www/html/email.tmp-test");
  }
};

TEST_F(MailQueueTest, LowestFreeNumberCountsQueuedAndSendingNames) {
  struct Case {
    std::vector<std::string> files;
    int expected;
  };
  const std::vector<Case> cases = {
      {{}, 1},
      {{"email.0001", "email.0003"}, 2},
      {{"email.0001.sending", "email.0002"}, 3},
      // Neither temporaries nor names that are not "email." plus four digits take a number.
      {{"email.0001.tmp", "email.00010", "email.0002.bak", "email.abcd", "xemail.0001"}, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root.path("/var/www/html"));
    std::filesystem::create_directories(root.path("/var/www/html"));
    for (const std::string& f : c.files) {
      put(f);
    }
    EXPECT_EQ(get_next_email_queue_slot(), c.expected) << ::testing::PrintToString(c.files);
  }
}

TEST_F(MailQueueTest, FullQueueOffersTheOldestQueuedMailOrNothing) {
  for (int n = 1; n <= max_email_queue; ++n) {
    put(queue_file_name(n), "", n == 42 ? 5000 : (n == 7 ? 4000 : 10));
  }
  // The oldest of all is being sent: it is no candidate.
  std::filesystem::rename(root.path("/var/www/html/email.0042"), root.path("/var/www/html/email.0042.sending"));
  const std::optional<SlotChoice> choice = choose_email_queue_slot();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->number, 7);
  EXPECT_TRUE(choice->replaces);
  EXPECT_THAT(verbose(), HasSubstr("aelteste Mail wird nach erfolgreichem Schreiben "
                                   "ersetzt: {/var/www/html/email.0007}"));

  for (int n = 1; n <= max_email_queue; ++n) {
    if (n != 42) {
      std::filesystem::rename(root.path("/var/www/html/" + queue_file_name(n)),
                              root.path("/var/www/html/" + queue_file_name(n) + ".sending"));
    }
  }
  EXPECT_EQ(get_next_email_queue_slot(), std::nullopt);
  EXPECT_THAT(verbose(), HasSubstr("E-Mail-Warteschlange voll, alle Dateien befinden sich im Versandstatus"));
}

TEST_F(MailQueueTest, ClaimNeverOverwritesANameTakenAfterTheChoice) {
  put("email.0001", "alt");
  const std::optional<SlotChoice> choice = choose_email_queue_slot();
  ASSERT_EQ(choice->number, 2);
  // The support request links its mail into the chosen name before the claim.
  put("email.0002", "support");
  EXPECT_EQ(claim_email_queue_slot(tmp("neu"), *choice), "email.0003");
  EXPECT_EQ(content("email.0002"), "support");
  EXPECT_EQ(content("email.0003"), "neu");
  EXPECT_FALSE(has("email.tmp-test"));

  // The deliberate replacement of the oldest mail of a full queue does rename over it.
  EXPECT_EQ(claim_email_queue_slot(tmp("ersetzt"), {1, true}), "email.0001");
  EXPECT_EQ(content("email.0001"), "ersetzt");
}

TEST_F(MailQueueTest, ReservesTheOldestMailKeepingItsTime) {
  EXPECT_EQ(reserve_next_email_for_sending(), std::nullopt);
  put("email.0001", "jung", 10);
  put("email.0009", "alt", 300);
  put("email.0002.sending", "", 900);
  const std::optional<ReservedMail> mail = reserve_next_email_for_sending();
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->queue_name, "email.0009");
  EXPECT_EQ(mail->sending_name, "email.0009.sending");
  EXPECT_FALSE(has("email.0009"));
  EXPECT_EQ(content("email.0009.sending"), "alt");
  EXPECT_NEAR(static_cast<double>(mtime("email.0009.sending")), static_cast<double>(std::time(nullptr) - 300), 2.0);
  EXPECT_THAT(verbose(), HasSubstr("reserviere Mail fuer Versand {/var/www/html/email.0009.sending}"));
}

TEST_F(MailQueueTest, ALeftOverSendingFileUnderTheSameNumberIsNotLostAtReservation) {
  put("email.0007", "neu", 100);
  put("email.0007.sending", "liegengeblieben", 5000);
  const std::optional<ReservedMail> mail = reserve_next_email_for_sending();
  ASSERT_TRUE(mail);
  EXPECT_EQ(content("email.0007.sending"), "neu");
  EXPECT_EQ(content("email.0001"), "liegengeblieben");
  EXPECT_NEAR(static_cast<double>(mtime("email.0001")), static_cast<double>(std::time(nullptr) - 5000), 2.0);
}

TEST_F(MailQueueTest, AFailedMailGoesBackUnderItsNameOrAFreeOneWhenTaken) {
  put("email.0004", "mail", 600);
  const ReservedMail mail = *reserve_next_email_for_sending();
  EXPECT_EQ(return_email_to_queue(mail), "email.0004");
  EXPECT_NEAR(static_cast<double>(mtime("email.0004")), static_cast<double>(std::time(nullptr) - 600), 2.0);
  EXPECT_FALSE(has("email.0004.sending"));

  const ReservedMail again = *reserve_next_email_for_sending();
  put("email.0004", "support");  // linked in by the support request while the mail was out
  EXPECT_EQ(return_email_to_queue(again), "email.0001");
  EXPECT_EQ(content("email.0004"), "support");
  EXPECT_EQ(content("email.0001"), "mail");
  EXPECT_NEAR(static_cast<double>(mtime("email.0001")), static_cast<double>(std::time(nullptr) - 600), 2.0);

  std::filesystem::remove(root.path("/var/www/html/email.0001"));
  EXPECT_EQ(return_email_to_queue({"email.0001", "email.0001.sending"}), std::nullopt);
}

TEST_F(MailQueueTest, LeftOverSendingFilesGoBackWhenTheirNameIsFree) {
  put("email.0007.sending", "a");
  put("email.0008.sending", "b");
  put("email.0008", "c");
  recover_sending_emails();
  EXPECT_EQ(content("email.0007"), "a");
  EXPECT_FALSE(has("email.0007.sending"));
  EXPECT_EQ(content("email.0008.sending"), "b");
  EXPECT_EQ(content("email.0008"), "c");
  EXPECT_THAT(verbose(),
              HasSubstr("liegengebliebene Versand-Mail zurueck in Queue gelegt: {/var/www/html/email.0007}"));
  // The verbose log folds umlauts.
  EXPECT_THAT(verbose(), HasSubstr("Warnung: .sending-Datei bleibt bestehen, da regulaerer Slot bereits existiert: "
                                   "{/var/www/html/email.0008.sending}"));
}

TEST_F(MailQueueTest, DeletingQueuedMailsLeavesMailsBeingSent) {
  EXPECT_FALSE(queued_emails_exist());
  put("email.0002.sending");
  EXPECT_FALSE(queued_emails_exist());
  put("email.0001");
  put("email.0003.tmp");
  EXPECT_TRUE(queued_emails_exist());
  delete_queued_emails();
  EXPECT_FALSE(queued_emails_exist());
  EXPECT_TRUE(has("email.0002.sending"));
  EXPECT_TRUE(has("email.0003.tmp"));
}

TEST_F(MailQueueTest, TheQueueFollowsWhatOthersDoToItsNames) {
  put("email.0001", "erste", 300);
  put("email.0002", "zweite", 200);
  EXPECT_TRUE(queued_emails_exist());
  // The support worker links a finished mail of its own into a free name.
  root.write("/var/www/html/support.tmp", "support");
  ASSERT_EQ(::link(root.path("/var/www/html/support.tmp").c_str(), root.path("/var/www/html/email.0003").c_str()), 0);
  EXPECT_EQ(get_next_email_queue_slot(), 4);
  // A reset deletes the oldest; a file that is no mail of ours is put at another name.
  std::filesystem::remove(root.path("/var/www/html/email.0001"));
  ASSERT_EQ(::mkfifo(root.path("/var/www/html/email.0004").c_str(), 0666), 0);
  EXPECT_EQ(get_next_email_queue_slot(), 1);
  const std::optional<ReservedMail> mail = reserve_next_email_for_sending();
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->queue_name, "email.0002");
  EXPECT_THAT(verbose(), HasSubstr("fremde Datei in der Mail-Warteschlange wird nicht versendet: "
                                   "{/var/www/html/email.0004}"));
  // A restore puts an older mail in place of the youngest.
  put("email.0003", "zurueckgesichert", 900);
  EXPECT_EQ(reserve_next_email_for_sending()->queue_name, "email.0003");
  EXPECT_FALSE(queued_emails_exist());
}

// The web root removed and made anew while a shell or a php worker still holds the old folder: the
// kernel reports the deletions, never the old folder's end, and nothing of the new one.
TEST_F(MailQueueTest, AWebRootReplacedWhileTheOldOneIsHeldStillQueuesEveryMail) {
  put("email.0001", "vorher");
  EXPECT_TRUE(queued_emails_exist());
  const std::string web_root = root.path("/var/www/html");
  const UniqueFd held(::open(web_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  std::filesystem::remove_all(web_root);
  std::filesystem::create_directories(web_root);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const auto started = std::chrono::steady_clock::now();
    const std::optional<SlotChoice> choice = choose_email_queue_slot();
    ASSERT_TRUE(choice);
    const std::optional<std::string> name = claim_email_queue_slot(tmp("mail " + std::to_string(i)), *choice);
    EXPECT_EQ(name, queue_file_name(i));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  EXPECT_EQ(root.queued_mails(), (std::vector<std::string>{"email.0001", "email.0002", "email.0003"}));
  EXPECT_EQ(content("email.0003"), "mail 3");
}

// Between full looks the queue reads only the names its watch tells; a full look comes after an
// overflow, the loss of the watch and at the safety net's pace.
TEST(MailQueueLook, TheWebRootIsReadOnlyWhenTheWatchCannotTell) {
  TempRoot root;
  FakeFolderWatches& watches = root.fake().folder_watches;
  watches.drive();
  const std::string folder = root.path("/var/www/html");
  EXPECT_FALSE(queued_emails_exist());
  root.write("/var/www/html/email.0001", "mail");
  EXPECT_FALSE(queued_emails_exist());
  watches.note(folder + "/email.0001");
  EXPECT_TRUE(queued_emails_exist());

  const std::vector<std::pair<const char*, std::function<void()>>> full_looks = {
      {"overflow", [&] { watches.overflow(folder); }},
      {"watch lost", [&] { watches.lose(folder); }},
      {"safety net", [&] { root.clock().advance(3600); }},
  };
  for (const auto& [what, cause] : full_looks) {
    std::filesystem::remove(root.path("/var/www/html/email.0001"));
    EXPECT_TRUE(queued_emails_exist()) << what;  // not told: still there for the queue
    cause();
    EXPECT_FALSE(queued_emails_exist()) << what;
    root.write("/var/www/html/email.0001", "mail");
    watches.note(folder + "/email.0001");
    EXPECT_TRUE(queued_emails_exist()) << what;
  }
  EXPECT_EQ(watches.watches_set_up(), 2);
}


// The same replacement under the driven watch, which is told nothing of it; and a mail of the
// service's own at a name the index calls free (one the watch did not tell), which a claim and a
// mail going back to the queue meet.
TEST(MailQueueLook, AReplacedFolderAndAnUntoldMailBringAFullLook) {
  TempRoot root;
  FakeFolderWatches& watches = root.fake().folder_watches;
  watches.drive();
  const std::string web_root = root.path("/var/www/html");
  EXPECT_FALSE(queued_emails_exist());
  {
    const UniqueFd held(::open(web_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::filesystem::remove_all(web_root);
    std::filesystem::create_directories(web_root);
    root.write("/var/www/html/email.0001", "im neuen Ordner");
    EXPECT_TRUE(queued_emails_exist());
  }
  const long set_up = watches.watches_set_up();
  EXPECT_EQ(set_up, 2);

  // Untold mails of its own at the names the index calls free.
  root.write("/var/www/html/email.0002", "ungemeldet");
  root.write("/var/www/html/email.tmp-test", "neu");
  EXPECT_EQ(claim_email_queue_slot(root.path("/var/www/html/email.tmp-test"), {2, false}), "email.0003");
  EXPECT_EQ(root.read("/var/www/html/email.0002"), "ungemeldet");
  watches.note(web_root + "/email.0003");

  const std::optional<ReservedMail> mail = reserve_next_email_for_sending();
  ASSERT_TRUE(mail);
  watches.note(web_root + "/" + mail->queue_name);
  watches.note(web_root + "/" + mail->sending_name);
  root.write("/var/www/html/" + mail->queue_name, "inzwischen");
  root.write("/var/www/html/email.0004", "auch ungemeldet");
  const std::optional<std::string> back = return_email_to_queue(*mail);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "email.0005");
  EXPECT_EQ(watches.watches_set_up(), set_up);
}
}  // namespace
}  // namespace damvex::testing
