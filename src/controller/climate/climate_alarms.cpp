#include "controller/climate/climate_alarms.hpp"

#include <fmt/format.h>

#include "controller/climate/climate.hpp"
#include "controller/measurements.hpp"
#include "controller/panel/clock_thread.hpp"

namespace damvex {

Guarded<std::string> remote_entfeuchtung_html;
std::string minimale_luftfeuchtigkeit_absolut_html;
std::string maximale_luftfeuchtigkeit_absolut_html;
std::string minimale_temperatur_absolut_html;
std::string maximale_temperatur_absolut_html;
std::string taupunkt_html;
std::string minimale_luftfeuchtigkeit_einschaltperiode_html;

double start_luftfeuchtigkeit_einschaltperiode = 0;
double minimale_luftfeuchtigkeit_einschaltperiode = 100;
int minimale_luftfeuchtigkeit_zeitpunkt = 0;
double maximale_luftfeuchtigkeit_einschaltperiode = 0;
int maximale_luftfeuchtigkeit_zeitpunkt = 0;
double minimaler_wassergehalt_einschaltperiode = 100.0;
int minimaler_wassergehalt_zeitpunkt = 0;
double maximaler_wassergehalt_einschaltperiode = 0;
int maximaler_wassergehalt_zeitpunkt = 0;
double minimaler_wassergehalt_einschaltperiode_absolut = 100.0;
int minimaler_wassergehalt_zeitpunkt_absolut = 0;
double maximaler_wassergehalt_einschaltperiode_absolut = 0;
int maximaler_wassergehalt_zeitpunkt_absolut = 0;
double start_wassergehalt_einschaltperiode = 0.0;
std::atomic<int> entfeuchtungsdauer_minuten{0};
std::atomic<bool> feuchtigkeitseintrag_einschaltreferenz_gueltig{false};
std::atomic<int> sperrzeit_feuchtigkeitseintrag{0};

std::atomic<bool> erkennung_feuchtigkeitseintrag{false};

std::atomic<bool> taupunkt_alarm{false};
int sonderschaltung_taupunkt_gesamt = 0;

// Least forms until the climate alarms are built.
void on_period_and_moisture_entry_step() {}
// The minute's dew point, which the switching rules' dew-point protection reads; the alarm itself
// comes with the climate alarms.
void dew_point_step() {
  const int now = clock_values().lt_zeitinminuten;
  const double fallback = now > 0 ? minute_at(taupunkt, now - 1) : 0.0;
  const double tp = calc_DewPoint(minute_at(dhtSensorTemperatur, now), minute_at(mittelwert_luftfeuchtigkeit, now), fallback);
  minute_at(taupunkt, now) = tp;
  minute_at(taupunkt_text, now) = fmt::format("{:4.2f}°", tp);
}
void climate_alarm_limits_step() {}

void restart_on_period_curve(int now, double h, double wc) {
  minimale_luftfeuchtigkeit_einschaltperiode = h;
  maximale_luftfeuchtigkeit_einschaltperiode = h;
  minimale_luftfeuchtigkeit_zeitpunkt = now;
  maximale_luftfeuchtigkeit_zeitpunkt = now;
  minimaler_wassergehalt_einschaltperiode = wc;
  maximaler_wassergehalt_einschaltperiode = wc;
  minimaler_wassergehalt_zeitpunkt = now;
  maximaler_wassergehalt_zeitpunkt = now;
}

}  // namespace damvex
