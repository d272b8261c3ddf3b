/*
 * Sends mail through the real SMTP transport to a local test server and checks what arrives, what
 * is refused and what the reply handler sees. Each test starts a server with the suite's
 * certificates, derives a matching submission from it and passes that to a transport, which in all
 * but the last test gets the test CA. Failures of connection, certificate or login surface as
 * SmtpError, while a refused recipient is part of the outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "foundation/mail/mail_message.hpp"
#include "platform/linux/linux_smtp_transport.hpp"
#include "support/smtp_test_server.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The last line starts with a dot, which SMTP would otherwise read as part of its end-of-data
// mark. The lines end in CRLF already, so the received text can be compared byte for byte.
const std::string message_text =
    "From: Geraet <geraet@example.test>\r\nTo: owner@example.test\r\nSubject: Probe\r\n\r\nHallo\r\n.punkt\r\n";

// Port, TLS mode and login are read from the server, so a test changes the server's options and
// the submission follows. The host name still matters with a pinned address, because the
// certificate is checked against it.
SmtpSubmission submission_for(const SmtpTestServer& server) {
  SmtpSubmission s;
  s.host = "mail.test";  // not in any DNS: only the pinned address leads to the server
  s.port = server.port();
  s.implicit_tls = server.options().mode == "implicit";
  s.pinned_address = "127.0.0.1";
  s.user = server.options().user;
  s.password = server.options().password;
  s.envelope_from = "geraet@example.test";
  s.recipients = {"owner@example.test"};
  s.message = message_text;
  s.step_timeout_s = 10;
  return s;
}

struct Dialogue {
  std::vector<SmtpReply> replies;
  // The handler keeps a pointer to this object, so the Dialogue has to stay in place until send()
  // has returned.
  SmtpReplyHandler handler() {
    return [this](const SmtpReply& r) { replies.push_back(r); };
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const SmtpReply& r : replies) {
      out.push_back(r.step + " " + std::to_string(r.code));
    }
    return out;
  }
};

class SmtpTransportTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the tests of the suite; the pointer is valid only
  // between this call and the tear-down.
  static void SetUpTestSuite() { certificates = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }
  static TestCertificates* certificates;
};
TestCertificates* SmtpTransportTest::certificates = nullptr;

TEST_F(SmtpTransportTest, DeliversByStarttlsAndImplicitTlsWithVerifiedCertificate) {
  for (const std::string mode : {"starttls", "implicit"}) {
    SCOPED_TRACE(mode);
    SmtpTestServer server(*certificates, {.mode = mode});
    LinuxSmtpTransport transport(certificates->ca_file);
    Dialogue dialogue;
    const SmtpOutcome outcome = transport.send(submission_for(server), dialogue.handler());

    EXPECT_THAT(outcome.refused, IsEmpty());
    const std::vector<ReceivedMail> got = server.received();
    // Stops here on an empty list, since the checks below index the first mail.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mail_from, "geraet@example.test");
    EXPECT_THAT(got[0].rcpt_tos, ElementsAre("owner@example.test"));
    // The dot at a line start is stuffed on the wire and comes back as written.
    EXPECT_EQ(got[0].data, message_text);
    const std::vector<std::string> steps = dialogue.steps();
    if (mode == "starttls") {
      EXPECT_THAT(steps, ::testing::IsSupersetOf({"EHLO 250", "STARTTLS 220", "LOGIN 235", "QUIT 221"}));
      // STARTTLS makes the client forget what the server offered in the clear, so a second EHLO
      // has to follow inside TLS.
      EXPECT_EQ(std::count(steps.begin(), steps.end(), "EHLO 250"), 2);
    } else {
      EXPECT_THAT(steps, ::testing::IsSupersetOf({"EHLO 250", "LOGIN 235", "QUIT 221"}));
      EXPECT_THAT(steps, Not(::testing::Contains("STARTTLS 220")));
    }
    // Replies may end up in front of a user, so the password must not appear in them, neither
    // plain nor in the Base64 form a login step can send.
    const std::string secret = submission_for(server).password;
    for (const SmtpReply& r : dialogue.replies) {
      EXPECT_THAT(r.text, Not(HasSubstr(secret)));
      EXPECT_THAT(r.text, Not(HasSubstr(base64_encode(secret))));
    }
  }
}

// Each case spoils one thing in an otherwise valid submission or server. With "other.test" the
// pinned address still leads to the same server, so only the name check can fail. The line end in
// the sender would turn RSET into a command of its own.
TEST_F(SmtpTransportTest, RefusesWhatCannotBeTrusted) {
  struct Case {
    const char* name;
    SmtpServerOptions server;
    std::function<void(SmtpSubmission&)> change;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"server without STARTTLS", {.mode = "plain"}, [](SmtpSubmission&) {}, "STARTTLS"},
      {"unknown CA", {.rogue_certificate = true}, [](SmtpSubmission&) {}, "certificate"},
      {"implicit TLS, unknown CA",
       {.mode = "implicit", .rogue_certificate = true},
       [](SmtpSubmission&) {},
       "certificate"},
      {"host name mismatch", {}, [](SmtpSubmission& s) { s.host = "other.test"; }, "other.test"},
      {"wrong password", {}, [](SmtpSubmission& s) { s.password = "falsch"; }, "Login denied"},
      {"line end in an address", {}, [](SmtpSubmission& s) { s.envelope_from = "a@b\r\nRSET"; }, "Absender"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpTestServer server(*certificates, c.server);
    LinuxSmtpTransport transport(certificates->ca_file);
    SmtpSubmission s = submission_for(server);
    // Applied after the submission was derived from the server, so the change is not overwritten.
    c.change(s);
    Dialogue dialogue;
    try {
      transport.send(s, dialogue.handler());
      ADD_FAILURE() << "no error";
    } catch (const SmtpError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error_part));
    }
    // An error alone is not enough: in none of the cases may the server have accepted a message.
    EXPECT_THAT(server.received(), IsEmpty());
  }
}

// The refusal does not throw. It is returned as the address with the server's reply in brackets,
// and as the only recipient was refused, no message is delivered.
TEST_F(SmtpTransportTest, ReportsRefusedRecipientsAndDeliversNothing) {
  SmtpTestServer server(*certificates, {.refuse = {"owner@example.test"}});
  LinuxSmtpTransport transport(certificates->ca_file);
  Dialogue dialogue;
  const SmtpOutcome outcome = transport.send(submission_for(server), dialogue.handler());
  EXPECT_THAT(outcome.refused, ElementsAre("owner@example.test (550 5.1.1 mailbox unavailable)"));
  EXPECT_THAT(server.received(), IsEmpty());
}

// Without a CA file the transport falls back on the system's certificates, where the test CA is
// unknown. The empty handler shows that a caller need not listen to the replies.
TEST_F(SmtpTransportTest, SystemStoreDoesNotTrustTheTestCa) {
  SmtpTestServer server(*certificates);
  LinuxSmtpTransport transport;
  EXPECT_THROW(transport.send(submission_for(server), {}), SmtpError);
}

}  // namespace
}  // namespace damvex::testing
