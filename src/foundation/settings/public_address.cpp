/*
 * Finds the device's public IPv4 address and looks up country, postal code and city for an
 * address. get_public_ip() tries its services in order and stops at the first valid answer; the
 * three location functions only describe their service and leave the request, the refusal test and
 * the reading of fields to locate(). Service addresses and keys are fetched from the installation
 * values on every call. Failures of a service end in a log line or a result that is not ok, while
 * rethrow_if_process_ended() stands first in each catch-all. standort_uebernehmen() publishes a
 * result in four shared variables, which start out as unknown.
 */
#include "foundation/settings/public_address.hpp"

#include <array>
#include <exception>
#include <optional>
#include <vector>

#include "foundation/device/network_probes.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> ip2location_abfrage{false};
Guarded<std::string> ip2location_countrycode{std::string("-")};
Guarded<std::string> ip2location_zip{std::string("-")};
Guarded<std::string> ip2location_cityname{std::string("-")};

// Replaces all four values whatever `ok` says, so an answer that is not ok also overwrites an
// earlier one.
void standort_uebernehmen(const GeoLocationResult& ort) {
  ip2location_abfrage = ort.ok;
  ip2location_countrycode.set(ort.country_code);
  ip2location_zip.set(ort.postal_code);
  ip2location_cityname.set(ort.city);
}

namespace {

constexpr double lookup_connect_timeout_s = 3.05;
constexpr double lookup_read_timeout_s = 9.0;

// The requests of both kinds pass through here and so share the same time limits. The status is
// handed back unjudged: address_in() looks at it, locate() goes by the body alone.
HttpResponse lookup(const std::string& url, HttpFields query = {}) {
  HttpRequest request;
  request.url = url;
  request.query = std::move(query);
  request.connect_timeout_s = lookup_connect_timeout_s;
  request.idle_timeout_s = lookup_read_timeout_s;
  return platform().http.send(request);
}

std::string without_trailing_slash(std::string base) {
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base;
}

// Where the address stands in the answer: in the JSON member "origin", in the JSON member "ip", or
// as the whole body with the white space around it trimmed.
enum class AnswerForm { json_origin, json_ip, plain };

struct PublicIpService {
  std::string name;
  std::string url;
  HttpFields query;
  AnswerForm form;
};

// The address in one service's answer; none when it holds none.
std::optional<std::string> address_in(const HttpResponse& response, AnswerForm form) {
  if (response.status >= 400) {
    return std::nullopt;
  }
  std::string text;
  if (form == AnswerForm::plain) {
    text = trim(response.body);
  } else {
    // A body that is no JSON throws here; get_public_ip() catches that and goes on to the next
    // service.
    const nlohmann::ordered_json document = parse_json(response.body);
    const auto it = document.find(form == AnswerForm::json_origin ? "origin" : "ip");
    if (!document.is_object() || it == document.end() || !it->is_string()) {
      return std::nullopt;
    }
    text = it->get<std::string>();
  }
  // The address goes into the location requests: only a plain IPv4 address is taken.
  if (!is_ipv4_address(text)) {
    return std::nullopt;
  }
  return text;
}

// A field's text: a number as the JSON text of it (some services send postal codes as numbers),
// null empty; an object, a list or a yes/no is no field value and reads as missing.
std::optional<std::string> field_text(const nlohmann::ordered_json& value, std::string_view source,
                                      std::string_view key) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_null()) {
    return std::string();
  }
  if (value.is_number()) {
    return value.dump();
  }
  report_json_member_type(source, key, "Text");
  return std::nullopt;
}

struct GeoService {
  std::string name;
  std::string url;
  HttpFields query;
  // The mere presence of one of these members marks the answer as a refusal, whatever its value.
  std::vector<const char*> refusal_keys;
  std::array<const char*, 3> fields;  // country, postal code, city
  // Set for a service whose empty text is to be read as "-", the mark for an unknown field.
  bool empty_is_unknown;
};

GeoLocationResult locate(const GeoService& service) {
  GeoLocationResult result;
  nlohmann::ordered_json document;
  try {
    document = parse_json(lookup(service.url, service.query).body);
    if (!document.is_object()) {
      // Caught just below, so JSON of another shape is treated like no answer at all.
      throw Error("Antwort ist kein JSON-Objekt");
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("unbekannter Fehler bei Abfrage Geraetestandort anhand der oeffentlichen IP-Adresse, Quelle: " +
                      service.name);
    return result;
  }
  // Tested before the fields are read, so that a refusal returns the untouched result and is not
  // logged as a missing field.
  for (const char* key : service.refusal_keys) {
    if (document.contains(key)) {
      return result;
    }
  }
  // Runs parallel to `service.fields`: the index ties each member name to its target, so both must
  // keep the order country, postal code, city.
  std::array<std::string*, 3> targets{&result.country_code, &result.postal_code, &result.city};
  try {
    for (std::size_t i = 0; i < service.fields.size(); ++i) {
      const auto it = document.find(service.fields[i]);
      std::optional<std::string> text;
      if (it != document.end()) {
        text = field_text(*it, "Standortabfrage " + service.name, service.fields[i]);
      }
      // Reached for an absent member and for one of an unusable type. Targets already filled keep
      // their text: with the country "DE" read and the postal code missing, the result is (false,
      // "DE", "-", "-").
      if (!text) {
        throw Error("Feld '" + std::string(service.fields[i]) + "' fehlt in der Antwort von " + service.name);
      }
      std::string value = std::move(*text);
      // The test for `ok` compares with "-", so an empty text has to become that mark to count as
      // unknown.
      if (service.empty_is_unknown && value.empty()) {
        value = "-";
      }
      *targets[i] = value;
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return result;
  }
  // ("DE", "-", "Berlin") is ok; ("DE", "-", "-") and ("-", "10115", "Berlin") are not.
  result.ok = result.country_code != "-" && (result.postal_code != "-" || result.city != "-");
  return result;
}

}  // namespace

std::string get_public_ip() {
  const InstallationValues v = installation_values();
  // The order of this list is the order of asking. The form has to match what the path of its
  // service returns, or a good answer is thrown away.
  const std::vector<PublicIpService> services = {
      {"httpbin", without_trailing_slash(v.public_ip_httpbin_url) + "/ip", {}, AnswerForm::json_origin},
      {"ipify", without_trailing_slash(v.public_ip_ipify_url) + "/", {{"format", "json"}}, AnswerForm::json_ip},
      {"amazon checkip", without_trailing_slash(v.public_ip_amazon_url) + "/", {}, AnswerForm::plain},
      {"ipinfo", without_trailing_slash(v.public_ip_ipinfo_url) + "/ip", {}, AnswerForm::plain},
  };
  for (const PublicIpService& service : services) {
    try {
      if (std::optional<std::string> address = address_in(lookup(service.url, service.query), service.form)) {
        return *address;
      }
    } catch (...) {
      // An exception and an answer without an address both go on to the log line below and then to
      // the next service.
      rethrow_if_process_ended();
    }
    attach_verboselog("unbekannter Fehler bei Abfrage oeffentlichen IP v4-Adresse, Quelle: " + service.name);
  }
  return "127.0.0.1";
}

GeoLocationResult get_location_ipgeolocation(const std::string& ip) {
  const InstallationValues v = installation_values();
  return locate({"ipgeolocation",
                 without_trailing_slash(v.ipgeolocation_url) + "/ipgeo",
                 {{"apiKey", v.ipgeolocation_api_key}, {"ip", ip}},
                 {"message"},
                 {"country_code2", "zipcode", "city"},
                 true});
}

GeoLocationResult get_location_ipinfo(const std::string& ip) {
  const InstallationValues v = installation_values();
  // Here the address is part of the path and not a query field, hence the url_encode().
  return locate({"ipinfo",
                 without_trailing_slash(v.ipinfo_url) + "/" + url_encode(ip),
                 {{"token", v.ipinfo_api_key}},
                 {"bogon", "status"},
                 {"country", "postal", "city"},
                 false});
}

GeoLocationResult get_location_ip2location(const std::string& ip) {
  const InstallationValues v = installation_values();
  return locate({"ip2location",
                 without_trailing_slash(v.ip2location_url) + "/",
                 {{"key", v.ip2location_api_key}, {"ip", ip}},
                 {"error"},
                 {"country_code", "zip_code", "city_name"},
                 false});
}

}  // namespace damvex
