// Queued mail files in the web root, as the mail engine finds them after a restart and sends
// them: it reserves the oldest, reads its recipients from the headers and hands on its lines.

#include <cstddef>
#include <cstdint>

#include "foundation/mail/mail_message.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

// Runs one mail through recovery, reservation, header reading and line-ending conversion; the
// order matters, since the reservation can find the input only once recovery has put it back in
// the queue.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::string_view text = as_text(data, size);
  root.write(queue_device_path("email.0003.sending"), text);
  // A second mail with a higher number makes the order testable: 0003 must come out before 0005.
  root.write(queue_device_path("email.0005"), "Subject: zweite\r\n\r\nx\r\n");
  // Taken after both files are planted, so that they do not count as changes.
  const auto before = root.snapshot();
  no_exception_escapes("mail queue", [&] {
    recover_sending_emails();
    const auto reserved = reserve_next_email_for_sending();
    if (!reserved || reserved->queue_name != "email.0003") {
      fuzz_fail("the left-over mail is not the first in line again");
    }
    const auto content = root.read(queue_device_path(reserved->sending_name));
    // A missing file compares unequal as well, so this check also covers the dereferences of
    // content below.
    if (content != std::string(text)) {
      fuzz_fail("the queued mail changed on its way through the queue");
    }
    for (const char* header : {"To", "Cc", "Bcc", "From"}) {
      for (const std::string& address : message_header_addresses(*content, header)) {
        if (address.find_first_of("\r\n") != std::string::npos) {
          fuzz_fail("a recipient address with a line break");
        }
      }
    }
    const std::string crlf = to_crlf(*content);
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 1)) {
      // The test for position 0 comes first because a leading line feed has no character before it
      // to look at.
      if (at == 0 || crlf[at - 1] != '\r') {
        fuzz_fail("to_crlf left a bare line feed");
      }
    }
  });
  if (const std::string changed = changed_outside(before, root.snapshot(), {"/var/www/html/email.", "/var/www/html/verbose.log", "/var/www/html/damvex_err.log", "/var/log/"}); !changed.empty()) {
    fuzz_fail("mail queue: " + changed);
  }
  return 0;
}
