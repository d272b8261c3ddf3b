#include "controller/sensors/weather_station.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "network/network_status.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/tcp_listener.hpp"

namespace damvex {

std::atomic<bool> messdaten_empfangen_thread_running{false};

namespace {

constexpr CallerTag read_wifi_caller{"read_wifi"};
constexpr std::string_view receiver_thread_name = "messdaten_empfangen_thread";
constexpr std::string_view outdoor_writer = "writefile_outdoor";
constexpr double wlan_down_pause_s = 5.0;
// After an upload the receiver rests 20 s, looking at the run flag and the type every 2 s.
constexpr int rest_steps = 10;
constexpr double rest_step_s = 2.0;

// The field names the system reads, in the order a key is matched against them: a key means the
// first name it contains. The first field also carries the request line and the headers, and
// with the station's field order it is the passkey.
enum Feld { PASSKEY, stationtype, tempinf, humidityin, baromrelin, baromabsin, tempf, humidity, feld_anzahl };
constexpr std::array<std::string_view, feld_anzahl> feld_namen = {
    "PASSKEY", "stationtype", "tempinf", "humidityin", "baromrelin", "baromabsin", "tempf", "humidity",
};

std::optional<Feld> feld_von(std::string_view key) {
  for (std::size_t i = 0; i < feld_namen.size(); ++i) {
    if (key.find(feld_namen[i]) != std::string_view::npos) {
      return static_cast<Feld>(i);
    }
  }
  return std::nullopt;
}

double zahl(const std::array<std::optional<std::string>, feld_anzahl>& felder, Feld feld) {
  const std::string_view name = feld_namen[static_cast<std::size_t>(feld)];
  const std::optional<std::string>& value = felder[static_cast<std::size_t>(feld)];
  if (!value) {
    throw Error("Feld " + std::string(name) + " fehlt");
  }
  const std::string text = trim(*value);
  if (text.empty()) {
    throw Error("Feld " + std::string(name) + " ohne Wert");
  }
  const std::optional<double> number = parse_decimal(text);
  if (!number || !std::isfinite(*number)) {
    throw Error("Feld " + std::string(name) + " ist keine Zahl: '" + log_text(text) + "'");
  }
  return *number;
}

double celsius(double fahrenheit) { return p_round((fahrenheit - 32.0) * 5.0 / 9.0, 2); }

// Case-insensitive start of a header line.
bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) {
      return false;
    }
  }
  return true;
}

// The request is whole: the headers, and the body when a Content-Length announces one. A station
// may send headers and body in separate segments, and a single receive would lose the body.
bool request_complete(std::string_view data) {
  const std::size_t header_end = data.find("\r\n\r\n");
  if (header_end == std::string_view::npos) {
    return false;
  }
  const std::size_t body_start = header_end + 4;
  std::string_view headers = data.substr(0, header_end);
  std::optional<std::size_t> content_length;
  while (!headers.empty()) {
    const std::size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    if (header_is(line, "content-length")) {
      const std::string value = trim(line.substr(line.find(':') + 1));
      std::size_t n = 0;
      bool digits = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9' || n > messdaten_tcp_buffer_size) {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      content_length = digits ? n : messdaten_tcp_buffer_size;
    }
  }
  return data.size() >= body_start + content_length.value_or(0);
}

std::string wetter_wert(std::optional<double> value) { return float_text(p_round(value, 2)); }

void publish(const ClimateReading& r) {
  raumwerte_veroeffentlichen(r.temperatur.value_or(std::numeric_limits<double>::quiet_NaN()),
                             r.luftfeuchtigkeit.value_or(std::numeric_limits<double>::quiet_NaN()));
  aussenwerte_veroeffentlichen({r.temperatur_out, r.luftfeuchtigkeit_out});
}

void rest_after_upload() {
  for (int i = 0; i < rest_steps; ++i) {
    if (!ausfuehrung_hauptprogramm.load() || dhtSensorTyp_change.load()) {
      return;
    }
    pause(rest_step_s);
  }
}

// One connection of the receiver: what it has sent so far and the end of its own time.
struct StationConnection {
  std::unique_ptr<TcpConnection> connection;
  std::string data;
  double ende = 0.0;
};

// What a window dropped: the requests that brought no upload it could take. They are counted and
// logged as one line when the window ends, so that a host of the LAN that sends requests without
// end cannot fill the verbose log.
struct Dropped {
  int anzahl = 0;
  std::string zuletzt;
  // The latest refused upload; it decides the window when nothing better comes.
  std::optional<WifiUpload> abgewiesen;
  // Why the latest unreadable upload could not be read.
  std::optional<std::string> unlesbar;

  void note(std::string grund) {
    ++anzahl;
    zuletzt = std::move(grund);
  }
  void log() const {
    if (anzahl > 0) {
      attach_verboselog("Read_Wifi: " + zuletzt + " (verworfene Anfragen in diesem Empfangsfenster: " +
                            std::to_string(anzahl) + ")",
                        read_wifi_caller);
    }
  }
};

// Takes what the connection has sent. The request once it is whole, the peer has closed or the
// connection's time is up with bytes; a connection that ends without one is closed (its
// `connection` reset) and counted as dropped. A receive error ends the connection, not the receive.
std::optional<std::string> served_request(StationConnection& c, double now, Dropped& dropped) {
  try {
    ReceivedBytes got = c.connection->receive_available(messdaten_tcp_buffer_size - c.data.size());
    c.data += got.data;
    const bool whole = request_complete(c.data) || c.data.size() >= messdaten_tcp_buffer_size;
    if (whole || ((got.closed || now >= c.ende) && !c.data.empty())) {
      c.connection.reset();
      return std::move(c.data);
    }
    if (got.closed || now >= c.ende) {
      dropped.note("Verbindung ohne Daten getrennt");
      c.connection.reset();
    }
  } catch (...) {
    rethrow_if_process_ended();
    dropped.note("Verbindung getrennt: " + current_exception_text());
    c.connection.reset();
  }
  return std::nullopt;
}

}  // namespace

std::string dateiname_outdoor() { return root_path("/var/www/html/aktualwerte_outdoor.dat"); }

WifiUpload parse_wifi_upload(std::string_view text, std::string_view passkey) {
  std::array<std::optional<std::string>, feld_anzahl> felder;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view field = text.substr(start, end - start);
    const std::size_t eq = field.find('=');
    if (const std::optional<Feld> f = feld_von(field.substr(0, eq))) {
      felder[static_cast<std::size_t>(*f)] =
          eq == std::string_view::npos ? std::optional<std::string>() : std::string(field.substr(eq + 1));
    }
    start = end + 1;
  }
  if (!passkey.empty() && trim(felder[PASSKEY].value_or("")) != passkey) {
    return {.reading = {}, .abgewiesen = true, .grund = "Upload ohne den eingerichteten PASSKEY verworfen"};
  }
  const double t_in = celsius(zahl(felder, tempinf));
  const double h_in = zahl(felder, humidityin);
  const double t_out = celsius(zahl(felder, tempf));
  const double h_out = zahl(felder, humidity);
  struct Check {
    const char* name;
    double value;
    double min;
    double max;
  };
  for (const Check& c : {Check{"Raumtemperatur", t_in, messdaten_temperatur_min, messdaten_temperatur_max},
                         Check{"Raumluftfeuchtigkeit", h_in, messdaten_luftfeuchtigkeit_min,
                               messdaten_luftfeuchtigkeit_max},
                         Check{"Aussentemperatur", t_out, messdaten_temperatur_min, messdaten_temperatur_max},
                         Check{"Aussenluftfeuchtigkeit", h_out, messdaten_luftfeuchtigkeit_min,
                               messdaten_luftfeuchtigkeit_max}}) {
    if (!(c.value >= c.min && c.value <= c.max)) {
      return {.reading = {},
              .abgewiesen = true,
              .grund = "Upload mit unplausiblem Wert verworfen: " + std::string(c.name) + " = " + float_text(c.value)};
    }
  }
  return {.reading = {.temperatur = t_in, .luftfeuchtigkeit = h_in, .temperatur_out = t_out,
                      .luftfeuchtigkeit_out = h_out}};
}

WifiUpload receive_wifi_upload() {
  WifiUpload upload;
  // Set when the window brought no upload: the reading is empty and the verbose log says why.
  std::optional<std::string> fehler;
  Dropped dropped;
  try {
    const std::shared_ptr<const Settings> s = settings();
    Clock& clock = platform().clock;
    const double deadline = clock.monotonic() + messdaten_tcp_timeout_s;
    const std::string passkey = installation_values().messdaten_passkey;
    const std::unique_ptr<TcpListener> listener =
        platform().tcp_listening.listen(s->self_ip, s->messdaten_tcp_port, messdaten_tcp_backlog);
    std::vector<StationConnection> connections;
    std::optional<WifiUpload> taken;
    // One pass more once the window has closed: what came by then is read, the silent are told.
    bool window_open = true;
    while (!taken) {
      while (connections.size() < messdaten_connections_max) {
        std::unique_ptr<TcpConnection> connection = listener->accept_pending();
        if (!connection) {
          break;
        }
        const double ende = std::min(deadline, clock.monotonic() + messdaten_connection_timeout_s);
        connections.push_back({std::move(connection), {}, ende});
      }
      for (auto it = connections.begin(); it != connections.end();) {
        std::optional<std::string> request = served_request(*it, clock.monotonic(), dropped);
        if (it->connection) {
          ++it;
          continue;
        }
        it = connections.erase(it);
        if (!request) {
          continue;
        }
        // Any host of the LAN may send here: a request that is no readable upload is dropped like a
        // refused one, and the window waits on for the station's push.
        WifiUpload candidate;
        try {
          candidate = parse_wifi_upload(repair_utf8(*request), passkey);
        } catch (const Error& e) {
          dropped.note("Upload nicht lesbar: " + std::string(e.what()));
          dropped.unlesbar = e.what();
          continue;
        }
        if (!candidate.abgewiesen) {
          taken = std::move(candidate);
          break;
        }
        dropped.note(candidate.grund);
        dropped.abgewiesen = std::move(candidate);
      }
      if (taken || !window_open) {
        break;
      }
      // Until something comes, or the first connection's own time runs out.
      double wake_by = deadline;
      for (const StationConnection& c : connections) {
        wake_by = std::min(wake_by, c.ende);
      }
      window_open = listener->wait(deadline, wake_by);
    }
    if (taken) {
      upload = std::move(*taken);
    } else if (dropped.abgewiesen) {
      upload = std::move(*dropped.abgewiesen);
    } else if (dropped.unlesbar) {
      fehler = std::move(dropped.unlesbar);
    } else {
      throw TcpTimeout("timed out");
    }
  } catch (...) {
    rethrow_if_process_ended();
    fehler = current_exception_text();
  }
  dropped.log();
  if (fehler) {
    attach_verboselog("Read_Wifi Fehler: " + *fehler, read_wifi_caller);
    upload = {};
  }
  const ClimateReading& r = upload.reading;
  attach_verboselog("Abfrage Wifi: Raumtemperatur = " + wetter_wert(r.temperatur) +
                        ", Raumluftfeuchtigkeit = " + wetter_wert(r.luftfeuchtigkeit),
                    read_wifi_caller);
  attach_verboselog("Abfrage Wifi: Aussentemperatur = " + wetter_wert(r.temperatur_out) +
                        ", Aussenluftfeuchtigkeit = " + wetter_wert(r.luftfeuchtigkeit_out),
                    read_wifi_caller);
  return upload;
}

ClimateReading read_wifi() { return receive_wifi_upload().reading; }

bool identify_wifisensor() {
  try {
    return read_wifi().has_value();
  } catch (...) {
    rethrow_if_process_ended();
    return false;
  }
}

void writefile_outdoor(const std::string& zeitstempel, double luftfeuchtigkeit, double temperatur) {
  write_textfile_atomic(dateiname_outdoor(),
                        fmt::format("{}\n{:4.1f}\n{:4.1f}\n", zeitstempel, luftfeuchtigkeit, temperatur));
}

namespace {

// One upload: its values published and the outdoor file written. A file that cannot be written
// (a full card, a name that others planted) is told once and the values go on coming: the
// neighbours keep the last whole file, and the receiver's heartbeat must not stop for it.
void receiver_round() {
  const WifiUpload upload = receive_wifi_upload();
  if (upload.abgewiesen) {
    return;
  }
  const ClimateReading& r = upload.reading;
  publish(r);
  const std::string zeitstempel = zeitstempel_aus_uhr();
  sensor_zeitstempel_setzen(zeitstempel);
  if (!r.luftfeuchtigkeit_out || !r.temperatur_out) {
    return;
  }
  try {
    writefile_outdoor(zeitstempel, *r.luftfeuchtigkeit_out, *r.temperatur_out);
  } catch (...) {
    rethrow_if_process_ended();
    report_write_failure(outdoor_writer);
    return;
  }
  write_succeeded(outdoor_writer);
  attach_verboselog("Aussenmesswerte von Wifi-Sensor geschrieben: " + float_text(*r.luftfeuchtigkeit_out) + "%, " +
                    float_text(*r.temperatur_out) + " C");
}

}  // namespace

void messdaten_empfangen_thread() {
  RunningFlagScope running(messdaten_empfangen_thread_running);
  while (ausfuehrung_hauptprogramm.load() && !dhtSensorTyp_change.load()) {
    heartbeat_kick(sensor_heartbeat_key);
    if (wlan_down.load()) {
      pause(wlan_down_pause_s);
      continue;
    }
    run_thread_round(receiver_thread_name, receiver_round);
    rest_after_upload();
  }
  if (dhtSensorTyp_change.load()) {
    sensortyp_geaendert_melden();
  }
}

}  // namespace damvex
