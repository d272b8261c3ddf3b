#include "network/quarnivo_identity.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

#include <nlohmann/json.hpp>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/version.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "network/neighbour_discovery.hpp"
#include "platform/errors.hpp"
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
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += fmt::format("{:02x}", b[i]);
  }
  return text;
}

}  // namespace

const std::string& quarnivo_boot_id() {
  static const std::string id = make_uuid4();
  return id;
}

std::string get_quarnivo_device_id() {
  const std::string serial = to_lower_ascii(trim(sn_hex.get()));
  const bool usable = !serial.empty() && serial.find_first_not_of('0') != std::string::npos;
  return "qv-" + (usable ? serial : to_lower_ascii(trim(mac_hex.get())));
}

std::string dateiname_quarnivo_identity() {
  return webserver_dateipfad() + std::string(quarnivo_identity_path.substr(1));
}

bool publish_quarnivo_identity(std::optional<double> heartbeat_epoch) {
  try {
    const double now = heartbeat_epoch.value_or(
        std::chrono::duration<double>(platform().clock.wall().time_since_epoch()).count());
    nlohmann::ordered_json document;
    document["schema"] = quarnivo_identity_schema;
    document["product"] = "Quarnivo";
    document["protocol"] = std::string(quarnivo_zeroconf_protocol);
    document["device_id"] = get_quarnivo_device_id();
    document["hostname"] = self_ip_hostname.get();
    document["version"] = version;
    document["boot_id"] = quarnivo_boot_id();
    document["heartbeat"] = static_cast<std::int64_t>(std::trunc(now));
    JsonFormat format;
    format.indent = std::nullopt;
    format.ensure_ascii = true;
    format.newline = true;
    write_textfile_atomic(dateiname_quarnivo_identity(), json_text(document, format));
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[Quarnivo identity]: Schreiben fehlgeschlagen: " + current_exception_type_name() + ": " +
                      current_exception_text());
    return false;
  }
}

}  // namespace damvex
