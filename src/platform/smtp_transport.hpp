#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace damvex {

// One message handed to an SMTP server.
struct SmtpSubmission {
  std::string host;  // also the name the server's certificate must carry
  int port = 25;
  bool implicit_tls = false;  // TLS from the first byte; otherwise plain text and STARTTLS, required
  // The address to connect to, found beforehand; empty: the transport resolves `host` itself.
  std::string pinned_address;
  std::string user;
  std::string password;
  std::string envelope_from;
  std::vector<std::string> recipients;
  std::string message;  // the whole message with CRLF line ends
  // For the connection and for each server reply.
  double step_timeout_s = 30.0;
};

// One complete server reply. `step` is the client command it answers ("EHLO", "STARTTLS",
// "LOGIN" for the AUTH exchange, "MAIL", "RCPT", "DATA", "QUIT"; empty for the greeting); `text`
// holds the reply's lines without their codes, joined by "\n".
struct SmtpReply {
  std::string step;
  int code = 0;
  std::string text;
};

struct SmtpOutcome {
  // Recipients the server refused, as "<address> (<code> <reply text>)"; nothing was delivered
  // then. Empty: the server took the message for every recipient.
  std::vector<std::string> refused;
};

// The dialogue failed before the message was accepted (connection, TLS, login, data).
class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SmtpReplyHandler = std::function<void(const SmtpReply&)>;

// SMTP submission with verified TLS: the server's certificate chain is checked against the
// trusted authorities and its host name against `host`. Client lines are never passed out: they
// carry the login in base64.
class SmtpTransport {
 public:
  virtual ~SmtpTransport() = default;

  // Sends one message; `on_reply` sees every server reply as it arrives. Throws `SmtpError`.
  virtual SmtpOutcome send(const SmtpSubmission& submission, const SmtpReplyHandler& on_reply) = 0;
};

}  // namespace damvex
