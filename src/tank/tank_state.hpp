#pragma once

// The tank's state file as a record: the first block, which every state holds, the members that
// later versions added after it, and what the program does not know, each in its place. Only
// tank_store.cpp turns it into JSON and back, so that a member is read and written by its name
// in the code, never by a key text.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace damvex {

// The schema version of the state file and of every tank event.
inline constexpr int wassertank_datenbank_version = 3;

// A number member as the state file holds it: its value and, until the program sets a new one,
// the file's own spelling of it (2 or 2.0, a large whole number exactly), so that a state that is
// only read goes back as it came.
template <class T>
class StoredNumber {
 public:
  // Not explicit: a member is set as its value is, `state.cycle_id = 1`.
  StoredNumber(T value = T{}) : value_(std::move(value)) {}
  StoredNumber& operator=(T value) {
    value_ = std::move(value);
    spelling_.reset();
    return *this;
  }
  const T& get() const { return value_; }
  const std::optional<nlohmann::ordered_json>& spelling() const { return spelling_; }
  static StoredNumber as_read(T value, nlohmann::ordered_json spelling) {
    StoredNumber n(std::move(value));
    n.spelling_ = std::move(spelling);
    return n;
  }

 private:
  T value_;
  std::optional<nlohmann::ordered_json> spelling_;
};

// The full report that waits for the next emptying's validation. The program never changes one, it
// makes, replaces or drops it: so a record read from the file goes back as it was read, and one the
// program makes is written with its members in the order below. A member the file's record lacks
// reads as none.
class PendingFullCycle {
 public:
  // What the tank-full report knows; the caller's context and reason are kept as they came.
  struct Report {
    std::string cycle_key;
    long long cycle_id = 0;
    long long cycle_started_ts = 0;
    long long full_ts = 0;
    double full_score = 0.0;
    double corrected_full_score = 0.0;
    double delta_full_score = 0.0;
    nlohmann::ordered_json full_detect_reason;
    nlohmann::ordered_json context;
  };
  // A new record: schema 1, waiting for its validation.
  explicit PendingFullCycle(const Report& report);

  const std::optional<std::string>& cycle_key() const { return cycle_key_; }
  std::optional<long long> cycle_id() const { return cycle_id_; }
  std::optional<long long> cycle_started_ts() const { return cycle_started_ts_; }
  std::optional<long long> full_ts() const { return full_ts_; }
  std::optional<double> full_score() const { return full_score_; }
  std::optional<double> delta_full_score() const { return delta_full_score_; }
  // Null where the record has none.
  const nlohmann::ordered_json& full_detect_reason() const { return full_detect_reason_; }

 private:
  PendingFullCycle() = default;
  friend PendingFullCycle pending_full_cycle_of(const nlohmann::ordered_json& mended);
  friend const nlohmann::ordered_json& pending_full_cycle_json(const PendingFullCycle& record);

  std::optional<std::string> cycle_key_;
  std::optional<long long> cycle_id_;
  std::optional<long long> cycle_started_ts_;
  std::optional<long long> full_ts_;
  std::optional<double> full_score_;
  std::optional<double> delta_full_score_;
  nlohmann::ordered_json full_detect_reason_;
  // The record as the file holds it, the members the program does not read included.
  nlohmann::ordered_json document_;
};

// The record of a pending full object that the load has mended, and its object (tank_store.cpp).
PendingFullCycle pending_full_cycle_of(const nlohmann::ordered_json& mended);
const nlohmann::ordered_json& pending_full_cycle_json(const PendingFullCycle& record);

class TankState;
// The record of a state object that the load has mended (tank_store.cpp).
TankState tank_state_of(const nlohmann::ordered_json& mended);

class TankState {
 public:
  // The first block of a new state.
  TankState();

  StoredNumber<long long> schema_version = wassertank_datenbank_version;
  StoredNumber<long long> cycle_id = 0;
  bool capture_started = false;
  StoredNumber<double> score_accum_persisted = 0.0;
  StoredNumber<double> corrected_score_persisted = 0.0;
  StoredNumber<double> delta_score_persisted = 0.0;
  StoredNumber<std::optional<long long>> last_ts;
  // The migration's to judge: any value the file holds.
  nlohmann::ordered_json algo_version = "v3-learning-1";
  // Null or an object.
  nlohmann::ordered_json algo_params = nullptr;
  std::vector<double> full_scores_window;
  StoredNumber<std::optional<double>> full_ref_ema;
  StoredNumber<std::optional<double>> full_ref_median;
  StoredNumber<long long> full_ref_valid_count = 0;
  std::vector<double> delta_full_scores_window;
  StoredNumber<std::optional<double>> delta_full_ref_median;
  StoredNumber<long long> delta_full_ref_valid_count = 0;
  StoredNumber<long long> rejected_streak = 0;
  std::vector<double> rejected_scores_window;
  std::optional<PendingFullCycle> pending_full_cycle;
  // The records inside, each an object as the events and the readings carry it.
  // Cycle key -> decision object.
  nlohmann::ordered_json training_decisions = nlohmann::ordered_json::object();
  std::optional<nlohmann::ordered_json> active_measurement_anchor;
  bool cycle_moisture_context = false;

  // The members after the first block: none while the state has none. Setting one the state does
  // not hold yet places it last, as the file then has it.
  const std::optional<StoredNumber<long long>>& elapsed_wall_s_persisted() const { return elapsed_wall_s_persisted_; }
  const std::optional<StoredNumber<std::optional<long long>>>& cycle_started_ts() const { return cycle_started_ts_; }
  const std::optional<StoredNumber<double>>& eta_rate_ema() const { return eta_rate_ema_; }
  const std::optional<std::string>& last_full_cycle_key() const { return last_full_cycle_key_; }
  void set_elapsed_wall_s_persisted(long long seconds);
  void set_cycle_started_ts(std::optional<long long> ts);
  void set_eta_rate_ema(double rate);
  void set_last_full_cycle_key(std::string key);

  // The members the program does not know, as read, by key.
  const nlohmann::ordered_json& unknown_members() const { return unknown_members_; }
  // The keys of every member the state holds, known or not, in the file's order.
  const std::vector<std::string>& member_order() const { return member_order_; }

 private:
  friend TankState tank_state_of(const nlohmann::ordered_json& mended);
  void place(const char* key);

  std::optional<StoredNumber<long long>> elapsed_wall_s_persisted_;
  std::optional<StoredNumber<std::optional<long long>>> cycle_started_ts_;
  std::optional<StoredNumber<double>> eta_rate_ema_;
  std::optional<std::string> last_full_cycle_key_;
  nlohmann::ordered_json unknown_members_ = nlohmann::ordered_json::object();
  std::vector<std::string> member_order_;
};

}  // namespace damvex
