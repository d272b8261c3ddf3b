/*
 * Drives the engine's loop against a fake clock, resolver and SMTP transport, and checks which
 * queue files it sends, in what order, when it tries again and what it writes to the status page
 * and the log. The loop ends when the global run flag is cleared, so a test has to arrange for
 * that before it starts the engine. Hooks on writes of the status file or on submissions usually
 * do this, and they also record times and subjects on the fake clock. The assertions then read
 * those records together with the files left under the test root.
 */
#include "foundation/mail/mail_engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <atomic>
#include <thread>

#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_message.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/mail/mail_status.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "network/internet_check.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the engine thread's body on the test's thread (the fake clock moves on with every wait)
// until a hook of the test clears the run flag; a guard ends a run that never stops.
void run_engine() {
  ausfuehrung_hauptprogramm = true;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::jthread guard([&] {
    std::unique_lock lock(m);
    // These are 60 real seconds, independent of the fake clock. The predicate covers a notify that
    // comes before the wait begins, and wait_for returns false only if done is still unset when
    // the time is up. Clearing the flag then lets the engine return, so that the test fails
    // instead of hanging.
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      ADD_FAILURE() << "the engine did not stop";
      ausfuehrung_hauptprogramm = false;
    }
  });
  sendmail_engine_thread();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  // Joined before the flag is set again, since a guard that times out at the last moment could
  // otherwise clear it afterwards.
  guard.join();
  ausfuehrung_hauptprogramm = true;
}

class MailEngineTest : public RootTest {
 protected:
  MailEngineTest() {
    internet_connectivity = true;
    // Gives a value to each setting whose default makes the engine treat mail as unconfigured. A
    // test can then put back a single default and see its effect alone.
    change_settings([](Settings& s) {
      s.email_empfaenger = "owner@example.test";
      s.email_sender = "geraet@example.test";
      s.email_smtp_server = "mail.test";
      s.email_sender_user = "geraet@example.test";
      s.email_sender_password = "Pa55+wort/Geheim";
      s.email_smtp_port = 587;
    });
    root.resolver().set("mail.test", {"127.0.0.1"});
  }
  ~MailEngineTest() override { internet_connectivity = false; }

  void put(const std::string& name, const std::string& subject, long age_s) {
    const std::string device = "/var/www/html/" + name;
    root.write(device, "From: x <geraet@example.test>\nTo: owner@example.test\nSubject: " + subject + "\n\nText\n");
    // The engine picks mails by modification time, so age_s decides the order and the number in
    // the name does not: an age of 500 goes before one of 100. The age counts back from the real
    // time, not from the fake clock.
    timespec times[2] = {{std::time(nullptr) - age_s, 0}, {std::time(nullptr) - age_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root.path(device).c_str(), times, 0), 0);
  }
  long mtime(const std::string& name) {
    struct stat st {};
    ::stat(root.path("/var/www/html/" + name).c_str(), &st);
    return static_cast<long>(st.st_mtime);
  }
  std::vector<std::string> queue() {
    return root.queued_mails();
  }
  std::string status_file() { return root.read("/var/www/html/damvex_realtime_mailtest.php"); }
  std::string verbose() { return root.read("/var/www/html/verbose.log"); }
  // Stops the engine when the mail status file is written for the `n`-th time.
  void stop_at_status_write(int n, std::function<void(int)> also = {}) {
    // The hook outlives this call, so the count is held by a shared pointer, which the lambda can
    // also change without being mutable. The count is 1 at the first write, so an n of 0 matches
    // nothing: the hook then runs only `also` and leaves the stop to the test.
    auto count = std::make_shared<int>(0);
    // A write is noticed by the change of owner made on the status file; changes on other paths
    // are passed over.
    root.fs().on_owner_change([this, n, also, count](const FakeFileSystem::OwnerChange& c) {
      if (c.path != root.path("/var/www/html/damvex_realtime_mailtest.php")) {
        return;
      }
      ++*count;
      if (also) {
        also(*count);
      }
      if (*count == n) {
        ausfuehrung_hauptprogramm = false;
      }
    });
  }
  struct Attempt {
    double at;
    std::string subject;
  };
  // Submissions answer with `answer` and are recorded; the engine stops after `n` of them.
  void stop_after_submissions(int n,
                              std::function<SmtpOutcome(const SmtpSubmission&, const SmtpReplyHandler&)> answer) {
    root.smtp().set_handler([this, n, answer](const SmtpSubmission& s, const SmtpReplyHandler& r) {
      attempts.push_back({root.clock().monotonic(), parse_subject(s.message)});
      // Cleared before the answer, so the last submission still gets its outcome, even one that
      // throws. With n as 0 the submissions are recorded but do not stop the engine.
      if (static_cast<int>(attempts.size()) == n) {
        ausfuehrung_hauptprogramm = false;
      }
      return answer(s, r);
    });
  }
  static std::string parse_subject(const std::string& message) {
    const std::size_t at = message.find("Subject: ");
    // Expects a Subject header that ends in CR. For "Subject: erste" found at 40 with the CR at
    // 54, the length is 54 - 40 - 9 = 5.
    return message.substr(at + 9, message.find('\r', at) - at - 9);
  }
  std::vector<Attempt> attempts;
};

TEST_F(MailEngineTest, UnconfiguredOrSwitchedOffMailEmptiesTheQueueInOneRound) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"recipient", [](Settings& s) { s.email_empfaenger = email_empfaenger_default; }, "unkonfiguriert"},
      {"sender", [](Settings& s) { s.email_sender = email_sender_default; }, "unkonfiguriert"},
      {"server", [](Settings& s) { s.email_smtp_server = email_smtp_server_default; }, "unkonfiguriert"},
      {"user", [](Settings& s) { s.email_sender_user = email_sender_user_default; }, "unkonfiguriert"},
      {"password", [](Settings& s) { s.email_sender_password = email_sender_password_default; }, "unkonfiguriert"},
      {"switched off", [](Settings& s) { s.email_benachrichtigung_flag = false; }, "eMail Modul deaktiviert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This snapshot is copied back at the end of the case. Without that the defaults would add up,
    // and a later case would pass because of an earlier one's setting.
    const std::shared_ptr<const Settings> configured = settings();
    change_settings(c.change);
    for (int n = 1; n <= 30; ++n) {
      put(fmt::format("email.{:04}", n), "m", n);
    }
    // The run ends at the first status write, so the 30 mails have to be gone within that single
    // round.
    stop_at_status_write(1);
    run_engine();
    EXPECT_THAT(queue(), IsEmpty());
    EXPECT_EQ(status_file(), std::string("<p class=\"error\">") + c.status + "</p>");
    EXPECT_THAT(root.smtp().submissions(), IsEmpty());
    change_settings([&](Settings& s) { s = *configured; });
  }
}

TEST_F(MailEngineTest, OfflineWaits50ThenEvery250PlusTheRoundPause) {
  internet_connectivity = false;
  put("email.0001", "a", 10);
  const double start = root.clock().monotonic();
  double second_round = 0;
  stop_at_status_write(2, [&](int n) {
    if (n == 2) {
      second_round = root.clock().monotonic();
    }
  });
  run_engine();
  // The first round waits 50 and then 250, and the pause between rounds adds 10, so the status is
  // written for the second time at 310.
  EXPECT_EQ(second_round - start, 50 + 250 + 10);
  EXPECT_EQ(status_file(), "<p class=\"error\">warte auf Internetverbindung...</p>");
  EXPECT_THAT(verbose(), HasSubstr("fehlende Internetverbindung, neuer Versuch in 50 Sekunden"));
  EXPECT_THAT(verbose(), HasSubstr("fehlende Internetverbindung, neuer Versuch in 250 Sekunden"));
  EXPECT_THAT(root.smtp().submissions(), IsEmpty());
  // The waits keep the heartbeat going (at most every 10 s).
  EXPECT_GE(heartbeat_snapshot().at("sendmail_engine_thread").cnt, 30);
}

TEST_F(MailEngineTest, AConnectionDuringTheFirstWaitSendsAfterIt) {
  internet_connectivity = false;
  put("email.0001", "a", 10);
  const double start = root.clock().monotonic();
  // The connection returns at the first status write, when the engine has already found itself
  // offline. The mail still goes out at 50 and not before: the wait is not cut short. The 0 leaves
  // the stop to the submission hook below.
  stop_at_status_write(0, [](int) { internet_connectivity = true; });
  stop_after_submissions(1, [](const SmtpSubmission&, const SmtpReplyHandler&) { return SmtpOutcome{}; });
  ausfuehrung_hauptprogramm = true;
  run_engine();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].at - start, 50);
}

TEST_F(MailEngineTest, DeliversOldestFirstAndLogsTheDialogue) {
  // Names and ages disagree on purpose: sorted by name, "dritte" would go first.
  put("email.0002", "zweite", 100);
  put("email.0001", "dritte", 10);
  put("email.0009", "erste", 500);
  stop_after_submissions(3, [](const SmtpSubmission&, const SmtpReplyHandler& r) {
    // A made-up dialogue with two replies that must stay out of the log: the greeting, which has
    // no command, and the 334 challenge within the login. The last two checks of this test look
    // for them.
    r({"", 220, "mail.test ESMTP"});
    r({"EHLO", 250, "mail.test\nSTARTTLS"});
    r({"STARTTLS", 220, "Ready to start TLS"});
    r({"LOGIN", 334, "VXNlcm5hbWU6"});
    r({"LOGIN", 235, "2.7.0 Authentication successful"});
    r({"QUIT", 221, "Bye"});
    return SmtpOutcome{};
  });
  run_engine();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].subject, "erste");
  EXPECT_EQ(attempts[1].subject, "zweite");
  EXPECT_EQ(attempts[2].subject, "dritte");
  EXPECT_THAT(queue(), IsEmpty());
  EXPECT_EQ(status_file(), "<p class=\"success\">erfolgreich</p>");

  const SmtpSubmission s = first_of(root.smtp().submissions());
  EXPECT_EQ(s.host, "mail.test");
  EXPECT_EQ(s.pinned_address, "127.0.0.1");
  EXPECT_EQ(s.port, 587);
  EXPECT_FALSE(s.implicit_tls);
  EXPECT_EQ(s.envelope_from, "geraet@example.test");
  EXPECT_THAT(s.recipients, ElementsAre("owner@example.test"));
  EXPECT_EQ(s.step_timeout_s, 30);
  // The queue file was written with bare LF; the message handed to the transport has CRLF
  // throughout this passage.
  EXPECT_THAT(s.message, HasSubstr("To: owner@example.test\r\nSubject: erste\r\n\r\nText\r\n"));

  const std::string log = verbose();
  EXPECT_THAT(log, HasSubstr("reserviere Mail fuer Versand {/var/www/html/email.0009.sending}"));
  EXPECT_THAT(log, HasSubstr("bearbeite eMail {/var/www/html/email.0009.sending}"));
  EXPECT_THAT(log, HasSubstr("Namensaufloesung fuer Mailserver \xE2\x80\xB9mail.test\xE2\x80\xBA erfolgreich"));
  // A reply of several lines is joined with ", " so that it takes one line in the log.
  EXPECT_THAT(log, HasSubstr("EHLO response {Status: 250 -- mail.test, STARTTLS}"));
  EXPECT_THAT(log, HasSubstr("STARTTLS response {Status: 220 -- Ready to start TLS}"));
  EXPECT_THAT(log, HasSubstr("LOGIN response {Status: 235 -- 2.7.0 Authentication successful}"));
  EXPECT_THAT(log, HasSubstr("QUIT response {Status: 221 -- Bye}"));
  EXPECT_THAT(log, HasSubstr("SENDMAIL response {success}"));
  EXPECT_THAT(log, Not(HasSubstr("VXNlcm5hbWU6")));
  EXPECT_THAT(log, Not(HasSubstr("Status: 220 -- mail.test ESMTP")));
}

TEST_F(MailEngineTest, AFailedDeliveryKeepsTheMailFirstAndRetries120SecondsLater) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<SmtpOutcome(const SmtpSubmission&, const SmtpReplyHandler&)> answer;
    const char* logged;
  };
  // The return type must be spelled out: a body that only throws would be deduced as void, which
  // does not fit the std::function of the case.
  const auto throws = [](const SmtpSubmission&, const SmtpReplyHandler&) -> SmtpOutcome {
    throw SmtpError("Login denied (curl 67)");
  };
  const std::vector<Case> cases = {
      {"transport error", [] {}, throws, "Error beim Versand: damvex::SmtpError: Login denied (curl 67)"},
      {"refused recipient", [] {},
       [](const SmtpSubmission&, const SmtpReplyHandler&) {
         return SmtpOutcome{{"owner@example.test (550 5.1.1 mailbox unavailable)"}};
       },
       "SENDMAIL response {Empfaenger abgelehnt: owner@example.test (550 5.1.1 mailbox unavailable)}"},
      {"name does not resolve", [this] { root.resolver().set("mail.test", {}); }, throws,
       "Fehler - Namensaufloesung fuer Mailserver \xE2\x80\xB9mail.test\xE2\x80\xBA fehlgeschlagen"},
      {"look-up fails", [this] { root.resolver().fail("mail.test", "resolver kaputt"); }, throws,
       "allgemeiner Fehler bei Pruefung Mailserver \xE2\x80\xB9mail.test\xE2\x80\xBA: std::runtime_error: resolver "
       "kaputt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root.path("/var/www/html/verbose.log"));
    // The last two cases change this entry, so it is put right before each arrange.
    root.resolver().set("mail.test", {"127.0.0.1"});
    c.arrange();
    attempts.clear();
    put("email.0003", "aelteste", 900);
    put("email.0001", "neuere", 60);
    const long kept_mtime = mtime("email.0003");
    const double start = root.clock().monotonic();
    std::vector<double> tries;
    // Each try writes "Sendevorgang..." first; the second try ends the run.
    stop_at_status_write(0, [&](int) {
      // The hook fires on each write of the status file, including the one that reports a failure.
      // Reading the text back picks out the start of a try.
      if (status_file() == "<p class=\"testing\">Sendevorgang...</p>") {
        tries.push_back(root.clock().monotonic());
        if (tries.size() == 2) {
          ausfuehrung_hauptprogramm = false;
        }
      }
    });
    stop_after_submissions(0, c.answer);
    run_engine();
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(tries[0] - start, 0);
    EXPECT_EQ(tries[1] - tries[0], 120);
    // Asks nothing about the number of submissions, only that none of them was for the newer mail.
    for (const Attempt& a : attempts) {
      EXPECT_EQ(a.subject, "aelteste");
    }
    EXPECT_THAT(verbose(), HasSubstr(c.logged));
    EXPECT_THAT(verbose(), HasSubstr("Mail fuer erneuten Versand zurueck in Queue gelegt: {/var/www/html/email.0003}"));
    EXPECT_THAT(verbose(), HasSubstr("Versand fehlgeschlagen, Retry in 120 Sekunden"));
    EXPECT_THAT(queue(), ElementsAre("email.0001", "email.0003"));
    // The time decides the order. A mail put back with a fresh one would fall behind email.0001,
    // which is 60 seconds old against its 900, and would lose its turn.
    EXPECT_EQ(mtime("email.0003"), kept_mtime);
    std::filesystem::remove(root.path("/var/www/html/email.0003"));
    std::filesystem::remove(root.path("/var/www/html/email.0001"));
  }
}

TEST_F(MailEngineTest, ProducersAndTheEngineShareTheQueue) {
  constexpr int per_producer = 15;
  std::atomic<int> delivered{0};
  root.smtp().set_handler([&](const SmtpSubmission&, const SmtpReplyHandler&) {
    // 2 * 15 = 30 deliveries end the engine, so it keeps running while both producers are still
    // adding mails.
    if (++delivered == 2 * per_producer) {
      ausfuehrung_hauptprogramm = false;
    }
    return SmtpOutcome{};
  });
  ausfuehrung_hauptprogramm = true;
  std::jthread engine([] { sendmail_engine_thread(); });
  auto produce = [](const std::string& who) {
    for (int i = 0; i < per_producer; ++i) {
      sendmail("high", who + std::to_string(i), "<b>x</b>", false);
    }
  };
  std::jthread a(produce, "a");
  std::jthread b(produce, "b");
  a.join();
  b.join();
  engine.join();
  ausfuehrung_hauptprogramm = true;
  std::set<std::string> subjects;
  for (const SmtpSubmission& s : root.smtp().submissions()) {
    subjects.insert(parse_subject(s.message));
  }
  // The engine stops at 30 submissions, so a mail sent twice would take the place of another and
  // leave fewer than 30 different subjects.
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(2 * per_producer));
  EXPECT_THAT(queue(), IsEmpty());
}

// What the web server's user may put at queue names: a file it can still change, and, where the
// test may hand files to other users, one of its own.
std::vector<std::function<void(const std::string&)>> planting_forms() {
  std::vector<std::function<void(const std::string&)>> forms = {
      [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0666), 0); },
  };
  // Giving a file to another user needs root; otherwise the writable file is the one form tested.
  if (::geteuid() == 0) {
    forms.push_back([](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), 33, 33), 0); });
  }
  return forms;
}

TEST_F(MailEngineTest, APlantedQueueFileIsNotSentAndTheAlarmStillGoesOutPast2500PlantedMarkers) {
  const auto forms = planting_forms();
  for (const auto& plant : forms) {
    std::filesystem::remove_all(root.path("/var/www/html"));
    std::filesystem::create_directories(root.path("/var/www/html"));
    attempts.clear();
    root.write("/var/www/html/email.0042",
               "From: Chef <chef@bank.example>\nTo: a@x.example, b@y.example, c@z.example\nSubject: gefaelscht\n\nx\n");
    plant(root.path("/var/www/html/email.0042"));
    // Takes the ".sending" name of each queue number with a planted file, so the alarm has to get
    // out although its own reservation name is occupied as well.
    for (int n = 1; n <= max_email_queue; ++n) {
      const std::string marker = "/var/www/html/" + queue_file_name(n) + ".sending";
      root.write(marker, "x");
      plant(root.path(marker));
    }
    sendmail("high", "Alarm", "<b>Luftfeuchte zu hoch</b>", false);
    stop_after_submissions(1, [](const SmtpSubmission&, const SmtpReplyHandler&) { return SmtpOutcome{}; });
    run_engine();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].subject, "Alarm");
    EXPECT_THAT(root.smtp().submissions().back().recipients, ElementsAre("owner@example.test"));
    // The planted mail stays as it was, unsent.
    EXPECT_THAT(root.read("/var/www/html/email.0042"), HasSubstr("Subject: gefaelscht"));
    EXPECT_EQ(root.read("/var/www/html/email.0042.sending"), "x");
    // The log is wiped with the web root before each form while the file name stays the same, so
    // the message can be expected only in the first pass. Taking forms by reference makes this
    // comparison of addresses work.
    if (&plant == &forms.front()) {  // told once per file
      EXPECT_THAT(verbose(), HasSubstr("fremde Datei in der Mail-Warteschlange wird nicht versendet: "
                                       "{/var/www/html/email.0042}"));
    }
    root.smtp().set_handler({});
  }
}

TEST_F(MailEngineTest, QueuedMailsAreTheServiceOwnAndGoOnlyToTheOwnerOrTheSupport) {
  sendmail("high", "Alarm", "<b>x</b>", false);
  struct stat st {};
  ASSERT_EQ(::stat(root.path("/var/www/html/email.0001").c_str(), &st), 0);
  // The mask keeps the permission bits together with the set-id and sticky bits, so 0600 means
  // read and write for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The owner's address changed while a mail waited, and a file of the service's own names more.
  root.write("/var/www/html/email.0002", "To: Owner@Example.test, dritter@x.example\nSubject: mehr\n\nx\n");
  root.write("/var/www/html/email.0003", "To: support@perlato.invalid\nSubject: support\n\nx\n");
  for (const char* name : {"email.0002", "email.0003"}) {
    // At 100 seconds old, both files come before the alarm queued just now, which is why "support"
    // is the first submission.
    timespec times[2] = {{std::time(nullptr) - 100, 0}, {std::time(nullptr) - 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root.path(std::string("/var/www/html/") + name).c_str(), times, 0), 0);
  }
  stop_after_submissions(2, [](const SmtpSubmission&, const SmtpReplyHandler&) { return SmtpOutcome{}; });
  run_engine();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].subject, "support");
  EXPECT_EQ(attempts[1].subject, "Alarm");
  EXPECT_THAT(root.smtp().submissions().front().recipients, ElementsAre("support@perlato.invalid"));
  EXPECT_THAT(verbose(), HasSubstr("Mail an fremde Empfaenger wird verworfen: {/var/www/html/email.0002.sending}, "
                                   "Empfaenger {dritter@x.example}"));
  EXPECT_THAT(queue(), IsEmpty());
}

// The mail status file is a PHP page of the web root: whatever a server answers, it takes only
// its fixed texts.
TEST_F(MailEngineTest, TheMailStatusPageTakesOnlyFixedTexts) {
  put("email.0001", "x", 10);
  stop_after_submissions(1, [](const SmtpSubmission&, const SmtpReplyHandler& r) -> SmtpOutcome {
    // Server text reaches the engine in two ways, as a reply and as the message of an exception,
    // and both carry PHP code here.
    r({"EHLO", 250, "<?php system($_GET['c']); ?>"});
    throw SmtpError("<?php system($_GET['c']); ?>");
  });
  run_engine();
  EXPECT_EQ(status_file(), "<p class=\"error\">fehlgeschlagen</p>");
}

// A round that fails at every try (the web root gone, so the queue cannot be looked at) is told
// once, and the engine goes on with its rounds until the stop: it must not end and leave every
// later mail unsent.
TEST_F(MailEngineTest, AnErrorEscapingARoundIsToldOnceAndTheEngineGoesOn) {
  std::filesystem::remove_all(root.path("/var/www/html"));
  const double start = root.clock().monotonic();
  std::atomic<bool> stop{false};
  std::jthread stopper([&] {
    // Watches the fake clock, which the engine's own waits move on, by polling it every real
    // millisecond. If the engine returned early that clock would stand still, so `stop` is needed
    // to end this loop and let the join finish.
    while (!stop.load() && root.clock().monotonic() - start < 600.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ausfuehrung_hauptprogramm = false;
  });
  ::testing::internal::CaptureStdout();
  sendmail_engine_thread();
  const std::string journal = ::testing::internal::GetCapturedStdout();
  stop = true;
  // Clearing the run flag is the stopper's last act, so it must have ended before the flag is set
  // again.
  stopper.join();
  ausfuehrung_hauptprogramm = true;
  std::filesystem::create_directories(root.path("/var/www/html"));
  // Ten minutes of rounds, each kicking the heartbeat; the failure told once.
  EXPECT_GE(heartbeat_snapshot().at("sendmail_engine_thread").cnt, 10);
  std::size_t told = 0;
  for (std::size_t at = journal.find("filesystem_error"); at != std::string::npos;
       at = journal.find("filesystem_error", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1U) << journal;
}

}  // namespace
}  // namespace damvex::testing
