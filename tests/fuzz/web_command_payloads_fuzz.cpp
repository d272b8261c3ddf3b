// The values that the general web commands read from a command's payload: the date-time of the
// clock command, the hit limit of the log search, and the address and host name of a neighbour's
// request. The first byte chooses; the host name follows the address after a NUL.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "controller/climate/climate_alarms.hpp"
#include "controller/web_command_handlers.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/errors.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// Tests the half-open range from `from` up to but not including `to`. It indexes without looking
// at the size, so the caller must first know that the text is at least `to` characters long.
bool digits(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return true;
}

// Two outcomes pass: a refusal with one of three known texts, or a value in the one fixed form
// that names a real day and time. The refusal texts are spelled out here, so a reworded message
// has to change in this check too.
void check_settime(std::string_view text) {
  std::string value;
  try {
    value = settime_zeitangabe(text);
  } catch (const Error& e) {
    const std::string message = e.what();
    if (!message.starts_with("Unerwartetes Format der Zeitangabe: ") &&
        !message.starts_with("Zeitangabe darf keine Zeitzone enthalten: ") && message != "Leere Zeitangabe") {
      fuzz_fail("settime: unexpected refusal " + message);
    }
    return;
  }
  // "YYYY-MM-DD HH:MM:SS" of a real day and time.
  if (value.size() != 19 || value[4] != '-' || value[7] != '-' || value[10] != ' ' || value[13] != ':' ||
      value[16] != ':' || !digits(value, 0, 4) || !digits(value, 5, 7) || !digits(value, 8, 10) ||
      !digits(value, 11, 13) || !digits(value, 14, 16) || !digits(value, 17, 19)) {
    fuzz_fail("settime: malformed value " + value);
  }
  // The form check before this one established digits at these places, so `std::stoi` gets two or
  // four digits and cannot throw. `ok()` turns down dates such as 2026-02-30 or month 13.
  const date::year_month_day ymd{date::year{std::stoi(value.substr(0, 4))},
                                 date::month{static_cast<unsigned>(std::stoi(value.substr(5, 2)))},
                                 date::day{static_cast<unsigned>(std::stoi(value.substr(8, 2)))}};
  // A second of 60 counts as impossible, so a leap second is not accepted either.
  if (!ymd.ok() || std::stoi(value.substr(11, 2)) > 23 || std::stoi(value.substr(14, 2)) > 59 ||
      std::stoi(value.substr(17, 2)) > 59) {
    fuzz_fail("settime: impossible value " + value);
  }
}

void check_hit_limit(std::string_view text) {
  nlohmann::ordered_json value;
  try {
    // Text that is JSON arrives with its own type, so `50` tries a number and `[1]` an array.
    value = parse_json(text);
  } catch (const nlohmann::json::exception&) {
    // What does not parse is tried as a string instead, repaired because a JSON string has to be
    // UTF-8.
    value = repair_utf8(text);
  }
  try {
    const int limit = log_search_treffergrenze({{"max_results_per_file", value}});
    if (limit < 1 || limit > 10000) {
      fuzz_fail("log_search: limit out of range " + std::to_string(limit));
    }
  } catch (const Error& e) {
    const std::string message = e.what();
    if (message != "Ungültige Treffergrenze" && message != "Treffergrenze außerhalb des Bereichs 1 bis 10000") {
      fuzz_fail("log_search: unexpected refusal " + message);
    }
  }
}

void check_remote_request(std::string_view text) {
  // Without a NUL `cut` is `npos`, the whole text is the address and the payload has no `hostname`
  // at all. A NUL at the very end gives an empty host name, which is a different case.
  const std::size_t cut = text.find('\0');
  const std::string ip = repair_utf8(text.substr(0, cut));
  nlohmann::ordered_json payload = {{"ip_address", ip}};
  if (cut != std::string_view::npos) {
    payload["hostname"] = repair_utf8(text.substr(cut + 1));
  }
  // Known values before the call, so that a refusal can be shown to have left all three as they
  // were.
  remote_entfeuchtung = false;
  remote_ip = "earlier";
  remote_host = "earlier";
  try {
    action_remote_dehumidification("fuzz", payload);
  } catch (const Error& e) {
    if (std::string(e.what()) != "Ungültige Remote-IP-Adresse" || remote_entfeuchtung || remote_ip != "earlier" ||
        remote_host != "earlier") {
      fuzz_fail(std::string("remote: refusal changed the request or has another text: ") + e.what());
    }
    return;
  }
  in_addr v4{};
  in6_addr v6{};
  // The stored address is compared with the trimmed input, so blanks around an address are allowed
  // but do not reach `remote_ip`.
  if (!remote_entfeuchtung || remote_ip != trim(ip) ||
      (::inet_pton(AF_INET, remote_ip.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, remote_ip.c_str(), &v6) != 1)) {
    fuzz_fail("remote: accepted an address that is none: " + remote_ip);
  }
  // The rules hold for a missing or empty host name as well, so the stored name may not be empty
  // even then. The length limit counts characters, not bytes.
  if (remote_host.empty() || utf8_length(remote_host) > remote_host_max_laenge ||
      remote_host.find_first_of("\r\n") != std::string::npos || repair_utf8(remote_host) != remote_host) {
    fuzz_fail("remote: stored host name breaks its rules: " + remote_host);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The request is kept in globals, so each input starts from a reset root.
  FuzzRoot::get().reset();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("web_command_payloads", [&] {
    switch (data[0] % 3) {
      case 0:
        check_settime(text);
        break;
      case 1:
        check_hit_limit(text);
        break;
      default:
        check_remote_request(text);
        break;
    }
  });
  return 0;
}
