/*
 * Records each submission, then answers it through the handler set at that moment or, without one,
 * with three fixed successful replies and a default outcome.
 */
#include "platform/fake/fake_smtp_transport.hpp"

#include "platform/fake/fake_records.hpp"

namespace damvex {

SmtpOutcome FakeSmtpTransport::send(const SmtpSubmission& submission, const SmtpReplyHandler& on_reply) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    keep_recent(submissions_);
    submissions_.push_back(submission);
    handler = handler_;
  }
  // The handler runs as a copy outside the lock, so it may call submissions() or set_handler()
  // without deadlocking.
  if (handler) {
    return handler(submission, on_reply);
  }
  if (on_reply) {
    on_reply({"EHLO", 250, "fake.smtp\nAUTH LOGIN PLAIN"});
    on_reply({"LOGIN", 235, "2.7.0 Authentication successful"});
    on_reply({"QUIT", 221, "Bye"});
  }
  return {};
}

void FakeSmtpTransport::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<SmtpSubmission> FakeSmtpTransport::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

}  // namespace damvex
