#pragma once

// The physical score of one relay-on minute, and the tank tracker's constants.

namespace damvex {

// The minute score model; one instance lives for the whole run.
struct IncrementParams {
  double p_active_threshold_w = 80.0;  // the compressor runs
  double p_on_threshold_w = 5.0;       // the dehumidifier counts as on
  double ah_residue_gm3 = 5.5;         // water the device cannot take out of the air
  double t_norm_c = 20.0;              // temperature of efficiency 1
  double t_gamma = 1.2;
  double t_min_c = 8.0;
  double t_max_c = 32.0;
  double t_eff_min = 0.15;
  double t_eff_max = 2.0;
  double fan_multiplier = 0.025;  // only the fan runs
};

// The tracker's constants; the tracker takes them at construction.
struct TrackerTuning {
  double max_deviation_ratio = 0.5;
  double training_hard_min_capacity_ratio = 0.25;
  double training_hard_max_capacity_ratio = 4.0;
  double manual_full_min_capacity_ratio = 0.7;
  int auto_recal_reject_streak = 3;
  double auto_recal_consistency_ratio = 0.15;
  int ref_window_max_events = 50;
  double ref_ema_alpha = 0.2;
  int delta_buffer_size = 60;
  double eta_min_rate = 0.001;
  int eta_reset_after_off_s = 3600;
  int rotate_max_size_mb = 5;
  double learning_temp_bin_c = 2.0;
  double learning_ah_bin_gm3 = 1.0;
  double learning_trend_threshold_gm3 = 0.05;
  double learning_factor_min = 0.3;
  double learning_factor_max = 1.7;
  int learning_min_cycles_full_confidence = 5;
  int learning_min_minutes_full_confidence = 300;
  int learning_max_training_cycles = 100;
  int learning_iterations = 250;
  double learning_rate = 0.08;
  double learning_regularization = 0.2;
  double learning_join_timeout_s = 5.0;
  double learning_measurement_equivalent_cycles = 5.0;
  int learning_max_measurement_observations = 100;
  int delta_window_minutes = 5;
  int delta_min_cycle_minutes = 12;
  double delta_max_ah_jump_gm3 = 0.8;
  double delta_max_temp_jump_c = 2.0;
  double delta_max_per_cycle_gm3 = 4.0;
};

// The score of one minute from its temperature (°C), water content (g/m³) and power (W).
double calc_entfeuchtungsleistung_minute_score_increment(double temp_c, double abs_humidity_gm3, double power_w,
                                                          const IncrementParams& params = IncrementParams{});

}  // namespace damvex
