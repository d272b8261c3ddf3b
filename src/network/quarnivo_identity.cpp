/*
 * Publishes this device's identity document with a heartbeat, and checks the same kind of document
 * on a peer to tell whether the expected device is there and its program still runs. Publishing
 * writes the document to a file below the web server's directory; checking fetches it over HTTP
 * and passes the body to judge_document. Both sides use the same path, schema and protocol
 * constants and must change together. Failures inside a check are thrown and become an
 * "unreachable" verdict at the public functions, and that is the one status the confirming loop
 * tries again.
 */
#include "network/quarnivo_identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

#include <nlohmann/json.hpp>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_probes.hpp"
#include "foundation/device/version.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "network/neighbour_discovery.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

std::string make_uuid4() {
  std::random_device source;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::uint32_t word = source();
    for (std::size_t k = 0; k < 4; ++k) {
      b[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += fmt::format("{:02x}", b[i]);
  }
  return text;
}

// A checker reads at most this many bytes of a peer's document; the device's own stays far below.
constexpr std::size_t identity_max_bytes = 4096;
// Beyond 2^53 a count of seconds is no longer exact as a double; no clock comes near it.
constexpr std::uint64_t heartbeat_limit = std::uint64_t{1} << 53;
// A peer's clock may run this far ahead before its heartbeat counts as wrong.
constexpr std::int64_t heartbeat_future_tolerance_s = 300;
constexpr double confirm_pause_s = 2.0;

// Leaves the document and the heartbeat age empty; judge_document fills them in once it has got
// far enough to know them.
IdentityCheckResult verdict(std::string status, std::string detail) {
  return IdentityCheckResult{std::move(status), std::move(detail), std::nullopt, std::nullopt};
}

IdentityCheckResult too_large() {
  return verdict("invalid", "Antwort groesser als " + std::to_string(identity_max_bytes) + " Byte");
}

// A field "read as text": a string as it is, anything else as its JSON text, a missing one empty.
std::string document_field_text(const nlohmann::ordered_json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end()) {
    return {};
  }
  return it->is_string() ? it->get<std::string>() : compact_json(*it);
}

// A whole number of seconds: a JSON integer, a decimal cut toward zero, or a text of ASCII digits.
std::optional<double> read_heartbeat(const nlohmann::ordered_json& document) {
  const auto it = document.find("heartbeat");
  if (it == document.end()) {
    return std::nullopt;
  }
  // Infinity and NaN fail the finite test, and the limit itself is already out of range, on the
  // negative side too.
  const auto in_range = [](double seconds) -> std::optional<double> {
    if (std::isfinite(seconds) && std::fabs(seconds) < static_cast<double>(heartbeat_limit)) {
      return seconds;
    }
    return std::nullopt;
  };
  // This test has to come before the general integer one, which is also true for unsigned values:
  // a number above the int64 range would otherwise be converted to a wrong signed value.
  if (it->is_number_unsigned()) {
    const auto seconds = it->get<std::uint64_t>();
    return seconds < heartbeat_limit ? std::optional<double>(static_cast<double>(seconds)) : std::nullopt;
  }
  if (it->is_number_integer()) {
    return in_range(static_cast<double>(it->get<std::int64_t>()));
  }
  if (it->is_number_float()) {
    return in_range(std::trunc(it->get<double>()));
  }
  if (!it->is_string()) {
    return std::nullopt;
  }
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // The limit is tested after each digit, so the value stays below 2^53 before the next
    // multiplication and cannot overflow 64 bits, however long the text is. Signs, spaces and
    // decimal points have already been refused.
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    if (seconds >= heartbeat_limit) {
      return std::nullopt;
    }
  }
  return static_cast<double>(seconds);
}

// Steps from the UTF-8 test on; throws for bytes that are not UTF-8 or not JSON.
IdentityCheckResult judge_document(std::string_view body, std::string_view expected_device_id, double now_epoch) {
  // Repeated here although the HTTP request has its own limit, because
  // judge_quarnivo_identity_document passes in bodies that did not come through that request.
  if (body.size() > identity_max_bytes) {
    return too_large();
  }
  // The JSON reader repairs invalid UTF-8; a peer sending such bytes gave no usable answer.
  if (repair_utf8(body) != body) {
    throw Error("Antwort ist kein gueltiges UTF-8");
  }
  nlohmann::ordered_json document;
  try {
    document = parse_json(body);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's message quotes the peer's bytes, cut anywhere, into the detail that the logs
    // and the neighbour page show: our own text names only where the document broke.
    throw Error("Antwort ist kein gueltiges JSON (Byte " + std::to_string(e.byte) + ")");
  }
  if (!document.is_object()) {
    return verdict("invalid", "JSON ist kein Objekt");
  }
  const auto schema = document.find("schema");
  // Compared as a number, so a decimal of equal value is accepted, while the same number written
  // as text is refused.
  if (schema == document.end() || !schema->is_number() || schema->get<double>() != quarnivo_identity_schema) {
    return verdict("invalid", "Identity-Schema " +
                                  (schema == document.end() ? std::string("null") : compact_json(*schema)) +
                                  " nicht unterstuetzt");
  }
  const auto product = document.find("product");
  if (product == document.end() || !product->is_string() || product->get<std::string>() != "Quarnivo" ||
      document_field_text(document, "protocol") != quarnivo_zeroconf_protocol) {
    return verdict("invalid", "Produkt oder Protokoll stimmt nicht");
  }
  // The identity is settled before the heartbeat, so another device at this address is reported as
  // a mismatch however fresh its heartbeat is. From here on the verdicts carry the document, which
  // is moved out only after its last use.
  const std::string received = document_field_text(document, "device_id");
  if (received != expected_device_id) {
    IdentityCheckResult result = verdict(
        "identity_mismatch",
        "erwartet=" + std::string(expected_device_id) + ", erhalten=" + (received.empty() ? "<leer>" : received));
    result.data = std::move(document);
    return result;
  }
  const std::optional<double> heartbeat = read_heartbeat(document);
  if (!heartbeat) {
    IdentityCheckResult result = verdict("program_stale", "Heartbeat fehlt oder ist ungueltig");
    result.data = std::move(document);
    return result;
  }
  constexpr double int64_edge = 9.0e18;
  // Converting a double outside the int64 range is undefined, so the difference is first held to
  // 9.0e18, just under 2^63. The fraction is cut toward zero: a heartbeat of 1001 read at 1000.2
  // gives age 0, not -1.
  const std::int64_t age =
      static_cast<std::int64_t>(std::clamp(std::trunc(now_epoch - *heartbeat), -int64_edge, int64_edge));
  IdentityCheckResult result;
  // A heartbeat 300 s ahead still passes and one 301 s ahead does not. An age of -40 counts as
  // alive and is shown as 0 s in the text, while heartbeat_age_s keeps the -40.
  if (age < -heartbeat_future_tolerance_s) {
    result = verdict("program_stale", "Heartbeat liegt " + std::to_string(-age) + "s in der Zukunft");
  } else if (age > quarnivo_identity_heartbeat_max_age_s) {
    result = verdict("program_stale", "Heartbeat seit " + std::to_string(age) + "s veraltet");
  } else {
    result = verdict("alive", "Identity und Heartbeat gueltig (Alter=" +
                                  std::to_string(std::max<std::int64_t>(age, 0)) + "s)");
  }
  result.data = std::move(document);
  result.heartbeat_age_s = age;
  return result;
}

// To be called from inside a catch block, since it works on the exception in flight. The rethrow
// comes first, so that whatever it lets through is not swallowed as a verdict about the peer.
IdentityCheckResult unreachable_from_current_exception() {
  rethrow_if_process_ended();
  return verdict("unreachable", current_failure_text());
}

// Wall time is needed because a heartbeat written on one device is compared with the clock of
// another; a steady clock has a different zero on each machine.
double wall_epoch() { return std::chrono::duration<double>(platform().clock.wall().time_since_epoch()).count(); }

// A fresh 32-bit number per request, so that no cache on the way answers for the peer.
std::string identity_nonce() {
  std::random_device source;
  return fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
}

}  // namespace

// Reads the heartbeat by the same rules as the check, without judging its age. The conversion to
// an integer is exact, because read_heartbeat lets through only whole values below 2^53 in size.
std::optional<std::int64_t> quarnivo_identity_heartbeat(const nlohmann::ordered_json& document) {
  if (!document.is_object()) {
    return std::nullopt;
  }
  const std::optional<double> seconds = read_heartbeat(document);
  return seconds ? std::optional<std::int64_t>(static_cast<std::int64_t>(*seconds)) : std::nullopt;
}

// Judges bytes already at hand, against a time the caller supplies, without any network access.
// Text that is not UTF-8 or not JSON comes back as "unreachable" instead of as an exception.
IdentityCheckResult judge_quarnivo_identity_document(std::string_view body, std::string_view expected_device_id,
                                                     double now_epoch) {
  try {
    return judge_document(body, expected_device_id, now_epoch);
  } catch (...) {
    return unreachable_from_current_exception();
  }
}

IdentityCheckResult _check_quarnivo_identity(const std::string& ip_addr, const std::string& expected_device_id,
                                             const std::string& identity_path, double timeout_s) {
  try {
    // Tested before the URL is built, so a host name or other text never becomes part of it. The
    // throw ends in this function's own catch and gives "unreachable".
    if (!is_ipv4_address(ip_addr)) {
      throw Error("'" + utf8_prefix(ip_addr, 64) + "' ist keine IPv4-Adresse");
    }
    const std::string path = identity_path.empty() ? std::string(quarnivo_identity_path) : identity_path;
    // An empty path stands for the standard one. Any other is answered without sending a request,
    // and since "unsupported" is final, _confirm_quarnivo_identity does not ask again.
    if (path != quarnivo_identity_path) {
      return verdict("unsupported", "unbekannter identity_path '" + repair_utf8(path) + "'");
    }
    HttpRequest request;
    request.url = "http://" + ip_addr + path;
    request.query = {{"nonce", identity_nonce()}};
    request.headers = {{"User-Agent", "Quarnivo-Identity/" + version},
                       {"Cache-Control", "no-cache, no-store"},
                       {"Pragma", "no-cache"}};
    request.connect_timeout_s = timeout_s;
    request.idle_timeout_s = timeout_s;
    request.accept_encoding = "";
    request.max_body_bytes = identity_max_bytes;
    request.keep_truncated_body = true;
    const HttpResponse response = platform().http.send(request);
    // The status is tested before the length, so a long error page is reported by its HTTP code
    // and not as too large.
    if (response.status != 200) {
      return verdict("unreachable", "HTTP " + std::to_string(response.status));
    }
    if (response.truncated) {
      return too_large();
    }
    return judge_document(response.body, expected_device_id, wall_epoch());
  } catch (...) {
    return unreachable_from_current_exception();
  }
}

// Repeats the check only while the peer is unreachable; any other verdict is returned at once.
// With 3 attempts a silent peer costs three checks and two pauses of 2 s. With 0 attempts nothing
// is sent and the initial "unreachable" is returned.
IdentityCheckResult _confirm_quarnivo_identity(const std::string& ip_addr, const std::string& expected_device_id,
                                               const std::string& identity_path, int attempts) {
  IdentityCheckResult result = verdict("unreachable", "keine Pruefung");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    result = _check_quarnivo_identity(ip_addr, expected_device_id, identity_path);
    if (result.status != "unreachable") {
      return result;
    }
    if (attempt < attempts) {
      pause(confirm_pause_s);
      // The flag is read right after the pause, so that no further request starts once it is
      // false; the last verdict is returned.
      if (!ausfuehrung_hauptprogramm.load()) {
        break;
      }
    }
  }
  return result;
}

// Made at the first call and then kept for the life of the process, so a changed value tells a
// peer that the program has started anew. The static initialisation runs once even when threads
// call it together.
const std::string& quarnivo_boot_id() {
  static const std::string id = make_uuid4();
  return id;
}

// A serial that is empty or consists only of zeros does not tell devices apart, so the MAC takes
// its place: "00AB" gives "qv-00ab", "0000" gives the MAC form. Peers compare the result character
// by character, so a change in case or prefix would make them report a mismatch.
std::string get_quarnivo_device_id() {
  const std::string serial = to_lower_ascii(trim(sn_hex.get()));
  const bool usable = !serial.empty() && serial.find_first_not_of('0') != std::string::npos;
  return "qv-" + (usable ? serial : to_lower_ascii(trim(mac_hex.get())));
}

// Drops the path's leading slash and appends the rest directly, so webserver_dateipfad() has to
// end in a slash.
std::string dateiname_quarnivo_identity() {
  return webserver_dateipfad() + std::string(quarnivo_identity_path.substr(1));
}

// Has to be called again regularly: peers count the heartbeat as stale once it is older than
// quarnivo_identity_heartbeat_max_age_s. A failed write is logged and returned as false, so a
// repeating caller can simply try again next time.
bool publish_quarnivo_identity(std::optional<double> heartbeat_epoch) {
  try {
    const double now = heartbeat_epoch.value_or(wall_epoch());
    nlohmann::ordered_json document;
    document["schema"] = quarnivo_identity_schema;
    document["product"] = "Quarnivo";
    document["protocol"] = std::string(quarnivo_zeroconf_protocol);
    document["device_id"] = get_quarnivo_device_id();
    document["hostname"] = self_ip_hostname.get();
    document["version"] = version;
    document["boot_id"] = quarnivo_boot_id();
    // Written as a whole number, 1000.9 as 1000, which read_heartbeat takes through its integer
    // branches.
    document["heartbeat"] = static_cast<std::int64_t>(std::trunc(now));
    JsonFormat format;
    format.indent = std::nullopt;
    format.ensure_ascii = true;
    format.newline = true;
    // Peers may fetch the file at any moment, hence the atomic write instead of writing in place.
    write_textfile_atomic(dateiname_quarnivo_identity(), json_text(document, format));
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[Quarnivo identity]: Schreiben fehlgeschlagen: " + current_failure_text());
    return false;
  }
}

}  // namespace damvex
