#include "controller/sensors/weather_station.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <thread>
#include <vector>

#include "controller/panel/clock_thread.hpp"
#include "controller/sensor_fixture.hpp"
#include "foundation/process/heartbeats.hpp"
#include "network/network_status.hpp"
#include "platform/linux/linux_tcp_listener.hpp"
#include "foundation/files/write_failures.hpp"
#include "platform/unique_fd.hpp"
#include "support/event_time_fixture.hpp"
#include "support/test_thread.hpp"

namespace damvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A station's upload as it arrives: the request line and headers, then the form body.
std::string upload_request(const std::string& body) {
  return "POST /data/report/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string full_body =
    "PASSKEY=6B1B2E3C4D5F&stationtype=EasyWeatherV1.6.4&dateutc=2026-03-10+09:00:00&tempinf=69.8&humidityin=45"
    "&baromrelin=29.920&baromabsin=29.800&tempf=50.0&humidity=80&winddir=180&windspeedmph=2.5";

class Station : public SensorTest {
 protected:
  Station() {
    // Stations on real sockets over loopback, as on the device.
    root.fake().use_tcp_listening(&sockets_);
    port_ = sockets_.listen("127.0.0.1", 0, 1)->port();
    change_settings([this](Settings& s) {
      s.dhtSensorTyp = 29;
      s.self_ip = "127.0.0.1";
      s.messdaten_tcp_port = port_;
    });
    // Virtual time runs at ten times real time, so that the socket's waits and the receiver's rest
    // pass quickly while a station connects in real time; a connection's own 5 s still leave a
    // loaded machine half a real second to send.
    root.clock().set_mode(FakeClock::Mode::FreeRunning, 10.0);
  }
  ~Station() override {
    for (std::jthread& t : stations_) {
      t.join();
    }
    root.fake().use_tcp_listening(nullptr);
  }

  // A connection to the receiver, or none while it does not listen.
  static UniqueFd connect_to(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? std::move(fd) : UniqueFd();
  }

  // A station in a thread of its own: connects once the listener is there and sends the
  // segments with a real pause between them.
  void station(std::vector<std::string> segments, int gap_ms = 0) {
    stations_.emplace_back([port = port_, segments = std::move(segments), gap_ms] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until) {
        const UniqueFd fd = connect_to(port);
        if (!fd) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        for (std::size_t i = 0; i < segments.size(); ++i) {
          if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
          }
          (void)::send(fd.get(), segments[i].data(), segments[i].size(), MSG_NOSIGNAL);
        }
        char byte = 0;
        (void)::recv(fd.get(), &byte, 1, 0);  // until the receiver closes
        return;
      }
    });
  }

  // One request of a host of the LAN on a connection of its own, once the receiver listens; it
  // ends its sending, so that a request without an end of headers is taken at once, and waits
  // until the receiver has closed.
  static void send_request(int port, const std::string& request) {
    UniqueFd fd;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fd && std::chrono::steady_clock::now() < until) {
      fd = connect_to(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    (void)::shutdown(fd.get(), SHUT_WR);
    char byte = 0;
    (void)::recv(fd.get(), &byte, 1, 0);
  }

  // A host of the LAN in a thread of its own, sending the requests one after the other.
  void client(std::vector<std::string> requests) {
    stations_.emplace_back([port = port_, requests = std::move(requests)] {
      for (const std::string& request : requests) {
        send_request(port, request);
      }
    });
  }

  // Waits in real time until `done` holds.
  template <class F>
  static bool eventually(F&& done, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void stop_receiver() {
    ausfuehrung_hauptprogramm = false;
    ASSERT_TRUE(eventually([] { return !messdaten_empfangen_thread_running.load(); }, 20000));
  }

  LinuxTcpListening sockets_;
  int port_ = 0;
  std::vector<std::jthread> stations_;
};

TEST_F(Station, AnUploadGivesFourValues) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    double t_out;
    double h_out;
  };
  const std::string request = upload_request(full_body);
  const std::size_t body_at = request.find("PASSKEY");
  const Case cases[] = {
      {"one write", {request}, 10.0, 80.0},
      {"headers and body apart", {request.substr(0, body_at), request.substr(body_at)}, 10.0, 80.0},
      {"a later humidity key wins", {upload_request(full_body + "&temp1f=60.0&humidity1=55")}, 10.0, 55.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1 s of virtual time between the segments, inside a connection's own 5 s.
    station(c.segments, 100);
    const ClimateReading r = read_wifi();
    ASSERT_TRUE(r.has_value()) << verbose();
    EXPECT_EQ(r.temperatur, 21.0);
    EXPECT_EQ(r.luftfeuchtigkeit, 45.0);
    EXPECT_EQ(r.temperatur_out, c.t_out);
    EXPECT_EQ(r.luftfeuchtigkeit_out, c.h_out);
  }
  EXPECT_TRUE(logged("Abfrage Wifi: Raumtemperatur = 21.0, Raumluftfeuchtigkeit = 45.0"));
  EXPECT_TRUE(logged("Abfrage Wifi: Aussentemperatur = 10.0, Aussenluftfeuchtigkeit = 80.0"));
}

TEST_F(Station, AnIncompleteUploadGivesNoValuesAtAll) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"PASSKEY=1&tempinf=69.8&humidityin=45&humidity=80", "Feld tempf fehlt"},
      {"PASSKEY=1&tempinf=69.8&humidityin=45&tempf=&humidity=80", "Feld tempf ohne Wert"},
      {"PASSKEY=1&tempinf=69.8&humidityin=45&tempf&humidity=80", "Feld tempf ohne Wert"},
      {"PASSKEY=1&tempinf=warm&humidityin=45&tempf=50&humidity=80", "Feld tempinf ist keine Zahl: 'warm'"},
      {"PASSKEY=1&tempinf=69.8&humidityin=1e999&tempf=50&humidity=80", "Feld humidityin ist keine Zahl: '1e999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    station({upload_request(c.body)});
    const ClimateReading r = read_wifi();
    EXPECT_FALSE(r.temperatur || r.luftfeuchtigkeit || r.temperatur_out || r.luftfeuchtigkeit_out);
    EXPECT_TRUE(logged(std::string("Read_Wifi Fehler: ") + c.error)) << verbose();
  }
  EXPECT_TRUE(logged("Abfrage Wifi: Aussentemperatur = 0.0, Aussenluftfeuchtigkeit = 0.0"));
}

TEST_F(Station, NoUploadWithin45SecondsIsAnEmptyReading) {
  root.clock().set_mode(FakeClock::Mode::AutoAdvance);
  const double start = root.clock().monotonic();
  EXPECT_FALSE(identify_wifisensor());
  EXPECT_NEAR(root.clock().monotonic() - start, 45.0, 0.1);
  EXPECT_TRUE(logged("Read_Wifi Fehler: timed out")) << verbose();
}

TEST_F(Station, NumbersMayCarryBlanks) {
  const WifiUpload u = parse_wifi_upload("x PASSKEY=k&tempinf= 32 &humidityin=50.5\r\n&tempf=122&humidity=7", "");
  EXPECT_EQ(u.reading.temperatur, 0.0);
  EXPECT_EQ(u.reading.luftfeuchtigkeit, 50.5);
  EXPECT_EQ(u.reading.temperatur_out, 50.0);
  EXPECT_EQ(u.reading.luftfeuchtigkeit_out, 7.0);
  // Split at the first "=": a value may hold one itself.
  EXPECT_THROW(parse_wifi_upload("tempinf=1=2&humidityin=5&tempf=50&humidity=7", ""), Error);
}

TEST_F(Station, TheReceiverPublishesAndWritesTheOutdoorFile) {
  root.clock().set_local("2026-03-10 10:15:30");
  root.write("/var/www/html/aktualwerte_outdoor.dat", "alt\n");
  station({upload_request(full_body)});
  start_thread("messdaten_empfangen_thread", messdaten_empfangen_thread);

  ASSERT_TRUE(eventually([] { return !std::isnan(sensor_luftfeuchtigkeit.load()); })) << verbose();
  ASSERT_TRUE(eventually([this] { return root.read("/var/www/html/aktualwerte_outdoor.dat") != "alt\n"; }));
  EXPECT_EQ(sensor_temperatur.load(), 21.0);
  EXPECT_EQ(sensor_luftfeuchtigkeit.load(), 45.0);
  const WifiOutdoorValues out = wifi_outdoor_values.get();
  EXPECT_EQ(out.wifi_temperatur_out, 10.0);
  EXPECT_EQ(out.wifi_luftfeuchtigkeit_out, 80.0);
  const std::string file = root.read("/var/www/html/aktualwerte_outdoor.dat");
  EXPECT_THAT(file, ::testing::MatchesRegex("[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n80\\.0\n10\\.0\n"));
  EXPECT_EQ(file.substr(0, 19), sensor_zeitstempel_verbose.get());
  EXPECT_TRUE(eventually([this] { return logged("Aussenmesswerte von Wifi-Sensor geschrieben: 80.0%, 10.0 C"); }));
  EXPECT_GE(heartbeat_snapshot()[std::string(sensor_heartbeat_key)].cnt, 1);

  // The next upload lacks tempf: all four values go, the file stays.
  station({upload_request("PASSKEY=1&tempinf=70&humidityin=44&humidity=81")});
  ASSERT_TRUE(eventually([] { return std::isnan(sensor_luftfeuchtigkeit.load()); }, 20000)) << verbose();
  EXPECT_TRUE(std::isnan(sensor_temperatur.load()));
  EXPECT_FALSE(wifi_outdoor_values.get().wifi_temperatur_out || wifi_outdoor_values.get().wifi_luftfeuchtigkeit_out);
  EXPECT_EQ(root.read("/var/www/html/aktualwerte_outdoor.dat"), file);
  stop_receiver();
}

TEST_F(Station, WithAPasskeySetAnUploadWithAnotherIsDropped) {
  root.write("/etc/damvex/installation.json", R"({"messdaten_passkey": "6B1B2E3C4D5F"})");
  root.write("/var/www/html/aktualwerte_outdoor.dat", "alt\n");
  sensor_luftfeuchtigkeit = 50.0;
  wifi_outdoor_values.set({5.0, 70.0});
  std::string foreign = full_body;
  foreign.replace(foreign.find("6B1B2E3C4D5F"), 12, "000000000000");
  station({upload_request(foreign)});
  start_thread("messdaten_empfangen_thread", messdaten_empfangen_thread);

  ASSERT_TRUE(eventually([this] { return logged("Read_Wifi: Upload ohne den eingerichteten PASSKEY verworfen"); }));
  EXPECT_EQ(sensor_luftfeuchtigkeit.load(), 50.0);
  EXPECT_EQ(wifi_outdoor_values.get().wifi_luftfeuchtigkeit_out, 70.0);
  EXPECT_EQ(root.read("/var/www/html/aktualwerte_outdoor.dat"), "alt\n");
  EXPECT_THAT(verbose(), Not(HasSubstr("6B1B2E3C4D5F")));
  EXPECT_THAT(verbose(), Not(HasSubstr("000000000000")));

  // The station's own key is taken.
  station({upload_request(full_body)});
  ASSERT_TRUE(eventually([] { return sensor_luftfeuchtigkeit.load() == 45.0; }, 20000)) << verbose();
  EXPECT_TRUE(eventually([this] { return root.read("/var/www/html/aktualwerte_outdoor.dat") != "alt\n"; }));
  stop_receiver();
}

TEST_F(Station, ASilentClientDoesNotStopTheRealUploadAndAnImplausibleOneChangesNothing) {
  // Connected first and never sending: it has its own five seconds, the station waits behind it.
  std::jthread clients([port = port_] {
    UniqueFd silent;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!silent && std::chrono::steady_clock::now() < until) {
      silent = connect_to(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const UniqueFd real = connect_to(port);
    const std::string request = upload_request(full_body);
    (void)::send(real.get(), request.data(), request.size(), MSG_NOSIGNAL);
    char byte = 0;
    (void)::recv(real.get(), &byte, 1, 0);
    (void)::recv(silent.get(), &byte, 1, 0);
  });
  const double start = root.clock().monotonic();
  const ClimateReading r = read_wifi();
  ASSERT_TRUE(r.has_value()) << verbose();
  EXPECT_EQ(r.luftfeuchtigkeit, 45.0);
  EXPECT_LT(root.clock().monotonic() - start, messdaten_tcp_timeout_s);
  clients.join();

  struct Case {
    const char* field;
    const char* value;
    const char* logged;
  };
  const Case cases[] = {
      {"humidityin", "1e+300", "Raumluftfeuchtigkeit = 1e+300"},
      {"humidity", "-5", "Aussenluftfeuchtigkeit = -5.0"},
      {"tempinf", "177", "Raumtemperatur = 80.56"},
      {"tempf", "-41", "Aussentemperatur = -40.56"},
  };
  sensor_temperatur = 20.0;
  sensor_luftfeuchtigkeit = 50.0;
  wifi_outdoor_values.set({5.0, 70.0});
  root.write("/var/www/html/aktualwerte_outdoor.dat", "alt\n");
  start_thread("messdaten_empfangen_thread", messdaten_empfangen_thread);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string body = full_body;
    const std::size_t at = body.find(std::string("&") + c.field + "=") + 1;
    body.replace(at, body.find('&', at) - at, std::string(c.field) + "=" + c.value);
    station({upload_request(body)});
    ASSERT_TRUE(eventually([&] { return logged(std::string("Read_Wifi: Upload mit unplausiblem Wert verworfen: ") +
                                               c.logged); }, 20000))
        << verbose();
  }
  stop_receiver();
  EXPECT_EQ(sensor_temperatur.load(), 20.0);
  EXPECT_EQ(sensor_luftfeuchtigkeit.load(), 50.0);
  EXPECT_EQ(wifi_outdoor_values.get().wifi_luftfeuchtigkeit_out, 70.0);
  EXPECT_EQ(root.read("/var/www/html/aktualwerte_outdoor.dat"), "alt\n");
}

// Any host of the LAN may hold connections open without a word, and open a new one whenever the
// receiver ends one: the station's push still comes through within the window.
TEST_F(Station, TwentySilentClientsDoNotKeepTheStationsPushOut) {
  constexpr std::size_t silent_clients = 20;
  // In real time the silent connections stay open past the push, however slowly a loaded machine
  // connects them.
  root.clock().set_mode(FakeClock::Mode::FreeRunning, 1.0);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> held{0};
  TestThread silent([&, port = port_] {
    std::vector<UniqueFd> fds(silent_clients);
    while (!stop.load()) {
      std::size_t open = 0;
      for (UniqueFd& fd : fds) {
        char byte = 0;
        // Closed by the receiver (or never open): connect again.
        if (fd && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) != 0) {
          ++open;
          continue;
        }
        fd = connect_to(port);
        open += fd ? 1 : 0;
      }
      held = open;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }, [&] { stop = true; });
  std::jthread push([&] {
    ASSERT_TRUE(eventually([&] { return held.load() == silent_clients; }));
    const UniqueFd real = connect_to(port_);
    const std::string request = upload_request(full_body);
    (void)::send(real.get(), request.data(), request.size(), MSG_NOSIGNAL);
    char byte = 0;
    (void)::recv(real.get(), &byte, 1, 0);
  });
  const double start = root.clock().monotonic();
  const ClimateReading r = read_wifi();
  stop = true;
  push.join();
  silent.join();
  ASSERT_TRUE(r.has_value()) << verbose();
  EXPECT_EQ(r.luftfeuchtigkeit, 45.0);
  EXPECT_EQ(r.luftfeuchtigkeit_out, 80.0);
  EXPECT_LT(root.clock().monotonic() - start, messdaten_tcp_timeout_s);
}

const std::string plain_get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/8.5.0\r\nAccept: */*\r\n\r\n";
// The start of a TLS handshake, as a client that takes the port for a secure one sends it.
constexpr char tls_hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00garbage";

// Any host of the LAN may ask the station's port: the start's check still finds the station that
// pushes in the same window, and its values are there within the first minute.
TEST_F(Station, APlainRequestDuringTheStartsCheckDoesNotLoseTheStation) {
  std::atomic<bool> stop{false};
  TestThread lan([&, port = port_] {
    send_request(port, plain_get);
    // The station pushes every two seconds of virtual time until the check has its values.
    while (!stop.load()) {
      const UniqueFd fd = connect_to(port);
      if (fd) {
        const std::string request = upload_request(full_body);
        (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        char byte = 0;
        (void)::recv(fd.get(), &byte, 1, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }, [&] { stop = true; });
  const double start = root.clock().monotonic();
  check_sensor();
  const double took = root.clock().monotonic() - start;
  ASSERT_TRUE(eventually([] { return messdaten_empfangen_thread_running.load(); }));
  stop_receiver();
  stop = true;
  lan.join();

  EXPECT_TRUE(logged("Read_Wifi: Upload nicht lesbar: Feld tempinf fehlt (verworfene Anfragen in diesem "
                     "Empfangsfenster: 1)"))
      << verbose();
  EXPECT_THAT(bootlog_text(), Not(HasSubstr("Sensor nicht gefunden")));
  EXPECT_THAT(bootlog_text(), HasSubstr("Selbsttest - Temperatur: 21.0C, Luftfeuchtigkeit (gemessen): 45.0%"));
  EXPECT_EQ(settings()->dhtSensorTyp, 29);
  EXPECT_LT(took, 60.0);
  EXPECT_EQ(sensor_temperatur.load(), 21.0);
  EXPECT_EQ(sensor_luftfeuchtigkeit.load(), 45.0);
  EXPECT_EQ(wifi_outdoor_values.get().wifi_temperatur_out, 10.0);
  EXPECT_EQ(wifi_outdoor_values.get().wifi_luftfeuchtigkeit_out, 80.0);
}

// Requests the receiver cannot read, one after the other in the window before the station's push:
// they are dropped with one line for the window, and the push is published.
TEST_F(Station, StrayRequestsDuringTheRunDoNotEmptyTheWindow) {
  root.write("/var/www/html/aktualwerte_outdoor.dat", "alt\n");
  client({
      plain_get,
      std::string(tls_hello, sizeof tls_hello - 1),
      "POST /data/report/ HTTP/1.1\r\nX-Long: " + std::string(3 * messdaten_tcp_buffer_size, 'a'),
      upload_request("PASSKEY=1&tempinf=69.8&humidityin=45&humidity=80"),
      upload_request("PASSKEY=1&tempinf=warm&humidityin=45&tempf=50&humidity=80"),
      upload_request(full_body),
  });
  start_thread("messdaten_empfangen_thread", messdaten_empfangen_thread);
  ASSERT_TRUE(eventually([this] { return root.read("/var/www/html/aktualwerte_outdoor.dat") != "alt\n"; }))
      << verbose();
  stop_receiver();
  EXPECT_EQ(sensor_temperatur.load(), 21.0);
  EXPECT_EQ(sensor_luftfeuchtigkeit.load(), 45.0);
  EXPECT_EQ(wifi_outdoor_values.get().wifi_luftfeuchtigkeit_out, 80.0);
  EXPECT_FALSE(logged("Read_Wifi Fehler")) << verbose();
  EXPECT_EQ(count_logged("Read_Wifi: Upload nicht lesbar"), 1) << verbose();
  EXPECT_TRUE(logged("Read_Wifi: Upload nicht lesbar: Feld tempinf ist keine Zahl: 'warm' (verworfene Anfragen in "
                     "diesem Empfangsfenster: 5)"))
      << verbose();
}

// Without the station's push the unreadable requests leave the failed receive: the error of the
// last one and the empty reading, after the one line for what the window dropped.
TEST_F(Station, AWindowOfUnreadableRequestsOnlyIsAFailedReceive) {
  client({plain_get, upload_request("PASSKEY=1&tempinf=69.8&humidityin=45&humidity=80")});
  const ClimateReading r = read_wifi();
  EXPECT_FALSE(r.temperatur || r.luftfeuchtigkeit || r.temperatur_out || r.luftfeuchtigkeit_out);
  EXPECT_EQ(count_logged("(verworfene Anfragen in diesem Empfangsfenster:"), 1) << verbose();
  const std::size_t dropped =
      logged_at("Read_Wifi: Upload nicht lesbar: Feld tempf fehlt (verworfene Anfragen in diesem Empfangsfenster: 2)");
  const std::size_t failed = logged_at("Read_Wifi Fehler: Feld tempf fehlt");
  ASSERT_NE(dropped, std::string::npos) << verbose();
  ASSERT_NE(failed, std::string::npos) << verbose();
  EXPECT_LT(dropped, failed);
  EXPECT_EQ(count_logged("Read_Wifi Fehler"), 1);
  EXPECT_TRUE(logged("Abfrage Wifi: Raumtemperatur = 0.0, Raumluftfeuchtigkeit = 0.0"));
}

TEST_F(Station, TheStartSaysWhenNoPasskeyIsInstalled) {
  for (const bool passkey : {false, true}) {
    SCOPED_TRACE(passkey);
    root.write("/etc/damvex/installation.json", passkey ? R"({"messdaten_passkey": "6B1B2E3C4D5F"})" : "{}");
    std::filesystem::remove(root.path("/var/www/html/bootlog.log"));
    // The sensor check's two receives, one after the other.
    std::jthread uploads([port = port_] {
      for (int n = 0; n < 2; ++n) {
        UniqueFd fd;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fd && std::chrono::steady_clock::now() < until) {
          fd = connect_to(port);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::string request = upload_request(full_body);
        (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        char byte = 0;
        (void)::recv(fd.get(), &byte, 1, 0);
        // The receive that took it still listens for a moment: the next upload is for the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    check_sensor();
    uploads.join();
    // Stopped only once it runs: a thread that starts after the stop would take the next pass's
    // uploads.
    ASSERT_TRUE(eventually([] { return messdaten_empfangen_thread_running.load(); }));
    stop_receiver();
    ausfuehrung_hauptprogramm = true;
    EXPECT_EQ(root.read("/var/www/html/bootlog.log")
                      .find("Wetterstation ohne PASSKEY: jeder Rechner im lokalen Netz kann Messwerte senden") !=
                  std::string::npos,
              !passkey)
        << verbose();
  }
}

// The receiver in event time, the station a peer of the fake sockets: each push is taken at the
// virtual moment it is made.
class StationInEventTime : public EventTimeTest {
 protected:
  StationInEventTime() {
    usercontext.set("root");  // an automatic start: the journal, not the console
    change_settings([](Settings& s) {
      s.dhtSensorTyp = 29;
      s.self_ip = "192.168.1.20";
      s.messdaten_tcp_port = 8123;
    });
  }

  // One upload as the station pushes it, indoor and outdoor humidity as given.
  bool push(int humidity_in, int humidity_out) {
    const std::shared_ptr<FakeTcpListening::Peer> peer = root.fake().tcp_listening.connect("192.168.1.20", 8123);
    if (!peer) {
      return false;
    }
    peer->send(upload_request("PASSKEY=1&tempinf=69.8&humidityin=" + std::to_string(humidity_in) +
                              "&tempf=50.0&humidity=" + std::to_string(humidity_out)));
    peer->close();
    return true;
  }

  // Ends the receiver's loop and waits in the clock until it has ended.
  void stop_receiver() {
    ausfuehrung_hauptprogramm = false;
    for (int i = 0; i < 200 && messdaten_empfangen_thread_running.load(); ++i) {
      sleep(1);
    }
    ASSERT_FALSE(messdaten_empfangen_thread_running.load());
    ausfuehrung_hauptprogramm = true;
  }
};

// An outdoor file that cannot be written (a full card) costs only the file: every push of the
// station is still taken and its values published, the receiver's heartbeat goes on, the failure
// is told once, and a good write after the card has room again writes the values of that push. A
// folder that others planted at the temporary's old name holds no write up at all.
TEST_F(StationInEventTime, AnOutdoorFileThatCannotBeWrittenStopsNeitherTheValuesNorTheHeartbeat) {
  struct Case {
    const char* name;
    bool planted_folder;
    bool full_card;
    bool room_before_last_push;
    std::size_t told;
    bool last_push_written;
  };
  const std::string outdoor_file = "/var/www/html/aktualwerte_outdoor.dat";
  for (const Case c : {Case{"a folder at the temporary's old name", true, false, false, 0, true},
                       Case{"a full card", false, true, false, 1, false},
                       Case{"a full card that has room again", false, true, true, 1, true}}) {
    SCOPED_TRACE(c.name);
    write_failures_forget();
    std::filesystem::remove_all(root.path(outdoor_file));
    if (c.planted_folder) {
      std::filesystem::create_directories(root.path(outdoor_file + ".tmp"));
    }
    root.fs().set_no_space(c.full_card);
    const long beats_before = heartbeat_snapshot()[std::string(sensor_heartbeat_key)].cnt;
    ::testing::internal::CaptureStdout();
    start_thread("messdaten_empfangen_thread", messdaten_empfangen_thread);
    // The receiver listens from the start; after each upload it rests 20 s and listens again, so
    // that a push every 30 s is taken at once.
    for (int i = 0; i < 3; ++i) {
      sleep(i == 0 ? 1 : 30);
      if (i == 2 && c.room_before_last_push) {
        root.fs().set_no_space(false);
      }
      // No assertion that returns here: the journal is still being captured.
      if (!push(45 + i, 80 + i)) {
        ADD_FAILURE() << "push " << i << " refused at " << now();
        break;
      }
      sleep(1);
      EXPECT_EQ(sensor_luftfeuchtigkeit.load(), 45.0 + i) << "push " << i;
      EXPECT_EQ(wifi_outdoor_values.get().wifi_luftfeuchtigkeit_out, 80.0 + i) << "push " << i;
    }
    EXPECT_TRUE(messdaten_empfangen_thread_running.load());
    stop_receiver();
    const std::string journal = ::testing::internal::GetCapturedStdout();
    root.fs().set_no_space(false);

    EXPECT_GE(heartbeat_snapshot()[std::string(sensor_heartbeat_key)].cnt - beats_before, 3);
    std::size_t told = 0;
    for (const std::string& line : split_lines(journal)) {
      told += line.find("[CRITICAL]") != std::string::npos && line.find("aktualwerte_outdoor") != std::string::npos;
    }
    EXPECT_EQ(told, c.told) << journal;
    if (c.last_push_written) {
      EXPECT_THAT(root.read(outdoor_file), HasSubstr("\n82.0\n10.0\n"));
    }
    std::filesystem::remove_all(root.path(outdoor_file + ".tmp"));
  }
}

TEST_F(Station, WhileTheWlanIsDownTheReceiverWaits) {
  root.clock().set_mode(FakeClock::Mode::AutoAdvance);
  wlan_down = true;
  std::jthread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ausfuehrung_hauptprogramm = false;
  });
  messdaten_empfangen_thread();
  stopper.join();
  EXPECT_FALSE(logged("Abfrage Wifi:"));
  EXPECT_GE(heartbeat_snapshot()[std::string(sensor_heartbeat_key)].cnt, 2);
}

}  // namespace
}  // namespace damvex::testing
