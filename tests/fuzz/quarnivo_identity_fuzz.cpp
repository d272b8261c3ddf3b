// A peer's identity document as its web server sends it: judged directly, and fetched through the
// HTTP facility's fake, which must give the same verdict.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "network/quarnivo_identity.hpp"
#include "platform/fake/fake_http_client.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// Feeds the fuzzer's bytes to the identity judge and to the network check around it, under one
// fixed time and one expected id. The judge's result first has to pass check_invariants, which
// ties the status to the fields that may come with it. The fetched result is then compared with it
// field by field, so the invariants hold for both.
constexpr double now_epoch = 1700000060.0;
const std::string expected_id = "qv-00000000abcdef12";

void check_invariants(const IdentityCheckResult& r) {
  // A new status must be added here, and to with_data below if it carries a document.
  static const std::set<std::string> statuses = {"alive",   "program_stale", "identity_mismatch",
                                                 "invalid", "unsupported",   "unreachable"};
  if (statuses.count(r.status) == 0) {
    fuzz_fail("unknown status " + r.status);
  }
  if (r.detail.empty() || repair_utf8(r.detail) != r.detail) {
    fuzz_fail("a detail that is empty or not UTF-8");
  }
  const bool with_data = r.status == "alive" || r.status == "program_stale" || r.status == "identity_mismatch";
  if (r.data.has_value() != with_data) {
    fuzz_fail("document data with status " + r.status);
  }
  if (r.heartbeat_age_s && r.status != "alive" && r.status != "program_stale") {
    fuzz_fail("a heartbeat age with status " + r.status);
  }
  // The null default makes a document without a product compare unequal; is_object() comes first
  // because value() throws on other JSON types.
  if (with_data && (!r.data->is_object() || r.data->value("product", nlohmann::ordered_json()) != "Quarnivo")) {
    fuzz_fail("accepted a document of another product");
  }
  if (r.status == "alive") {
    // Both ends count: at 1700000060 a heartbeat of 1699999880 has age 180 and may be alive, one
    // second older may not.
    if (!r.heartbeat_age_s || *r.heartbeat_age_s < -300 || *r.heartbeat_age_s > 180) {
      fuzz_fail("alive with a heartbeat out of its window");
    }
    const auto id = r.data->find("device_id");
    if (id == r.data->end() || !id->is_string() || id->get<std::string>() != expected_id) {
      fuzz_fail("alive with another device id");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  const std::string body(as_text(data, size));
  // The fetching check is given no time, so the fake clock must show now_epoch or the two
  // heartbeat ages would differ.
  root.fake().clock.set_wall(WallTime{std::chrono::seconds{static_cast<std::int64_t>(now_epoch)}});
  no_exception_escapes("quarnivo identity", [&] {
    const IdentityCheckResult judged = judge_quarnivo_identity_document(body, expected_id, now_epoch);
    check_invariants(judged);

    FakeHttpClient http;
    // The URL stops before the nonce's value, which this test does not fix.
    http.on("http://192.168.1.30/quarnivo_identity.json?nonce=",
            [&](const FakeHttpClient::Request&) { return HttpResponse{.status = 200, .body = body}; });
    root.fake().use_http_client(&http);
    const IdentityCheckResult fetched = _check_quarnivo_identity("192.168.1.30", expected_id);
    // Taken back here because http ends with this lambda.
    root.fake().use_http_client(nullptr);
    if (fetched.status != judged.status || fetched.detail != judged.detail ||
        fetched.heartbeat_age_s != judged.heartbeat_age_s || fetched.data != judged.data) {
      fuzz_fail("fetched '" + fetched.status + ": " + fetched.detail + "' but judged '" + judged.status + ": " +
                judged.detail + "'");
    }
  });
  return 0;
}
