#pragma once

#include <string>

#include "platform/smtp_transport.hpp"

namespace damvex {

// SMTP over libcurl: "smtps://" for implicit TLS, else "smtp://" with STARTTLS required; peer
// and host name verified.
class LinuxSmtpTransport final : public SmtpTransport {
 public:
  // `ca_file`: the trusted authorities (PEM); empty: the system's store.
  explicit LinuxSmtpTransport(std::string ca_file = "");

  SmtpOutcome send(const SmtpSubmission& submission, const SmtpReplyHandler& on_reply) override;

 private:
  std::string ca_file_;
};

}  // namespace damvex
