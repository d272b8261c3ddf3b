/*
 * Scores one minute by its power: nothing below the on threshold, a small share of the removable
 * water while only the fan runs, and that water weighted by a temperature efficiency once the
 * compressor runs.
 */
#include "tank/score_model.hpp"

#include <algorithm>
#include <cmath>

#include "tank/tank_store.hpp"

namespace damvex {

double calc_entfeuchtungsleistung_minute_score_increment(double temp_c, double abs_humidity_gm3, double power_w,
                                                          const IncrementParams& params) {
  if (power_w < params.p_on_threshold_w) {
    return 0.0;
  }
  const double water = abs_humidity_gm3 - params.ah_residue_gm3;
  if (water <= 0) {
    return 0.0;
  }
  if (power_w < params.p_active_threshold_w) {
    return water * params.fan_multiplier;
  }
  const double tc = clamp(temp_c, params.t_min_c, params.t_max_c);
  // The floor of 0.1 keeps the base positive if `t_min_c` is set at or below zero, where a
  // negative base with exponent 1.2 gives NaN.
  const double ratio = params.t_norm_c > 0 ? std::max(0.1, tc) / params.t_norm_c : 1.0;
  const double efficiency = clamp(std::pow(ratio, params.t_gamma), params.t_eff_min, params.t_eff_max);
  return water * efficiency;
}

}  // namespace damvex
