/*
 * Sends queued mails through the real SMTP transport to a local test server and checks what
 * arrives, what goes back into the queue and what the logs hold. The fixture fakes name look-up
 * and the web page that renders the graphs, while a handler on the fake SMTP port hands each
 * submission to the libcurl transport and notes its time. Those notes also end the engine: at the
 * n-th one the handler clears the global run flag. A test therefore queues its mails, installs the
 * handler and starts with an empty list of tries before it calls run_engine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/mail/mail_engine.hpp"
#include "foundation/mail/mail_message.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "network/internet_check.hpp"
#include "platform/linux/linux_smtp_transport.hpp"
#include "support/mime_reader.hpp"
#include "support/smtp_test_server.hpp"
#include "support/temp_root.hpp"

// The mail path end to end: `sendmail` queues, the engine delivers through libcurl to aiosmtpd on
// loopback, with TLS verified against a CA made for this run.

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class MailDeliveryTest : public RootTest {
 protected:
  // One CA serves the whole suite. The raw static pointer owns it from before the first test until
  // after the last.
  static void SetUpTestSuite() { certificates = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }

  MailDeliveryTest() {
    internet_connectivity = true;
    root.resolver().set("mail.test", {"127.0.0.1"});
    root.resolver().set("other.test", {"127.0.0.1"});
    // Stands in for the page that draws a graph: the picture appears as a file and the reply stays
    // empty. A URL with "image=damvex&" yields damvex.png holding "\x89PNG damvex", which a test
    // can recognise in the attachment. Without an '&' the length runs far past the end, and substr
    // stops at the end of the URL.
    root.http().on("http://keller.local/damvex_grafik.php?image=", [this](const FakeHttpClient::Request& r) {
      const std::size_t at = r.url.find("image=") + 6;
      const std::string image = r.url.substr(at, r.url.find('&') - at);
      root.write("/var/www/html/" + image + ".png", "\x89PNG " + image);
      return HttpResponse{200, ""};
    });
  }
  // Both flags are global, so they are put back here for the tests that follow.
  ~MailDeliveryTest() override {
    internet_connectivity = false;
    ausfuehrung_hauptprogramm = true;
  }

  void configure_for(const SmtpTestServer& server, const std::string& host = "mail.test") {
    change_settings([&](Settings& s) {
      // The literal is split because a hex escape takes in each hex digit that follows it: written
      // in one piece, the 'c' of "che" would become part of \xBC.
      s.geraetename_html =
          "Entfeuchter K\xC3\xBC"
          "che";
      s.self_url_root = "http://keller.local/";
      s.email_empfaenger = "owner@example.test";
      s.email_sender = "geraet@example.test";
      s.email_smtp_server = host;
      s.email_smtp_port = server.port();
      // Any mode but "implicit" leaves the flag off, also "plain", where the client then looks for
      // a STARTTLS that the server does not offer.
      s.email_smtp_ssl_flag = server.options().mode == "implicit";
      s.email_sender_user = server.options().user;
      s.email_sender_password = server.options().password;
    });
  }

  // Delivery through the real transport; the engine stops after `n` tries of the transport.
  void deliver_through_libcurl(int n) {
    root.smtp().set_handler([this, n](const SmtpSubmission& s, const SmtpReplyHandler& r) {
      tries.push_back(root.clock().monotonic());
      // The flag is cleared before the n-th submission is sent, not after it, so that it is
      // cleared even when send throws. That submission still runs to its end.
      if (static_cast<int>(tries.size()) == n) {
        ausfuehrung_hauptprogramm = false;
      }
      LinuxSmtpTransport transport(certificates->ca_file);
      return transport.send(s, r);
    });
  }

  void run_engine() {
    // The engine runs on the test's thread and returns once the flag is cleared, so a handler that
    // reaches its count must be in place. The flag is set again afterwards for the next run.
    ausfuehrung_hauptprogramm = true;
    sendmail_engine_thread();
    ausfuehrung_hauptprogramm = true;
  }

  long mtime(const std::string& name) {
    struct stat st {};
    ::stat(root.path("/var/www/html/" + name).c_str(), &st);
    // Milliseconds, so that a file written anew within the same second still shows a different
    // time: 5 s and 250000000 ns give 5250.
    return static_cast<long>(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
  }
  std::string verbose() { return root.read("/var/www/html/verbose.log"); }
  // Every file the program wrote below the root.
  std::string everything_written() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.dir())) {
      // With start position 0, rfind can match nowhere but at the beginning of the name. This
      // leaves out queue files such as email.0001 and email.0001.sending.
      if (e.is_regular_file() && e.path().filename().string().rfind("email.", 0) != 0) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        all += s.str();
      }
    }
    return all;
  }

  static TestCertificates* certificates;
  std::vector<double> tries;
};
TestCertificates* MailDeliveryTest::certificates = nullptr;

TEST_F(MailDeliveryTest, DeliversByStarttlsAndByImplicitTls) {
  for (const std::string mode : {"starttls", "implicit"}) {
    SCOPED_TRACE(mode);
    SmtpTestServer server(*certificates, {.mode = mode});
    configure_for(server);
    unset_letzte_mail_gesendet();
    sendmail("high", "Feuchtealarm\r\nBcc: fremder@example.test", "<b>Alarm</b>\n");
    root.clock().advance(900);
    // The deny file exists only while the second mail is queued and is gone before the engine
    // runs. The missing temperature graph below thus shows that the pictures are chosen in
    // sendmail, not at delivery.
    root.write("/var/www/html/grafik_temperatur.deny", "");
    sendmail("normal", "=?iso-8859-1?Q?Me=DFfehler?=", "<b>Hinweis</b>\n");
    std::filesystem::remove(root.path("/var/www/html/grafik_temperatur.deny"));
    tries.clear();
    deliver_through_libcurl(2);
    run_engine();

    const std::vector<ReceivedMail> got = server.received();
    ASSERT_EQ(got.size(), 2u);
    for (const ReceivedMail& r : got) {
      EXPECT_EQ(r.mail_from, "geraet@example.test");
      EXPECT_THAT(r.rcpt_tos, ElementsAre("owner@example.test"));
    }
    const MimeMessage high = parse_mime(got[0].data);
    EXPECT_EQ(decode_encoded_words(high.header("From")),
              "Entfeuchter K\xC3\xBC"
              "che <geraet@example.test>");
    EXPECT_THAT(high.header("From"), StartsWith("=?utf-8?b?"));
    EXPECT_EQ(high.header("To"), "owner@example.test");
    EXPECT_EQ(high.header("X-Priority"), "2");
    // The CR and LF are dropped, so the rest of the text stays within the Subject line and cannot
    // start a Bcc header. The recipient check above shows that the envelope gained no address
    // either.
    EXPECT_EQ(high.header("Subject"), "FeuchtealarmBcc: fremder@example.test");
    EXPECT_EQ(high.count("Bcc"), 0);
    ASSERT_EQ(high.parts.size(), 5u);
    EXPECT_THAT(high.parts[0].content, StartsWith("<b>Alarm</b>\n<br><br>"));
    EXPECT_THAT(high.parts[0].content, HasSubstr("fortlaufende Statusnummer: 000"));
    EXPECT_EQ(high.parts[1].header("Content-Type"), "image/png; name=\"damvex.png\"");
    EXPECT_EQ(high.parts[1].content, "\x89PNG damvex");
    EXPECT_EQ(high.parts[2].header("Content-Type"), "image/png; name=\"temperatur.png\"");
    EXPECT_EQ(high.parts[3].header("Content-Type"), "image/png; name=\"wasserdampf.png\"");
    EXPECT_EQ(high.parts[4].header("Content-Type"), "image/png; name=\"leistung.png\"");

    // A subject that is already an encoded word passes unchanged. With the temperature graph
    // denied, the text and three pictures remain, and wasserdampf moves up from index 3 to 2.
    const MimeMessage normal = parse_mime(got[1].data);
    EXPECT_EQ(normal.count("X-Priority"), 0);
    EXPECT_EQ(normal.header("Subject"), "=?iso-8859-1?Q?Me=DFfehler?=");
    ASSERT_EQ(normal.parts.size(), 4u);
    EXPECT_EQ(normal.parts[2].header("Content-Type"), "image/png; name=\"wasserdampf.png\"");

    EXPECT_FALSE(root.exists("/var/www/html/email.0001"));
    EXPECT_FALSE(root.exists("/var/www/html/email.0002"));
    EXPECT_EQ(root.read("/var/www/html/damvex_realtime_mailtest.php"), "<p class=\"success\">erfolgreich</p>");
    EXPECT_THAT(verbose(), HasSubstr("LOGIN response {Status: 235"));
    EXPECT_THAT(verbose(), HasSubstr("QUIT response {Status: 221"));
  }
}

TEST_F(MailDeliveryTest, EachFailurePutsTheMailBackAndRetriesItFirst120SecondsLater) {
  struct Case {
    const char* name;
    SmtpServerOptions server;
    std::string host;
    std::function<void()> change;
    std::string logged;
  };
  // other.test resolves to the same loopback address as mail.test, so that case reaches the server
  // and fails on the name alone.
  const std::vector<Case> cases = {
      {"server without STARTTLS", {.mode = "plain"}, "mail.test", [] {}, "Error beim Versand: damvex::SmtpError: "},
      {"unknown CA", {.rogue_certificate = true}, "mail.test", [] {}, "SSL certificate problem"},
      {"host name mismatch", {}, "other.test", [] {}, "other.test"},
      {"wrong password",
       {},
       "mail.test",
       [] { change_settings([](Settings& s) { s.email_sender_password = "x"; }); },
       "Login denied"},
      {"refused recipient",
       {.refuse = {"owner@example.test"}},
       "mail.test",
       [] {},
       "SENDMAIL response {Empfaenger abgelehnt: owner@example.test (550 5.1.1 mailbox unavailable)}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpTestServer server(*certificates, c.server);
    configure_for(server, c.host);
    // Has to follow configure_for, which would overwrite the wrong password with the right one.
    c.change();
    unset_letzte_mail_gesendet();
    sendmail("high", "erste", "x", false);
    sendmail("high", "zweite", "x", false);
    // The log starts empty for each case; otherwise the lines of earlier cases would satisfy the
    // text checks and raise the count of picks above 2.
    std::filesystem::remove(root.path("/var/www/html/verbose.log"));
    const long first_mtime = mtime("email.0001");
    tries.clear();
    deliver_through_libcurl(2);
    run_engine();

    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(tries[1] - tries[0], 120);
    EXPECT_THAT(server.received(), IsEmpty());
    EXPECT_THAT(verbose(), HasSubstr(c.logged));
    EXPECT_THAT(verbose(), HasSubstr("Mail fuer erneuten Versand zurueck in Queue gelegt: {/var/www/html/email.0001}"));
    // Both tries took the first mail; it is back under its name with its time.
    const std::string log = verbose();
    std::size_t picks = 0;
    for (std::size_t at = log.find("bearbeite eMail {/var/www/html/email.0001.sending}"); at != std::string::npos;
         at = log.find("bearbeite eMail {/var/www/html/email.0001.sending}", at + 1)) {
      ++picks;
    }
    EXPECT_EQ(picks, 2u);
    EXPECT_EQ(mtime("email.0001"), first_mtime);
    EXPECT_TRUE(root.exists("/var/www/html/email.0002"));
    EXPECT_EQ(root.read("/var/www/html/damvex_realtime_mailtest.php"), "<p class=\"error\">fehlgeschlagen</p>");
    // The undelivered mails must go, or the next case would start with them in the queue and could
    // not rely on its own first mail being email.0001.
    std::filesystem::remove(root.path("/var/www/html/email.0001"));
    std::filesystem::remove(root.path("/var/www/html/email.0002"));
  }
}

TEST_F(MailDeliveryTest, ThePasswordAndItsBase64FormsAppearInNoLog) {
  SmtpTestServer server(*certificates);
  configure_for(server);
  sendmail("high", "ok", "x", false);
  deliver_through_libcurl(1);
  run_engine();
  ASSERT_EQ(server.received().size(), 1u);

  change_settings([](Settings& s) { s.email_sender_password = "Falsch+Geheim/42"; });
  sendmail("high", "falsch", "x", false);
  deliver_through_libcurl(1);
  // The first run left one entry. Without the clear, the next try would make the size 2, the test
  // for 1 would not match and the engine would not stop.
  tries.clear();
  run_engine();

  const std::string written = everything_written();
  // Guards against an empty success: the absence of the password means something only if the login
  // dialogue was logged at all.
  ASSERT_THAT(written, HasSubstr("LOGIN response"));
  const std::string user = server.options().user;
  for (const std::string& password : {server.options().password, std::string("Falsch+Geheim/42")}) {
    // Besides the plain text, these are the forms a login puts on the wire: the password alone as
    // in AUTH LOGIN, and the NUL-separated triple of AUTH PLAIN with an empty or a repeated user
    // in front. The NULs are built with std::string(1, '\0') because a "\0" literal would convert
    // to an empty string.
    for (const std::string& form :
         {password, base64_encode(password),
          base64_encode(std::string(1, '\0') + user + std::string(1, '\0') + password),
          base64_encode(user + std::string(1, '\0') + user + std::string(1, '\0') + password)}) {
      EXPECT_THAT(written, Not(HasSubstr(form)));
    }
  }
}

}  // namespace
}  // namespace damvex::testing
