#include "controller/sensors/climate_formulas.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/text/numbers.hpp"

namespace damvex {

namespace {

// Saturation vapour pressure over water in hPa for the water content: E = a * e^(b T / (c + T)).
constexpr double saettigung_a = 6.1078;
constexpr double saettigung_b = 17.08085;
constexpr double saettigung_c = 234.175;
// Water vapour density: molar mass of water (g/mol), universal gas constant (mJ/(mol K)), the factor
// from hPa and the offset of absolute zero.
constexpr double molmasse_wasser = 18.0153;
constexpr double gaskonstante = 8314.472;
constexpr double faktor_dichte = 100000.0;
constexpr double absoluter_nullpunkt = 273.15;
// Magnus constants over water for the dew point.
constexpr double magnus_k2 = 17.62;
constexpr double magnus_k3 = 243.12;
// TF80: saturation pressure in Pa, P = K1 * 10^(K4 T / (K3 + T)), and the target humidity.
constexpr double tf80_k1 = 610.78;
constexpr double tf80_k3 = 237.3;
constexpr double tf80_k4 = 7.5;
constexpr double tf80_zielfeuchte = 0.8;
// The logarithm has no value at 0 %: the formulas take the driest air they can describe.
constexpr double kleinste_feuchte = 0.1;

}  // namespace

double absolute_luftfeuchtigkeit(double temperatur, double relative_luftfeuchtigkeit) {
  const double saettigungsdruck =
      saettigung_a * std::exp(saettigung_b * temperatur / (saettigung_c + temperatur));
  const double dampfdruck = saettigungsdruck * relative_luftfeuchtigkeit / 100.0;
  const double wassergehalt =
      faktor_dichte * molmasse_wasser / gaskonstante * dampfdruck / (temperatur + absoluter_nullpunkt);
  return std::isfinite(wassergehalt) ? wassergehalt : 0.0;
}

double calc_DewPoint(double Tluft, double RelFeucht, double fallback) {
  if (!std::isfinite(Tluft) || !std::isfinite(RelFeucht)) {
    return fallback;
  }
  const double feuchte = RelFeucht <= 0.0 ? kleinste_feuchte : std::min(RelFeucht, 100.0);
  const double nenner = magnus_k3 + Tluft;
  if (std::fabs(nenner) < 1e-9) {
    return fallback;
  }
  const double l = std::log(feuchte / 100.0);
  const double a = magnus_k2 * Tluft / nenner + l;
  const double b = magnus_k2 * magnus_k3 / nenner - l;
  if (std::fabs(b) < 1e-12) {
    return fallback;
  }
  const double taupunkt = magnus_k3 * a / b;
  return std::isfinite(taupunkt) ? p_round(taupunkt, 2) : fallback;
}

double calc_tf80(double Tluft, double RelFeucht) {
  const double feuchte = RelFeucht <= 0.0 ? kleinste_feuchte : RelFeucht;
  const double saettigungsdruck = tf80_k1 * std::pow(10.0, tf80_k4 * Tluft / (tf80_k3 + Tluft));
  const double dampfdruck = feuchte / 100.0 * saettigungsdruck;
  const double l = std::log10(dampfdruck / (tf80_k1 * tf80_zielfeuchte));
  const double tf80 = tf80_k3 * l / (tf80_k4 - l);
  return std::isfinite(tf80) ? p_round(tf80, 1) : 0.0;
}

}  // namespace damvex
