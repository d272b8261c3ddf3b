#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/smtp_transport.hpp"

namespace damvex {

// Records every submission and answers it through a handler; without one it plays a server that
// takes every message (EHLO, LOGIN and QUIT replies, no refusal). Tests that need the real
// dialogue let the handler pass the submission on to a LinuxSmtpTransport.
class FakeSmtpTransport final : public SmtpTransport {
 public:
  using Handler = std::function<SmtpOutcome(const SmtpSubmission&, const SmtpReplyHandler&)>;

  SmtpOutcome send(const SmtpSubmission& submission, const SmtpReplyHandler& on_reply) override;

  void set_handler(Handler handler);
  // The submissions in order (the latest `kept_records` at least).
  std::vector<SmtpSubmission> submissions() const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<SmtpSubmission> submissions_;
};

}  // namespace damvex
