// The simulator: the real program over the fake platform on a temporary root seeded like a fresh
// device, with a simulated room. For development and demonstration only; never installed on the
// device.
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "foundation/text/numbers.hpp"
#include "maintenance/support_request.hpp"
#include "sim_actions.hpp"
#include "sim_faults.hpp"
#include "sim_plant.hpp"
#include "sim_platform.hpp"
#include "sim_peers.hpp"
#include "sim_report.hpp"
#include "sim_starts.hpp"
#include "sim_station.hpp"
#include "sim_plugs.hpp"
#include "sim_room.hpp"
#include "sim_world.hpp"

namespace {

using namespace damvex;

// The option names the temperature first, while the file that serve_neighbour_outdoor builds has
// the humidity first; the named fields keep the two orders apart.
struct NeighbourOutdoor {
  double temperature = 0;
  double humidity = 0;
};

// Filled by parse in the order of the arguments: a repeated single value replaces the earlier one,
// the vectors collect. An empty optional means that the option was not given, which a 0 could not
// express.
struct Options {
  std::string root;
  std::string trace;  // empty: beside the root, "<root>.trace"
  std::optional<double> speed;  // none: event time
  std::uint32_t random_seed = 0;
  double guard_limit_s = 5.0;
  std::optional<std::string> start;  // local date-time; none: now
  std::optional<int> minutes;
  std::optional<int> process_starts;  // with `minutes`: real starts measured before the stop
  sim::RoomSettings room;
  bool no_sensor = false;
  bool weather_station = false;  // also with the sensor type 29 in the settings
  bool folder_watch = true;  // the kernel's watches over the root; false: none can be set up
  // Also cleared by --plugs, since the plugs then measure the power.
  bool current_sensor = true;  // --power-meter current; fixed: no converter on the bus
  bool tailscale_active = false;
  std::optional<double> button_held_s;
  std::string hostname = "quarnivo";
  // Not from --setting alone: --weather-station, --neighbour-outdoor and --plugs append entries of
  // their own, and main adds the WLAN name for a recorded fault.
  std::vector<std::string> settings;  // "name=value"
  std::string wlan = "usable";
  sim::Faults faults;
  std::vector<sim::SimAction> actions;  // commands and front-end files, in option order
  std::vector<std::string> seeds;       // "name=local file"
  std::vector<sim::Plant> plants;       // before the start
  std::optional<sim::AnswerKind> neighbour_answer;
  std::vector<std::string> web_settings;  // "name=value", the settings page's edit
  std::optional<NeighbourOutdoor> neighbour_outdoor;
  std::optional<int> neighbour_off_at;  // minute of the day
  int peers = 0;                        // devices of the same kind in the WLAN
  // 0 means no plugs; the option itself accepts no less than 1.
  int plugs = 0;                        // Standard plugs in the device file and the fake world
  std::vector<sim::PlugRefusal> plug_refusals;
  std::optional<int> tank_full_at;      // minute of the day
  std::optional<int> tank_emptied_at;   // minute of the day
  std::optional<double> tank_capacity_min;
  std::optional<double> owner_empties_after_min;
  // Goes both to seed_device and, behind the program's name, into the argument list of
  // damvex_main.
  std::vector<std::string> program_args;
};

// The memory that `--process-starts` writes for its second measurement, beside the program's own.
constexpr int extra_measured_mb = 100;
// A double because parse compares it with the number before the cast to int, which keeps the cast
// in range.
constexpr double max_measured_starts = 100000;

// The neighbouring device that offers its outdoor file.
constexpr const char* neighbour_root = "http://nachbar.test/";
// A documentation address (RFC 5737): the ping goes to the scripted runner, never out.
constexpr const char* neighbour_ip = "192.0.2.10";

// Printed to standard output for --help and to standard error with exit status 2 for a bad call.
// It is plain text beside parse, so a new or changed option has to be entered in both.
constexpr const char* usage_text =
    "Aufruf: damvex_sim --root <Verzeichnis> [Optionen] [-- <Programmargumente>]\n"
    "  --trace <Datei>        Ereignisprotokoll (Vorgabe: <root>.trace)\n"
    "  --speed <Faktor>       frei laufende Zeit, simulierte Sekunden je echter Sekunde (zum Zusehen);\n"
    "                         ohne: Ereigniszeit, die Zeit springt, sobald alle Threads warten\n"
    "  --random-seed <n>      Startwert der Zufallszahlen (Vorgabe 0): gleiche Optionen, gleicher Lauf\n"
    "  --guard-limit <s>      Ereigniszeit: echte Sekunden ohne Fortschritt bis zur Meldung (Vorgabe 5)\n"
    "  --start <Zeitpunkt>    lokaler Start \"YYYY-MM-DD HH:MM:SS\" (Vorgabe: jetzt)\n"
    "  --minutes <n>          nach n Minutenlaeufen SIGTERM, das Programm endet geordnet\n"
    "  --process-starts <n>   mit --minutes: vor dem SIGTERM n echte Starts von /bin/true aus diesem Prozess\n"
    "                         messen, so gross, wie das Programm ihn gemacht hat, und mit 100 MB mehr\n"
    "                         beschriebenem Speicher, im Wechsel mit je einem posix_spawn aus einem kleinen\n"
    "                         Prozess (Zeilen starts ...)\n"
    "  --humidity <%>         relative Feuchte des Wetters, zu der der Raum driftet (Vorgabe 60)\n"
    "  --temperature <Grad>   Temperatur des Wetters (Vorgabe 18)\n"
    "  --no-sensor            kein Sensor am I2C-Bus\n"
    "  --weather-station      eine WiFi-Funkwetterstation misst den Raum (innen) und das Wetter (aussen) und\n"
    "                         schickt ihre Werte zu Sekunde 15 und 45 jeder Minute als Ecowitt-Upload an Adresse\n"
    "                         und Port der Einstellungen (4, 8), in Ereigniszeit; Sensortyp 29 (Einstellung 12),\n"
    "                         kein Sensor am I2C-Bus; ebenso mit --setting dhtSensorTyp=29. Die Minutenzeile\n"
    "                         endet mit reading=<Uhrzeit der letzten Messung mit Werten, sonst ->\n"
    "  --no-folder-watch      keine Ordnerueberwachung (wie ohne inotify): jeder Leser liest den ganzen Ordner\n"
    "  --power-meter current|fixed  current (Vorgabe): Stromsensor am I2C-Bus, 300 Zaehlwerte Ausschlag bei\n"
    "                         eingeschaltetem Relais; fixed: kein Stromsensor, es gilt die feste Leistung\n"
    "  --tailscale-active     der Fernwartungs-Client ist angemeldet (tailscale ip nennt IPv4 und IPv6)\n"
    "  --button-held <s>      Taster gedrueckt, sobald das Programm ihn einrichtet, s Sekunden lang\n"
    "  --hostname <Name>      Inhalt von /etc/hostname (Vorgabe quarnivo, wie die Einstellungen)\n"
    "  --setting <Name>=<Wert>  Einstellungsdatei aus den Vorgaben mit diesem Eintrag (mehrfach moeglich);\n"
    "                         mit remote_luftentfeuchter_hostname antwortet dort ein Nachbargeraet\n"
    "  --humidity-step <HH:MM> <Punkte>  um diese Uhrzeit steigt die Raumfeuchte sprunghaft um die Punkte\n"
    "  --ingress <HH:MM> <Rate>  ab dieser Uhrzeit kommt bei eingeschaltetem Relais Feuchte nach, <Rate> % rF\n"
    "                         je Minute gegen die Entfeuchtung (die Entfeuchtung nimmt 0.5 % je Minute)\n"
    "  --room leaky           undichter Raum: waehrend der Entfeuchter laeuft, kommt so viel Feuchte nach, wie er\n"
    "                         entzieht; der Wassergehalt schwankt alle 10 Minuten um einen Stand, der nicht sinkt\n"
    "  --tank-full-at <HH:MM> ab dieser Uhrzeit ist der Wassertank voll: der Entfeuchter nimmt keinen Strom mehr\n"
    "                         auf (Ausschlag 0 bei eingeschaltetem Relais) und entfeuchtet nicht mehr\n"
    "  --tank-emptied-at <HH:MM>  zu dieser Uhrzeit (nach --tank-full-at) ist der Tank geleert und eingesetzt\n"
    "  --tank-capacity <min>  der Tank ist nach so vielen Minuten voll, in denen der Entfeuchter Strom nimmt\n"
    "  --owner-empties-after <min>  so lange nach dem Vollwerden leert der Besitzer den Tank und haelt die Taste 7 s\n"
    "  --disk-full-at <HH:MM> ab dieser Uhrzeit ist die Karte voll: jedes Schreiben scheitert mit ENOSPC\n"
    "  --kill-at <HH:MM:SS>   zu dieser Uhrzeit endet der Lauf abrupt wie mit kill -9 (Stromausfall);\n"
    "                         ein neuer Lauf auf demselben --root startet das Geraet wieder\n"
    "  --neighbour-outdoor <Grad>,<%>  ein Nachbargeraet (http://nachbar.test/) bietet diese Aussenwerte an;\n"
    "                         die Einstellung webserver_outdoor zeigt auf es\n"
    "  --neighbour-off-at <HH:MM>  ab dieser Uhrzeit verweigert das Nachbargeraet die Verbindung\n"
    "  --plugs <N>            N SEM6000-Stecker (1 bis 4) als Standardgeraete in der Geraetedatei und in der\n"
    "                         Bluetooth-Welt; Einstellung 11 auf 6000, kein Stromsensor\n"
    "  --plug-refuses <n>=pin|reset  der n-te Stecker von --plugs verweigert eine neue PIN (pin) oder den\n"
    "                         PIN-Reset (reset: er trennt die Verbindung, die PIN bleibt)\n"
    "  --peers <N>            N Geraete gleicher Art (0 bis 10) melden sich per mDNS, bei 192.168.1.40,\n"
    "                         .60, .80 ... (eigene Adresse 192.168.1.50)\n"
    "  --action \"<HH:MM[:SS]> <Aktion> [<Payload-JSON>]\"  zu dieser Uhrzeit legt das Web-Frontend eine\n"
    "                         Befehlsdatei action_sim_<nnnn>.json ab (mehrfach moeglich, nummeriert in\n"
    "                         Reihenfolge der Optionen; ohne Payload {}); Ergebnisse stehen mit -- -verbose\n"
    "                         in verbose.log\n"
    "  --web-file \"<HH:MM[:SS]> <Name>=<Datei>\"  zu dieser Uhrzeit legt das Web-Frontend die Datei unter\n"
    "                         diesem Namen im Webverzeichnis ab (geschrieben und umbenannt; mehrfach moeglich)\n"
    "  --seed <Name>=<Datei>  die Datei liegt vor dem Start unter diesem Namen im Webverzeichnis\n"
    "  --plant \"[<HH:MM[:SS]>] <Pfad>=<Art>\"  an die Stelle des Geraetepfads (z. B. /var/www/html/schaltzeit.js)\n"
    "                         tritt vor dem Start oder zu dieser Uhrzeit: deep (JSON 60000 Ebenen tief), mistyped\n"
    "                         (die Datei, wie sie dort liegt, jeder Wert von anderem Typ, in Text jede Zahl \"n/v\"),\n"
    "                         fifo, dir, empty, garbage (2 MiB Zufallsbytes) oder link:<Ziel> (mehrfach moeglich)\n"
    "  --neighbour-answer deep|mistyped|empty|garbage  so antworten das Nachbargeraet von --neighbour-outdoor\n"
    "                         und die Geraete von --peers statt mit ihren Dateien\n"
    "  --web-setting <Name>=<Wert>  kurz vor dem ersten config_reload von --action legt die Einstellungsseite\n"
    "                         damvex_config_json.tmp ab: die aktuellen Einstellungen mit diesem Eintrag\n"
    "                         (mehrfach moeglich)\n"
    "  --wlan usable|away|local-fault|missing|scan-stall  so zeigen nmcli und iw das WLAN den ganzen Lauf\n"
    "                         (Vorgabe usable); ausser bei usable ist wlan_ssid=Zuhause gesetzt, wenn\n"
    "                         --setting es nicht anders setzt\n";

// "HH:MM" as a minute of the day.
std::optional<int> clock_minute(const std::string& text) {
  // The fixed length makes the two-digit cuts below valid: "07:05" becomes 425, while "7:05" is
  // refused.
  if (text.size() != 5 || text[2] != ':') {
    return std::nullopt;
  }
  const std::optional<double> hh = parse_decimal(text.substr(0, 2));
  const std::optional<double> mm = parse_decimal(text.substr(3, 2));
  // The range is checked before the casts, so the result lies between 0 and 1439.
  if (!hh || !mm || *hh < 0 || *hh > 23 || *mm < 0 || *mm > 59) {
    return std::nullopt;
  }
  return static_cast<int>(*hh) * 60 + static_cast<int>(*mm);
}

// Checks only that the text is a number; the limits differ from option to option and stand in
// parse.
std::optional<double> number(const std::string& text) {
  std::optional<double> value = parse_decimal(text);
  return value;
}

// Works in three stages: switches without a value, options with their own value format, and last
// the options that take one number. It stops with false at the first word it cannot use, and may
// have filled part of the options by then; main then prints the usage text and ends.
bool parse(const std::vector<std::string>& args, Options& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--") {
      // What follows belongs to the program, even words that look like options of the simulator.
      o.program_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return true;
    }
    if (a == "--no-folder-watch") {
      o.folder_watch = false;
      continue;
    }
    if (a == "--no-sensor") {
      o.no_sensor = true;
      continue;
    }
    if (a == "--tailscale-active") {
      o.tailscale_active = true;
      continue;
    }
    if (a == "--weather-station") {
      o.weather_station = true;
      // The program learns of the station through its own settings, so the switch alone would not
      // be enough.
      o.settings.push_back("dhtSensorTyp=" + std::to_string(wifi_sensor_typ));
      continue;
    }
    // The switches are dealt with above, so a last word without a value after it is an error,
    // whether it is a known option or not.
    if (!has_value) {
      return false;
    }
    // Moves on to the value, so the loop's own step then lands on the next option.
    const std::string& v = args[++i];
    if (a == "--humidity-step") {
      const std::optional<int> minute = clock_minute(v);
      // This option takes two words. The second is looked at first and consumed further down, once
      // both are good: "14:30 10" gives minute 870 and 10 points.
      const std::optional<double> points = i + 1 < args.size() ? number(args[i + 1]) : std::nullopt;
      if (!minute || !points) {
        return false;
      }
      ++i;
      o.room.humidity_step = sim::HumidityStep{*minute, *points};
      continue;
    }
    if (a == "--ingress") {
      const std::optional<int> minute = clock_minute(v);
      const std::optional<double> rate = i + 1 < args.size() ? number(args[i + 1]) : std::nullopt;
      // A rate of 0 is accepted; a negative one ends the parsing.
      if (!minute || !rate || *rate < 0) {
        return false;
      }
      ++i;
      o.room.ingress = sim::Ingress{*minute, *rate};
      continue;
    }
    if (a == "--neighbour-outdoor") {
      const std::size_t comma = v.find(',');
      // "18.5,70" gives 18.5 degrees and 70 percent. Without a comma both values stay empty and
      // the option is refused.
      const std::optional<double> t = comma == std::string::npos ? std::nullopt : number(v.substr(0, comma));
      const std::optional<double> h = comma == std::string::npos ? std::nullopt : number(v.substr(comma + 1));
      if (!t || !h) {
        return false;
      }
      o.neighbour_outdoor = NeighbourOutdoor{*t, *h};
      // Points the program at the neighbour, whose address serve_neighbour_outdoor later answers.
      o.settings.push_back(std::string("webserver_outdoor=") + neighbour_root);
      continue;
    }
    if (a == "--neighbour-off-at" || a == "--tank-full-at" || a == "--tank-emptied-at") {
      // Three options share one check; the reference picks the field that the minute goes to.
      std::optional<int>& at = a == "--neighbour-off-at" ? o.neighbour_off_at
                               : a == "--tank-full-at"   ? o.tank_full_at
                                                         : o.tank_emptied_at;
      at = clock_minute(v);
      if (!at) {
        return false;
      }
      continue;
    }
    if (a == "--web-file") {
      // The local file is read here, so an unreadable one is reported like a wrong option, before
      // any device is seeded.
      const std::optional<sim::SimAction> file = sim::parse_sim_web_file(v);
      if (!file) {
        return false;
      }
      o.actions.push_back(*file);
      continue;
    }
    if (a == "--plug-refuses") {
      const std::optional<sim::PlugRefusal> refusal = sim::parse_plug_refusal(v);
      if (!refusal) {
        return false;
      }
      o.plug_refusals.push_back(*refusal);
      continue;
    }
    if (a == "--seed") {
      // Kept as text for now, because the web root that the file goes into does not exist until
      // main has seeded the device.
      o.seeds.push_back(v);
      continue;
    }
    if (a == "--plant") {
      // With a leading time it comes during the run, otherwise before the start.
      if (std::optional<sim::SimAction> timed = sim::parse_sim_plant(v)) {
        o.actions.push_back(*timed);
      } else if (std::optional<sim::Plant> plant = sim::parse_plant(v)) {
        // Reached when the value has no valid leading time or no valid plant behind it;
        // parse_plant then judges the value as a whole.
        o.plants.push_back(*plant);
      } else {
        return false;
      }
      continue;
    }
    if (a == "--neighbour-answer") {
      o.neighbour_answer = sim::parse_answer_kind(v);
      if (!o.neighbour_answer) {
        return false;
      }
      continue;
    }
    if (a == "--action") {
      const std::optional<sim::SimAction> action = sim::parse_sim_action(v);
      if (!action) {
        return false;
      }
      // Commands, web files and timed plants share this list, and their order in it decides
      // between equal times.
      o.actions.push_back(*action);
      continue;
    }
    if (a == "--setting") {
      o.settings.push_back(v);
    } else if (a == "--web-setting") {
      o.web_settings.push_back(v);
    } else if (a == "--wlan") {
      // Looked up just to check the name. Main looks it up again and uses the result without a
      // test, so an unknown name must not get past here.
      if (!sim::sim_wlan(v)) {
        return false;
      }
      o.wlan = v;
    } else if (a == "--power-meter") {
      if (v != "current" && v != "fixed") {
        return false;
      }
      o.current_sensor = v == "current";
    } else if (a == "--room") {
      if (v != "leaky") {
        return false;
      }
      o.room.leaky = true;
    } else if (a == "--root") {
      o.root = v;
    } else if (a == "--trace") {
      o.trace = v;
    } else if (a == "--start") {
      o.start = v;
    } else if (a == "--hostname") {
      o.hostname = v;
    } else if (a == "--disk-full-at" || a == "--kill-at") {
      // The power cut demands seconds and the full card does not allow them: "14:30" is good for
      // --disk-full-at and an error for --kill-at.
      const std::optional<sim::TimeOfDay> at = sim::parse_time_of_day(v, a == "--kill-at");
      if (!at) {
        return false;
      }
      (a == "--kill-at" ? o.faults.kill_at : o.faults.disk_full_at) = at;
    } else {
      // An unknown option also comes this far and fails, either because its value is no number or
      // in the last branch.
      const std::optional<double> n = number(v);
      if (!n) {
        return false;
      }
      if (a == "--speed" && *n > 0) {
        // A speed selects free-running time; without one the run stays in event time.
        o.speed = *n;
      } else if (a == "--random-seed" && *n >= 0 && *n <= 4294967295.0) {
        // The limit is the largest 32-bit value, which keeps the cast in range. A fraction is
        // dropped, so 1.9 becomes 1.
        o.random_seed = static_cast<std::uint32_t>(*n);
      } else if (a == "--peers" && *n >= 0 && *n <= sim::max_sim_peers && *n == static_cast<int>(*n)) {
        // Whole numbers only: 2.5 differs from its cast 2 and falls through to the error. The
        // limits are tested first, so the cast sees only small numbers.
        o.peers = static_cast<int>(*n);
      } else if (a == "--plugs" && *n >= 1 && *n <= sim::max_sim_plugs && *n == static_cast<int>(*n)) {
        o.plugs = static_cast<int>(*n);
        // Plug mode: setting 11 at 6000, and no current sensor, which would win over the plugs.
        o.settings.push_back("leistungsaufnahme_entfeuchter_watt=6000");
        o.current_sensor = false;
      } else if (a == "--guard-limit" && *n > 0) {
        o.guard_limit_s = *n;
      } else if (a == "--minutes" && *n >= 1) {
        o.minutes = static_cast<int>(*n);
      } else if (a == "--process-starts" && *n >= 1 && *n <= max_measured_starts) {
        o.process_starts = static_cast<int>(*n);
      } else if (a == "--humidity") {
        o.room.weather_humidity = *n;
      } else if (a == "--temperature") {
        o.room.weather_temperature = *n;
      } else if (a == "--tank-capacity" && *n > 0) {
        o.tank_capacity_min = *n;
      } else if (a == "--owner-empties-after" && *n >= 0) {
        o.owner_empties_after_min = *n;
      } else if (a == "--button-held" && *n >= 0) {
        o.button_held_s = *n;
      } else {
        // A known option with a number outside its limits ends here as well.
        return false;
      }
    }
  }
  return !o.root.empty();
}

// The first moment at or after `from` (within its minute) whose local time reads the minute of the day.
WallTime first_minute_from(FakeClock& clock, WallTime from, int minute_of_day) {
  // The result is the start of a minute and can lie up to a minute before the given moment. From
  // 14:30:20, minute 870 gives 14:30:00 of the same day; minute 850 (14:10) gives 1420 minutes
  // after 14:30:00, which is 14:10 on the next day.
  const LocalTime local = clock.local(from);
  // The difference is negative for a time already past today, and the plain remainder in C++ would
  // keep that sign; here it has to come out between 0 and 1439.
  const int minutes = floor_mod(minute_of_day - (local.hour * 60 + local.minute), 1440);
  return from - std::chrono::seconds(local.second) - std::chrono::microseconds(local.microsecond) +
         std::chrono::minutes(minutes);
}

// The neighbour answers with an outdoor file as its weather-station receiver writes it, until
// `off_at` (the first time of day at or after the start), from when it refuses the connection.
void serve_neighbour_outdoor(sim::SimPlatform* sim, NeighbourOutdoor values, std::optional<int> off_at,
                             std::optional<sim::AnswerKind> answer) {
  std::optional<WallTime> off;
  if (off_at) {
    // Fixed once as a moment of the virtual wall clock, not as a time of day, so the neighbour
    // stays off on the following days too. The clock must have been set before.
    off = first_minute_from(sim->fake.clock, sim->fake.clock.wall(), *off_at);
  }
  sim->fake.resolver.set("nachbar.test", {neighbour_ip});
  sim->fake.http.on(std::string(neighbour_root) + "aktualwerte_outdoor.dat",
                    [sim, values, off, answer](const FakeHttpClient::Request& request) {
                      // Traced before the check below, so that refused requests show in the trace
                      // as well.
                      sim->trace.line("http " + request.method + " " + request.url);
                      if (off && sim->fake.clock.wall() >= *off) {
                        throw HttpError(HttpError::Kind::connect,
                                        "Failed to connect to nachbar.test port 80: Connection refused");
                      }
                      // Taken at the request, so the file carries the current simulated time
                      // however long the run lasts.
                      const LocalTime t = sim->fake.clock.local_now();
                      std::string body = fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}\n{:4.1f}\n{:4.1f}\n", t.day,
                                                     t.month, t.year, t.hour, t.minute, t.second, values.humidity,
                                                     values.temperature);
                      // The regular body is built in either case, because hostile_body takes it as
                      // its input.
                      return HttpResponse{200, answer ? sim::hostile_body(*answer, body) : std::move(body)};
                    });
}

// The support worker that the program started as a copy of this executable: the fake platform
// over the parent's root, at the parent's virtual wall time, without room or trace.
[[noreturn]] void run_worker(int argc, char** argv) {
  // The root and the time come through environment variables, because the argument list belongs to
  // the program itself. Without a root there is nothing to work on, and the process ends with
  // status 2 before any platform is made.
  const char* root = std::getenv(sim::sim_root_variable);
  if (root == nullptr || *root == '\0') {
    std::cerr << "damvex_sim: Arbeitsprozess ohne " << sim::sim_root_variable << std::endl;
    std::_Exit(2);
  }
  // Never deleted, so that it is there until the process ends; the empty text is the trace path.
  static sim::SimPlatform* worker = new sim::SimPlatform(root, "");
  const char* wall = std::getenv(sim::sim_wall_variable);
  const std::optional<double> at = wall == nullptr ? std::nullopt : parse_decimal(wall);
  if (at) {
    // The variable holds seconds as a decimal number, which is turned into the clock's own unit.
    // If it is missing or no number, the real time serves instead.
    worker->fake.clock.set_wall(WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(*at))));
  } else {
    worker->fake.clock.set_wall(std::chrono::system_clock::now());
  }
  // Its own id, so that its temporary files are not the parent's.
  worker->fake.processes.set_own_pid(static_cast<int>(::getpid()));
  // The same user ids that main gives the program, so that both see themselves as root.
  worker->fake.processes.set_user_ids(0, 0);
  sim::script_system_tools(worker->fake.processes, root);
  install_platform(&worker->platform);
  // This function must not return, which rests on damvex_main ending the process itself.
  damvex_main(argc, argv);
}

}  // namespace

// The order matters throughout: the special modes come first, then the options, the files of the
// device, the fake platform with its clock, the simulated surroundings and their threads, and last
// the program. Steps that turn a time of day into a moment need the clock set, and the threads
// need the main thread registered before them.
int main(int argc, char** argv) {
  // The program starts its worker from this same executable under another name, so argv[0] has to
  // be looked at before the arguments are read as simulator options.
  if (argc > 0 && supportrequest_worker_mode(argv[0])) {
    run_worker(argc, argv);
  }
  Options options;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Help is recognised only as the sole argument; among others it would be taken as an unknown
  // option.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << usage_text;
    return 0;
  }
  // Before anything else, so that the process stays as small as a process can be.
  if (args.size() == 1 && args[0] == "--spawn-probe") {
    return sim::serve_spawn_probe();
  }
  // The starts are measured just before the stop that --minutes brings, so without it they would
  // have no moment to run.
  if (!parse(args, options) || (options.process_starts && !options.minutes)) {
    std::cerr << usage_text;
    return 2;
  }
  // Made absolute, so that the paths built from it do not depend on the working directory.
  const std::filesystem::path root = std::filesystem::absolute(options.root).lexically_normal();
  // For the root /tmp/dev this is /tmp/dev.trace, beside the device's files and not among them.
  const std::string trace_path = options.trace.empty() ? root.string() + ".trace" : options.trace;
  // The recorded faults show only for the network they name.
  if (options.wlan != "usable" &&
      std::none_of(options.settings.begin(), options.settings.end(),
                   [](const std::string& entry) { return entry.starts_with("wlan_ssid="); })) {
    // An entry given with --setting wins, since this one is added only when none names the
    // network.
    options.settings.push_back("wlan_ssid=" + std::string(wlan_tool_outputs::expected_ssid));
  }
  // The names are checked now, the values read only over the settings of the moment.
  if (!options.web_settings.empty() && !sim::settings_with(options.web_settings)) {
    std::cerr << usage_text;
    return 2;
  }
  // Stays empty when no entry was given or added, and seed_device is then told so. It has to come
  // after the WLAN entry above, or that entry would be left out.
  std::optional<Settings> settings;
  if (!options.settings.empty()) {
    settings = sim::settings_with(options.settings);
    if (!settings) {
      std::cerr << usage_text;
      return 2;
    }
  }
  // The device's own files come first. The plugs, the --seed files and the plants follow in this
  // order, so a later step can replace what an earlier one wrote.
  sim::seed_device(root, {.args = options.program_args, .hostname = options.hostname, .settings = settings});
  sim::seed_sim_plugs(root, options.plugs);

  // Lives until the process ends: the program's threads use it to the last moment.
  static sim::SimPlatform* sim = new sim::SimPlatform(root.string(), trace_path, options.folder_watch);
  // Before any thread exists, so that only the program's signal thread takes the stop signals.
  sim->processes.block_stop_signals();
  FakeClock& clock = sim->fake.clock;
  // Set before the neighbour, the tank and the timed actions are prepared, because they work out
  // their moments from this clock.
  if (options.start) {
    clock.set_local(*options.start);
  } else {
    clock.set_wall(std::chrono::system_clock::now());
  }
  // Part of what makes a run repeatable: the same options draw the same numbers.
  sim->fake.random.set_seed(options.random_seed);
  sim->fake.processes.set_own_pid(sim::sim_pid);
  sim->fake.processes.set_user_ids(0, 0);
  // The dereference relies on parse having accepted the name; the preset "usable" has to be a
  // known one too.
  sim::script_system_tools(sim->fake.processes, root, options.tailscale_active, *sim::sim_wlan(options.wlan));
  // A recorded WLAN fault names its network, which the start takes from NetworkManager.
  sim::seed_network(sim->fake.network_manager, sim->fake.processes,
                    options.wlan == "usable" ? sim::simulated_wlan_ssid : std::string(wlan_tool_outputs::expected_ssid));
  if (settings && !settings->remote_luftentfeuchter_hostname.empty()) {
    // The neighbour asked to dehumidify; its page's answer is not read.
    sim->fake.http.on(settings->remote_luftentfeuchter_hostname, [](const FakeHttpClient::Request& request) {
      // sim is static, so the handler can use it without a capture and at any time until the
      // process ends.
      sim->trace.line("http " + request.method + " " + request.url);
      return HttpResponse{200, ""};
    });
  }

  if (options.neighbour_outdoor) {
    // The switch-off time and the odd answer are passed on as optionals; without them the
    // neighbour answers properly for the whole run.
    serve_neighbour_outdoor(sim, *options.neighbour_outdoor, options.neighbour_off_at, options.neighbour_answer);
  }
  sim::announce_sim_peers(*sim, options.peers, options.neighbour_answer);

  // The station takes the sensor's place, as in a room whose owner measures with the station.
  const bool station = options.weather_station || (settings && settings->dhtSensorTyp == wifi_sensor_typ);
  // Stays null with --no-sensor or with a station, and start_room is handed the null pointer in
  // that case.
  ClimateSensorModel* sensor = nullptr;
  if (!options.no_sensor && !station) {
    sensor = &sim->fake.i2c.add<FakeDht20>();
  }
  if (station) {
    // One object for two users: the room gets it with its settings, and start_station sends from
    // it. It begins with the weather's values.
    options.room.station = std::make_shared<sim::SimStation>(options.room.weather_temperature, options.room.weather_humidity);
  } else {
    // Without a station: as on the host the simulator ran on before it had one, the receiver
    // cannot bind the device's address, and the start's search for a sensor goes on at once.
    sim->fake.tcp_listening.set_bind_error("Cannot assign requested address");
  }
  sim::TankWindow window;
  if (options.tank_full_at) {
    // The time is turned into a moment once, so the tank fills on one day and not again at the
    // same hour of the next.
    window.full = first_minute_from(clock, clock.wall(), *options.tank_full_at);
    if (options.tank_emptied_at) {
      // Counted from the moment of filling and not from the start: full at 22:00 and emptied at
      // 06:00 lie 480 minutes apart, over midnight. Without a filling time the emptying time has
      // no effect.
      window.emptied = first_minute_from(clock, *window.full, *options.tank_emptied_at);
    }
  }
  // Made even when no tank option was given. The room and the current sensor share it, so that a
  // full tank stops the drying and the current together.
  options.room.tank = std::make_shared<sim::SimTank>(window, options.tank_capacity_min, options.owner_empties_after_min);
  if (options.current_sensor) {
    sim::attach_current_sensor(*sim, options.room.tank);
  }
  sim::attach_sim_plugs(*sim, options.plugs, root);
  // Comes after the plugs are attached, because a refusal is applied to one of them.
  for (const sim::PlugRefusal& refusal : options.plug_refusals) {
    sim::apply_plug_refusal(*sim, refusal);
  }
  options.room.plugs = options.plugs;
  if (options.button_held_s) {
    sim->gpio.hold_button(tasten_gpio, *options.button_held_s);
  }
  // A seed that cannot be copied ends the run here, before the program starts, so a wrong file
  // name does not go unnoticed.
  for (const std::string& seed : options.seeds) {
    if (!sim::seed_web_file(root.string(), seed)) {
      std::cerr << "--seed: " << seed << ": nicht lesbar oder kein einfacher Dateiname" << std::endl;
      return 2;
    }
  }
  // After the seeds, because a mistyped plant is made from the file that lies at its place, which
  // may be a seeded one.
  for (const sim::Plant& plant : options.plants) {
    if (const std::optional<std::string> failed = sim::place_plant(root, plant)) {
      std::cerr << "--plant: " << *failed << std::endl;
      return 2;
    }
  }
  // From here on the program's code finds the fake platform, so this must come before damvex_main.
  install_platform(&sim->platform);
  sim->trace.line("start " + root.string());
  clock.set_guard_limit(options.guard_limit_s);
  // Called when event time makes no progress for the limit set above, in real seconds; the text
  // goes to the console and to the trace.
  clock.set_guard_report([](const std::string& text) {
    std::cerr << text << std::endl;
    sim->trace.line(text);
  });
  // The main thread takes part first, so that it wakes first among equal deadlines.
  static ClockParticipation main_thread = clock.participate("main");
  // The other threads bind themselves in the same way, each from its own code.
  main_thread.bind();
  // Chosen before the simulated threads start, so that their first sleep already follows the right
  // kind of time.
  if (options.speed) {
    clock.set_mode(FakeClock::Mode::FreeRunning, *options.speed);
  } else {
    clock.set_mode(FakeClock::Mode::EventTime);
  }

  // What the minute loop costs, from its first pass to the end of the process.
  static std::optional<sim::UsageSnapshot> loop_start;
  static std::optional<sim::UsageSnapshot> day_start;
  static std::vector<std::string> day_lines;
  static std::mutex loop_start_mutex;
  // Copies the values under the lock and prints after releasing it. If the process ends before the
  // first pass of the minute loop, there is no starting point and the closing line is left out.
  sim->processes.set_before_exit([] {
    std::optional<sim::UsageSnapshot> from;
    std::vector<std::string> days;
    {
      std::lock_guard lock(loop_start_mutex);
      from = loop_start;
      days = day_lines;
    }
    // The closing report repeats the days, so that it reads as one table.
    for (const std::string& day : days) {
      // Goes to the console alone, since the trace got these lines when their days ended.
      std::cout << "report " << day << std::endl;
    }
    if (from) {
      const std::string line = sim::report_line(*from, sim::UsageSnapshot::take(*sim));
      std::cout << line << std::endl;
      sim->trace.line(line);
    }
  });
  // The room, the station, the faults, the actions and the watch are started here, before the
  // program itself, so that they are in place for its first minute.
  sim::start_room(*sim, sensor, options.room);
  if (options.room.station) {
    sim::start_station(*sim, options.room.station);
  }
  sim::start_faults(*sim, options.faults);
  sim::start_actions(*sim, root.string(), options.actions, options.web_settings);
  sim::start_watch(
      *sim, root, options.minutes,
      [] {
        // Taken before the lock, so that waiting for it is not counted. The first day begins at
        // the same point as the whole loop.
        const sim::UsageSnapshot now = sim::UsageSnapshot::take(*sim);
        std::lock_guard lock(loop_start_mutex);
        loop_start = now;
        day_start = now;
      },
      [](int day) {
        const sim::UsageSnapshot now = sim::UsageSnapshot::take(*sim);
        std::string line;
        {
          std::lock_guard lock(loop_start_mutex);
          // Needs the callback for the first pass to have run, which sets day_start. Each day then
          // begins with the snapshot that closed the one before, so no cost falls between two
          // days.
          line = sim::day_line(day, *day_start, now);
          day_start = now;
          day_lines.push_back(line);
        }
        std::cout << line << std::endl;
        sim->trace.line(line);
      },
      [starts = options.process_starts] {
        // Runs before the timed stop, and does nothing without --process-starts.
        if (starts) {
          sim::measure_process_starts(*sim, *starts, extra_measured_mb);
        }
      });

  // The first word stands for the program's own name, as in any argument list; the words after
  // "--" follow it.
  std::vector<std::string> program{"/home/pi/damvexkern.sh"};
  program.insert(program.end(), options.program_args.begin(), options.program_args.end());
  std::vector<char*> program_argv;
  for (std::string& word : program) {
    // The pointers lead into the strings of program, so that vector must not change after this
    // loop.
    program_argv.push_back(word.data());
  }
  // C expects a null pointer behind the last argument; the count passed below does not include it.
  program_argv.push_back(nullptr);
  damvex_main(static_cast<int>(program.size()), program_argv.data());
}
