/*
 * Fetches outdoor temperature and humidity from a neighbouring device's file or from OpenWeather,
 * both through one sequence of short try, ping and long try, with cached values as the fallback.
 * Each public fetcher describes its source in an `OutdoorSource` and hands `fetch_twice` two
 * lambdas, one for the request and one for the ping. `attempt` turns what a request throws into a
 * `Failure`, and that value later selects the log texts. Valid results go into the source's own
 * cache, a namespace-level object without a lock, so the fetchers must not run concurrently.
 */
#include "controller/sensors/outdoor_values.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "controller/sensors/outdoor_answers.hpp"
#include "foundation/device/network_probes.hpp"
#include "foundation/device/network_state.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

OutdoorCache outdoor_cache;
// The initial "err" is not served from here: as long as `ts` is empty, `cache_rule` returns the
// source's `miss`, which carries its own message.
OutdoorCache openweather_cache{.message = "err"};
std::string openweather_message;

void openweather_meldung_uebernehmen(const std::string& meldung) { openweather_message = meldung; }

std::string openweather_apikey() { return installation_values().openweather_apikey; }

namespace {

constexpr double neighbour_short_timeout_s = 3.0;
constexpr double openweather_connect_timeout_s = 3.05;
constexpr double openweather_short_idle_s = 3.0;
// Below the installation's `openweather_url`.
constexpr std::string_view openweather_path = "/data/2.5/weather";

// What ended a try, mapped once from its result.
enum class Failure { http_status, resolve, connect, timeout, request, format, unexpected };
// Must equal the number of `Failure` enumerators. A text table with too few entries still compiles
// and leaves the remaining texts empty.
constexpr std::size_t failure_kinds = 7;
using FailureTexts = std::array<std::string_view, failure_kinds>;

// In the order of the `Failure` enumerators, since the value is the index: `resolve` is 1 and
// gives "Namensauflösung fehlgeschlagen". Reordering the enum means reordering this table and both
// `long_try_reasons`.
constexpr FailureTexts failure_names = {"HTTP-Fehler",        "Namensauflösung fehlgeschlagen",
                                        "Verbindungsfehler",  "Timeout",
                                        "Anfragefehler",      "Datenformat-Fehler",
                                        "unbekannter Fehler"};

constexpr std::size_t index_of(Failure failure) { return static_cast<std::size_t>(failure); }

// The neighbour's web server answered, but with an error status.
class HttpStatusFailure : public std::runtime_error {
 public:
  // The text ends up as the detail in the log line of the failed try, for example "HTTP-Status
  // 404".
  explicit HttpStatusFailure(long status) : std::runtime_error("HTTP-Status " + std::to_string(status)) {}
};

// A certificate problem counts as a failed connection. `other` leaves the switch and becomes
// `request`, the general kind.
Failure failure_of(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::resolve:
      return Failure::resolve;
    case HttpError::Kind::connect:
    case HttpError::Kind::certificate:
      return Failure::connect;
    case HttpError::Kind::timeout:
      return Failure::timeout;
    case HttpError::Kind::other:
      break;
  }
  return Failure::request;
}

// `failure` and `detail` mean something only when `values` is empty. Filled `values` say that the
// request returned, not that it brought a temperature: an OpenWeather error code also arrives here
// as `values`.
struct TryOutcome {
  std::optional<OutdoorValues> values;
  Failure failure = Failure::unexpected;
  std::string detail;
};

// One source of outdoor values with its log texts and cache; the two sources share the pattern
// of short try, ping and long try.
struct OutdoorSource {
  CallerTag caller;
  std::string_view prefix;
  // A reference, so `remember` can update the cache through a const source. Its target must
  // outlive the source.
  OutdoorCache& cache;
  std::string_view cache_served;  // the cache rule's text for a served cache, up to the age
  std::string_view wlan_down_reason;
  std::string_view ping_reason;
  std::string_view second_try_success;
  // Indexed by `Failure`, like `failure_names`. The chosen text opens the log line of the cache
  // rule.
  FailureTexts long_try_reasons;
  // A neighbour's file in the wrong form stays wrong for a second try.
  bool format_ends_fetch = false;
  // Library texts may hold the request URL, and with it an access key: without quoting, a
  // failure names only its kind and `host`.
  bool quote_failures = true;
  std::string host;
  // Returned when the cache cannot serve. The default has no temperature, humidity -1 and empty
  // texts.
  OutdoorValues miss;

  void log(std::string_view text) const { attach_verboselog(std::string(prefix) + std::string(text), caller); }
};

double wall_seconds() {
  return std::chrono::duration<double>(platform().clock.wall().time_since_epoch()).count();
}

// Whole seconds, cut toward zero; a clock stepped back gives a negative age, which counts as fresh.
long long cache_age(double ts) {
  // The clamp comes before the cast because converting a double outside the range of `long long`
  // is undefined behaviour.
  return static_cast<long long>(std::clamp(std::trunc(wall_seconds() - ts), -1e15, 1e15));
}

// Last resort after a failure: serves the cached values or `miss`, and logs `reason` together with
// the outcome either way.
OutdoorValues cache_rule(const OutdoorSource& source, std::string_view reason) {
  const OutdoorCache& cache = source.cache;
  if (!cache.ts) {
    source.log(std::string(reason) + " - kein Cache vorhanden");
    return source.miss;
  }
  const long long age = cache_age(*cache.ts);
  // The limit is inclusive and the age is already cut to whole seconds, so values 3600.9 s old
  // count as 3600 and are still served, while 3601 s is too old.
  if (age <= outdoor_cache_max_age_s && cache.temperatur && cache.humidity != -1) {
    source.log(std::string(reason) + std::string(source.cache_served) + std::to_string(age) + "s)");
    return {.temperatur = cache.temperatur, .luftfeuchtigkeit = cache.humidity, .cityname = cache.cityname,
            .message = cache.message};
  }
  source.log(std::string(reason) + " - Cache zu alt oder ungueltig (Alter=" + std::to_string(age) + "s)");
  return source.miss;
}

// An answer without values leaves the cache alone, so an OpenWeather 404 does not wipe the last
// good reading.
void remember(const OutdoorSource& source, const OutdoorValues& values) {
  if (values.valid()) {
    source.cache = {.temperatur = values.temperatur, .humidity = values.luftfeuchtigkeit,
                    .cityname = values.cityname, .message = values.message, .ts = wall_seconds()};
  }
}

// Runs one request and converts its exceptions to a `TryOutcome`, so that `fetch_twice` can decide
// by kind. The specific handlers must stay ahead of the catch-all.
TryOutcome attempt(const OutdoorSource& source, const std::function<OutdoorValues()>& request) {
  try {
    return {.values = request()};
  } catch (const HttpStatusFailure& e) {
    return {.failure = Failure::http_status, .detail = e.what()};
  } catch (const HttpError& e) {
    return {.failure = failure_of(e.kind()), .detail = source.quote_failures ? e.what() : "Host " + source.host};
  } catch (const OutdoorFormatError& e) {
    return {.failure = Failure::format, .detail = e.what()};
  } catch (...) {
    // Comes before any other handling, so that an exception signalling the end of the process
    // passes through instead of counting as a failed try.
    rethrow_if_process_ended();
    std::string detail = "exception " + current_exception_type_name();
    if (source.quote_failures) {
      detail += ": " + current_exception_text();
    }
    return {.failure = Failure::unexpected, .detail = detail};
  }
}

void log_failure(const OutdoorSource& source, int number, const TryOutcome& outcome) {
  source.log(std::to_string(number) + ". Versuch fehlgeschlagen (" +
             std::string(failure_names[index_of(outcome.failure)]) + "): " + outcome.detail);
}

// `request(long_try)` gives the values of one try or throws; `ping_answers` pings the target.
OutdoorValues fetch_twice(const OutdoorSource& source, const std::function<OutdoorValues(bool)>& request,
                          const std::function<bool()>& ping_answers) {
  // Checked before the first try, so a known outage costs neither a time-out nor a ping.
  if (wlan_down.load()) {
    return cache_rule(source, source.wlan_down_reason);
  }
  // A returned result ends the fetch even without a temperature: an OpenWeather error code goes to
  // the caller as it is, with no second try and no cached values in its place.
  const TryOutcome first = attempt(source, [&] { return request(false); });
  if (first.values) {
    remember(source, *first.values);
    return *first.values;
  }
  log_failure(source, 1, first);
  if (first.failure == Failure::format && source.format_ends_fetch) {
    return cache_rule(source, source.long_try_reasons[index_of(Failure::format)]);
  }
  // The ping spares the caller the long time-outs when the host does not answer.
  if (!ping_answers()) {
    return cache_rule(source, source.ping_reason);
  }
  const TryOutcome second = attempt(source, [&] { return request(true); });
  if (second.values) {
    remember(source, *second.values);
    source.log(source.second_try_success);
    return *second.values;
  }
  log_failure(source, 2, second);
  // The second failure picks the reason: a time-out followed by a failed name resolution logs the
  // text at index 1. The first failure has its own log line already.
  return cache_rule(source, source.long_try_reasons[index_of(second.failure)]);
}

std::string decoded_text(const OutdoorSource& source, const std::string& body) {
  DecodedBody decoded = decode_outdoor_body(body);
  if (decoded.latin1) {
    source.log("Warnung: Antwort ist kein gültiges UTF-8, als Latin-1 gelesen");
  }
  // The explicit move avoids a copy, since a member of a local object is not moved implicitly on
  // return.
  return std::move(decoded.text);
}

}  // namespace

OutdoorValues fetch_damvex_outdoor_values(const std::string& url, double timeout_s) {
  // The lambdas below capture this object by reference, which is fine because `fetch_twice` calls
  // them only before it returns.
  const OutdoorSource source{
      .caller = CallerTag{"fetch_damvex_outdoor_values"},
      .prefix = "[Aktualwerte Datei]: ",
      .cache = outdoor_cache,
      .cache_served = " - nutze letzte gültige Aussenwerte aus Cache (Alter=",
      .wlan_down_reason = "WLAN als down markiert, Abfrage Aussenmesswerte übersprungen",
      .ping_reason = "Ping-Test zum Outdoor-Ziel fehlgeschlagen oder übersprungen, langer Abrufversuch übersprungen",
      .second_try_success = "Abfrage Aussenmesswerte im 2. Versuch erfolgreich",
      .long_try_reasons = {"HTTPError bei Abfrage Aussenmesswerte", "URLError bei Abfrage Aussenmesswerte",
                           "URLError bei Abfrage Aussenmesswerte", "Timeout bei Abfrage Aussenmesswerte",
                           "URLError bei Abfrage Aussenmesswerte",
                           "Parsing/Datenformat-Fehler bei Abfrage Aussenmesswerte",
                           "Unbekannter Fehler bei Abfrage Aussenmesswerte"},
      .format_ends_fetch = true,
  };
  const auto request = [&](bool long_try) {
    const double t = long_try ? timeout_s : neighbour_short_timeout_s;
    const HttpResponse response =
        platform().http.send(HttpRequest{.url = url, .connect_timeout_s = t, .idle_timeout_s = t});
    // Thrown before parsing, so an error page is reported as an HTTP failure rather than a format
    // error, which would end the fetch without a second try.
    if (response.status >= 400) {
      throw HttpStatusFailure(response.status);
    }
    const OutdoorFileValues file = parse_outdoor_file(decoded_text(source, response.body));
    source.log("Aussentemperatur (Nachbargerät) = " + float_text(file.temperatur) +
               " C, Aussenluftfeuchtigkeit = " + float_text(file.luftfeuchtigkeit) + "%");
    return OutdoorValues{.temperatur = file.temperatur, .luftfeuchtigkeit = file.luftfeuchtigkeit};
  };
  const auto ping_answers = [&] {
    std::optional<std::string> target = url_host(url);
    // A bare host name without scheme or slash serves as the ping target itself: "nachbar" is
    // pinged, "nachbar/datei" is not and the long try is skipped.
    if (!target && !url.empty() && url.find("://") == std::string::npos && url.find('/') == std::string::npos) {
      target = url;
    }
    if (!target) {
      source.log("Ping-Test übersprungen, kein gültiges Ping-Ziel aus URL ableitbar (" + url + ")");
      return false;
    }
    return ping_host(*target, "normal");
  };
  return fetch_twice(source, request, ping_answers);
}

OutdoorValues fetch_openweather_outdoor_values(const std::string& zip, const std::string& cityname,
                                               const std::string& countrycode, const std::string& apikey,
                                               std::pair<double, double> timeouts_s) {
  std::string service = installation_values().openweather_url;
  // The path starts with a slash, so trailing ones are removed: "host//" becomes "host" and the
  // request goes to "host/data/2.5/weather". The empty check guards `back()`.
  while (!service.empty() && service.back() == '/') {
    service.pop_back();
  }
  // `format_ends_fetch` stays false here, so a malformed answer still gets the ping and the long
  // try.
  const OutdoorSource source{
      .caller = CallerTag{"fetch_openweather_outdoor_values"},
      .prefix = "[OpenWeather]: ",
      .cache = openweather_cache,
      .cache_served = " - nutze letzte gültige OpenWeather-Werte aus Cache (Alter=",
      .wlan_down_reason = "WLAN als down markiert, OpenWeather-Abfrage übersprungen",
      .ping_reason = "Ping-Test fehlgeschlagen, langer OpenWeather-Abrufversuch übersprungen",
      .second_try_success = "Abfrage im 2. Versuch erfolgreich",
      .long_try_reasons = {"RequestException bei OpenWeather-Abfrage", "Verbindungsfehler bei OpenWeather-Abfrage",
                           "Verbindungsfehler bei OpenWeather-Abfrage", "Timeout bei OpenWeather-Abfrage",
                           "RequestException bei OpenWeather-Abfrage", "Unbekannter Fehler bei OpenWeather-Abfrage",
                           "Unbekannter Fehler bei OpenWeather-Abfrage"},
      .quote_failures = false,
      .host = url_host(service).value_or(""),
      .miss = {.temperatur = std::nullopt, .luftfeuchtigkeit = -1, .cityname = cityname, .message = "err"},
  };
  const auto request = [&](bool long_try) {
    // The query is built inside the request so that a postal code that is no number, which throws
    // `OutdoorFormatError`, becomes a failed try in `attempt` instead of leaving the fetcher.
    HttpRequest weather{.url = service + std::string(openweather_path),
                        .query = openweather_query(zip, cityname, countrycode, apikey)};
    weather.connect_timeout_s = long_try ? timeouts_s.first : openweather_connect_timeout_s;
    weather.idle_timeout_s = long_try ? timeouts_s.second : openweather_short_idle_s;
    // The service explains a failure in its body, whatever the status.
    return parse_openweather_answer(decoded_text(source, platform().http.send(weather).body), cityname);
  };
  // Without a host in the service URL there is nothing to ping, which counts as no answer and
  // skips the long try.
  const auto ping_answers = [&] { return !source.host.empty() && ping_host(source.host, "normal"); };
  return fetch_twice(source, request, ping_answers);
}

}  // namespace damvex
