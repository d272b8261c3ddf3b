// What the public services answer: the four public-address services and the three geolocation
// services, as the bytes arrive. The first byte chooses the reader (0: the public address, 1 to 3:
// ipgeolocation, ipinfo, ip2location) and the status; the rest is the body, for the public
// address split at NUL bytes into the answers of the four services in turn. Whatever comes, the
// address is a plain IPv4 address, a location's texts are UTF-8 and an ok location knows its
// country.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/device/network_probes.hpp"
#include "foundation/settings/public_address.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/fake/fake_http_client.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr long public_answer_statuses[] = {200, 200, 404, 500};

std::vector<std::string> public_answer_bodies(std::string_view text) {
  std::vector<std::string> bodies;
  std::size_t from = 0;
  while (bodies.size() < 4) {
    const std::size_t nul = text.find('\0', from);
    bodies.emplace_back(text.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
    if (nul == std::string_view::npos) {
      break;
    }
    from = nul + 1;
  }
  return bodies;
}

void check_location_texts(const GeoLocationResult& r) {
  for (const std::string* t : {&r.country_code, &r.postal_code, &r.city}) {
    if (repair_utf8(*t) != *t) {
      fuzz_fail("a location text is not UTF-8");
    }
  }
  if (r.ok && r.country_code == "-") {
    fuzz_fail("an ok location without a country");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  if (size == 0) {
    return 0;
  }
  const std::uint8_t choice = data[0];
  const long status = public_answer_statuses[(choice >> 2) & 3U];
  const std::string_view body = as_text(data + 1, size - 1);
  const std::vector<std::string> bodies = public_answer_bodies(body);
  std::size_t asked = 0;

  FakeHttpClient http;
  http.on("", [&](const FakeHttpClient::Request&) -> HttpResponse {
    const std::size_t i = asked++;
    if (i >= bodies.size()) {
      throw HttpError(HttpError::Kind::connect, "Connection refused");
    }
    return HttpResponse{.status = status, .body = (choice & 3U) == 0 ? bodies[i] : std::string(body)};
  });
  root.fake().use_http_client(&http);
  no_exception_escapes("public answers", [&] {
    switch (choice & 3U) {
      case 0: {
        const std::string address = get_public_ip();
        if (!is_ipv4_address(address)) {
          fuzz_fail("the public address is no IPv4 address");
        }
        break;
      }
      case 1:
        check_location_texts(get_location_ipgeolocation("203.0.113.7"));
        break;
      case 2:
        check_location_texts(get_location_ipinfo("203.0.113.7"));
        break;
      default:
        check_location_texts(get_location_ip2location("203.0.113.7"));
        break;
    }
  });
  root.fake().use_http_client(nullptr);
  return 0;
}
