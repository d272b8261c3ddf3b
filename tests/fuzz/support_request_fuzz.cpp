// The support request file, as the web page's payload makes it: a request is either refused with
// an `Error` or gives a mail text that names the device's serial number (never the request's)
// and ends with its message, and a composed mail whose headers no text of the request can add to.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/mail/mail_message.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "maintenance/support_request.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  no_exception_escapes("support_request", [&] {
    SupportRequest request;
    try {
      request = parse_support_request(text);
    } catch (const Error&) {
      return;
    }
    SupportContext context;
    context.sn_hex_formatiert = "1000-0000-ABCD-0123";
    context.email_sender = "geraet@example.invalid";
    context.geraetename_html = request.name;
    const std::string body = support_mail_text(request, context);
    if (body.empty() || body.back() != '\n' || body.find("Seriennummer:   1000-0000-ABCD-0123\n") == std::string::npos) {
      fuzz_fail("the mail text lost its frame");
    }
    MailDraft draft;
    draft.from_name = request.name;
    draft.from_address = context.email_sender;
    draft.to = "help@maker.invalid";
    draft.subject = "Quarnivo Supportrequest";
    draft.text = body;
    const std::string mail = compose_mail(draft);
    if (message_header_addresses(mail, "To") != std::vector<std::string>{"help@maker.invalid"}) {
      fuzz_fail("a request changed the recipients");
    }
  });
  return 0;
}
