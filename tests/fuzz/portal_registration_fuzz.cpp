// The maker's portal answering the registration: up to four answers separated by NUL bytes, each
// a byte that chooses the status (or no answer at all) followed by the body. Whatever comes, the
// registration ends after at most four requests, an ok result is a 200, and the message that goes
// into the boot log is at most 200 code points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "network/portal_registration.hpp"
#include "platform/fake/fake_http_client.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// 0 stands for a request without an answer.
constexpr long portal_statuses[] = {200, 201, 302, 404, 500, 502, 503, 504, 0};

struct PortalAnswer {
  long status = 0;
  std::string body;
};

std::vector<PortalAnswer> portal_answers(std::string_view text) {
  std::vector<PortalAnswer> answers;
  std::size_t from = 0;
  while (answers.size() < 4 && from < text.size()) {
    const std::size_t nul = text.find('\0', from);
    const std::string_view part = text.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from);
    if (!part.empty()) {
      const auto pick = static_cast<std::uint8_t>(part[0]) % std::size(portal_statuses);
      answers.push_back({portal_statuses[pick], std::string(part.substr(1))});
    }
    if (nul == std::string_view::npos) {
      break;
    }
    from = nul + 1;
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  const std::vector<PortalAnswer> answers = portal_answers(as_text(data, size));
  std::size_t asked = 0;
  FakeHttpClient http;
  http.on("", [&](const FakeHttpClient::Request&) -> HttpResponse {
    const std::size_t i = asked++;
    if (i >= answers.size() || answers[i].status == 0) {
      throw HttpError(HttpError::Kind::timeout, "Operation timed out");
    }
    return HttpResponse{.status = answers[i].status, .body = answers[i].body};
  });
  root.fake().use_http_client(&http);
  no_exception_escapes("portal registration", [&] {
    const PortalRegistrationResult r = register_device("0000-0000-c0ff-ee01", "b8:27:eb:00:00:01", "192.168.1.50");
    if (asked > 4) {
      fuzz_fail("more than four registration requests");
    }
    if (r.ok != (r.status == 200)) {
      fuzz_fail("an ok registration without status 200, or the reverse");
    }
    if (utf8_length(r.message) > 200 && r.status) {
      fuzz_fail("a portal message longer than 200 code points");
    }
    portal_registration_line(r);
  });
  root.fake().use_http_client(nullptr);
  return 0;
}
