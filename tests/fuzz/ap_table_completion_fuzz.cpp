// The access-point tables of neighbours, and the own table that the completion rewrites: the
// first byte chooses; for the rewrite the rest is the own table, a NUL, then the neighbour's
// answer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/device/network_probes.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "network/ap_table_completion.hpp"
#include "platform/fake/fake_http_client.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// Holds a line that neighbour_line_of accepted to its rules. A refused line never gets here, so
// refusing too much goes unnoticed.
void check_taken(const AccessPointLine& line) {
  for (const std::string* field : {&line.interface, &line.name, &line.standort}) {
    // Text that repair_utf8 returns unchanged counts as valid. The limit is in code points, so a
    // two-byte umlaut counts once.
    if (repair_utf8(*field) != *field || utf8_length(*field) > ap_table_max_field_code_points) {
      fuzz_fail("neighbour_line_of: a field that is no valid UTF-8 or too long");
    }
    for (const char32_t c : decode_utf8(*field)) {
      // C0 controls, DEL and C1 controls. The test needs decoded code points: a byte such as 0x84
      // is also the second half of a valid "Ä".
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        fuzz_fail("neighbour_line_of: a control character taken");
      }
    }
  }
  if (!is_ipv4_address(line.ip)) {
    fuzz_fail("neighbour_line_of: an ip that is no IPv4 address");
  }
}

// Outlives the call because the HTTP handler captures nothing and reads it when the request comes.
// It must be set before check_ap_mac_table runs.
std::string neighbour_answer;

void answer_the_subnet(FuzzRoot& root) {
  root.answer_commands([](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    if (call.program() == "ip") {
      return FakeProcesses::Reply{.out = "3: wlan0    inet 192.168.1.10/30 brd 192.168.1.11 scope global wlan0\n"};
    }
    if (call.program() == "ping") {
      return FakeProcesses::Reply{.out = "64 bytes from 192.168.1.9: icmp_seq=1 ttl=64 time=1.2 ms\n"};
    }
    return std::nullopt;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this, data[0] would be read from empty input and size - 1 would wrap around.
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("access-point tables", [&] {
    if (data[0] % 2 == 0) {
      if (const auto line = neighbour_line_of(text, "aabbccddeeff", "http://192.168.1.9/ap_arp.dns")) {
        check_taken(*line);
      }
      return;
    }
    root.reset();
    answer_the_subnet(root);
    ausfuehrung_hauptprogramm = true;
    root.fake().routing.set_source_address("192.168.1.10");
    change_settings([](Settings& s) { s.self_ip = "192.168.1.10"; });
    const std::size_t cut = text.find('\0');
    const std::string own(text.substr(0, cut));
    // With "a", NUL, "b" the own table is "a" and the answer "b". Without a NUL, cut + 1 would
    // wrap to 0 and pass the own table off as the answer, hence the separate case.
    neighbour_answer = cut == std::string_view::npos ? std::string() : std::string(text.substr(cut + 1));
    root.write("/var/www/html/ap_arp.dns", own);
    FakeHttpClient http;
    http.on("http://192.168.1.9/ap_arp.dns", [](const FakeHttpClient::Request&) {
      return HttpResponse{.status = 200, .body = neighbour_answer};
    });
    root.fake().use_http_client(&http);
    // Taken after the own table is written, so that only changes made by the pass count.
    const auto before = root.snapshot();
    check_ap_mac_table();
    // The client is local to this lambda, so the pointer to it must not stay behind.
    root.fake().use_http_client(nullptr);
    const auto after = root.snapshot();
    if (const std::string changed = changed_outside(before, after, {"/var/www/html/ap_arp.dns", "/var/www/html/verbose.log", "/var/www/html/bootlog.log", "/var/www/html/damvex_err.log", "/var/log/"});
        !changed.empty()) {
      fuzz_fail("check_ap_mac_table: " + changed);
    }
    for (const auto& [path, content] : root.snapshot()) {
      if (temporary_name_form(std::filesystem::path(path).filename().string())) {
        fuzz_fail("check_ap_mac_table: the temporary file stayed");
      }
    }
    // A rewrite changes one line at most and keeps the others as they were.
    const std::string now = root.read("/var/www/html/ap_arp.dns").value_or("");
    if (now != own) {
      // The appended byte makes a changed final newline count: "a\n" gives two parts, "a" only
      // one.
      const std::vector<std::string> a = split_at(own + "\x01", '\n');
      const std::vector<std::string> b = split_at(now + "\x01", '\n');
      int differing = 0;
      for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        differing += a[i] != b[i] ? 1 : 0;
      }
      // The loop stops at the shorter table, so added or lost lines show only in the sizes.
      if (a.size() != b.size() || differing != 1) {
        fuzz_fail("check_ap_mac_table: a rewrite changed more than one line");
      }
    }
  });
  return 0;
}
