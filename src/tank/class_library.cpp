/*
 * Turns the raw rows of fill cycles into score sums per class and fits one correction factor per
 * class from them. Raw files are read line by line, summed up into a training cycle, and the
 * cycles go with the measurement observations into a gradient descent, which makes a full cycle
 * add up to 1.0 and an observation to its target fraction. Cleaning a library uses the same fit
 * again whenever it had to drop a cycle or an observation. Nothing is kept between calls: the
 * exclusions, the reference, the tuning and the time all arrive in the learning inputs.
 */
#include "tank/class_library.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>

#include "foundation/files/json_members.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* fitted_model_kind = "regularized-context-v2-measurements";

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

// A missing member, a wrong type and a parent that is no object all give nullopt, so callers can
// read foreign JSON without a throw and choose their own fallback.
std::optional<double> number_at(const Json& object, const char* key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto it = object.find(key);
  if (it == object.end() || !is_number(*it)) {
    return std::nullopt;
  }
  return it->get<double>();
}

// An empty string counts as missing and gives the fallback too.
std::string text_at(const Json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()
             ? it->get<std::string>()
             : fallback;
}

// The weight of an observation: clamped to 0.1..2.0, 0.5 when missing or 0.
double observation_weight(const Json& o) {
  const std::optional<double> w = number_at(o, "weight");
  return clamp(!w || *w == 0.0 ? 0.5 : *w, 0.1, 2.0);
}

bool predates_reference(const Json& sample, const LearningInputs& in) {
  return cycle_predates(text_at(sample, "cycle_key", ""), in.reference_since);
}

// Either way out is enough: excluding a cycle takes its observations along, while excluding a
// measurement leaves the cycle in.
bool excluded_observation(const Json& o, const LearningInputs& in) {
  return in.excluded_cycle_keys.contains(text_at(o, "cycle_key", "unknown")) ||
         in.excluded_measurement_ids.contains(text_at(o, "observation_id", ""));
}

}  // namespace

// Rounds by way of the decimal text, so the result is the double that the short decimal parses to.
// Infinite and not-a-number values come back unchanged.
double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) {
    return value;
  }
  return parse_decimal(fixed_decimals(value, decimals)).value_or(value);
}

// Hands over each line without its newline. The view points into a buffer that changes with the
// next read, so the callback must copy what it wants to keep. When a read fails midway, the lines
// before it have already been delivered.
void for_each_file_line(const std::string& path, const std::function<void(std::string_view)>& line) {
  std::string reason;
  // What the lines hold goes into the class library and the cycles' records in the web root.
  const UniqueFd fd = open_for_web_copy(path, reason);
  if (!fd) {
    throw Error(reason);
  }
  std::string pending;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it delivered data; this is no error of the file.
      if (errno == EINTR) {
        continue;
      }
      throw Error(std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // A line may be cut by the end of a read: with "ab\ncd" in the buffer, "ab" is passed on and
    // "cd" waits for the next block.
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      line(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  // The last line counts even when no newline ends it.
  if (!pending.empty()) {
    line(std::string_view(pending));
  }
}

// The null capacity reads as "none" in the fit, so an empty library as the start never supplies a
// capacity of its own.
ClassLibrary empty_class_library() {
  Json lib = Json::object();
  lib["schema_version"] = 1;
  lib["model_version"] = nullptr;
  lib["capacity_raw_score"] = nullptr;
  lib["classes"] = Json::object();
  lib["training_cycles"] = Json::array();
  lib["training_observations"] = Json::array();
  return lib;
}

// Repairs a loaded library in place so that the later code finds the three containers with their
// proper types. A missing container is added silently, one of the wrong type is reported and
// replaced by an empty one. A library that is no object stays as it is.
void mend_class_library(ClassLibrary& library, std::string_view source) {
  if (!library.is_object()) {
    return;
  }
  for (const auto& [key, is_object] : {std::pair{"classes", true}, std::pair{"training_cycles", false},
                                       std::pair{"training_observations", false}}) {
    const auto it = library.find(key);
    if (it != library.end() && (is_object ? it->is_object() : it->is_array())) {
      continue;
    }
    if (it != library.end()) {
      report_json_member_type(source, key, is_object ? "Objekt" : "Liste");
    }
    library[key] = is_object ? Json::object() : Json::array();
  }
  // Taken only after the loop above: adding a member to an ordered_json can move the others and
  // would leave an earlier reference dangling.
  Json& classes = library["classes"];
  for (auto it = classes.begin(); it != classes.end();) {
    const std::string where = "classes." + it.key();
    if (!it->is_object()) {
      report_json_member_type(source, where, "Objekt");
      // Erasing invalidates the iterator, so the loop goes on with the one returned and skips the
      // increment below.
      it = classes.erase(it);
      continue;
    }
    // Only the wrong member goes, not the whole class; readers then use their fallback, such as
    // factor 1.0 in the fit.
    for (const char* member : {"factor", "confidence", "support_cycles", "support_observations", "support_minutes"}) {
      if (const auto m = it->find(member); m != it->end() && !is_number(*m)) {
        report_json_member_type(source, where + "." + member, "Zahl");
        it->erase(m);
      }
    }
    ++it;
  }
}

// Only ASCII letters, digits, '-' and '_' survive, so a key cannot bring a path separator or a dot
// into the file name: "a.b/c" becomes "a_b_c".
std::string class_candidate_path(const std::string& candidates_dir, const std::string& cycle_key) {
  std::string safe = cycle_key;
  for (char& c : safe) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!keep) {
      c = '_';
    }
  }
  return candidates_dir + "/class_candidate_" + safe + ".json";
}

// Sums the rows of one cycle up to and including `until_ts`. A row must match both the cycle
// number and the start time. A file that does not exist gives an empty aggregate, while one that
// cannot be read throws with its path.
CycleAggregate aggregate_raw_cycle(const std::string& path, long long cycle_id, long long cycle_started_ts,
                                   long long until_ts) {
  CycleAggregate out;
  struct stat st{};
  // Only a missing file ends here; other failures go on to the open below, which reports them.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return out;
  }
  std::map<std::string, std::pair<double, double>> classes;
  const auto add = [&](std::string_view text) {
    Json row;
    try {
      row = parse_json(text);
    } catch (const std::exception&) {
      // A line that does not parse is skipped, so one damaged row does not cost the whole cycle.
      return;
    }
    if (!row.is_object()) {
      return;
    }
    const double ts = number_at(row, "ts").value_or(0.0);
    if (number_at(row, "cycle_id").value_or(-1.0) != static_cast<double>(cycle_id) ||
        number_at(row, "cycle_started_ts").value_or(0.0) != static_cast<double>(cycle_started_ts) ||
        ts > static_cast<double>(until_ts)) {
      return;
    }
    // Must stay ahead of the increment check: a moisture row marks the cycle even when it adds no
    // score. Once set, the mark holds for all later rows.
    const auto moisture = row.find("moisture_entry");
    if (moisture != row.end() && moisture->is_boolean() && moisture->get<bool>()) {
      out.moisture_context = true;
    }
    const double increment = number_at(row, "raw_increment").value_or(0.0);
    if (ts <= 0 || !(increment > 0)) {
      return;
    }
    std::string key = text_at(row, "class_key", "unknown");
    const auto bar = key.rfind('|');
    const std::string last = bar == std::string::npos ? key : key.substr(bar + 1);
    // The m0/m1 ending follows the cycle's mark, not the row's own value. After a moisture row,
    // "a|b|m0" is summed under "a|b|m1"; before one, "a|b|m1" goes to "a|b|m0". Earlier rows are
    // not moved, so the order of the rows in the file matters. Keys with another ending stay
    // unchanged.
    if (last == "m0" || last == "m1") {
      key = (bar == std::string::npos ? std::string() : key.substr(0, bar + 1)) + (out.moisture_context ? "m1" : "m0");
    }
    auto& [raw_score, minutes] = classes[key];
    raw_score += increment;
    out.raw_total += increment;
    // A negative duration counts as 0, so it cannot take minutes away from the class's support.
    minutes += std::max(0.0, number_at(row, "dt_s").value_or(0.0)) / 60;
  };
  try {
    for_each_file_line(path, add);
  } catch (const Error& e) {
    throw Error("Rohdaten " + path + " nicht lesbar: " + e.what());
  }
  for (const auto& [key, sums] : classes) {
    Json c = Json::object();
    c["raw_score"] = sums.first;
    c["minutes"] = sums.second;
    out.classes[key] = c;
  }
  return out;
}

// The fit reads the key, the total and the classes; the number and the two times let
// `normalize_training_cycle` find and sum up the raw rows again later.
Json training_cycle_of(const std::string& cycle_key, long long cycle_id, long long cycle_started_ts, long long full_ts,
                       const CycleAggregate& a) {
  Json cycle = Json::object();
  cycle["cycle_key"] = cycle_key;
  cycle["cycle_id"] = cycle_id;
  cycle["cycle_started_ts"] = cycle_started_ts;
  cycle["full_ts"] = full_ts;
  cycle["raw_total"] = a.raw_total;
  cycle["classes"] = a.classes;
  cycle["moisture_context"] = a.moisture_context;
  return cycle;
}

// Recomputes a stored cycle's sums from its raw file and keeps its other members. Without usable
// numbers or without raw score it returns the cycle as stored; an unreadable raw file throws.
Json normalize_training_cycle(const Json& cycle, const RawCyclePath& raw_path) {
  const std::optional<double> id = number_at(cycle, "cycle_id");
  const std::optional<double> started = number_at(cycle, "cycle_started_ts");
  const std::optional<double> full = number_at(cycle, "full_ts");
  if (!id || !started || !full || *id <= 0 || *started <= 0 || *full <= 0) {
    return cycle;
  }
  // Beyond 2^53 no double is a cycle number or a time, and the conversion below would overflow.
  constexpr double whole_limit = 9007199254740992.0;
  if (*id > whole_limit || *started > whole_limit || *full > whole_limit) {
    return cycle;
  }
  const auto i = static_cast<long long>(*id);
  const auto s = static_cast<long long>(*started);
  const CycleAggregate a = aggregate_raw_cycle(raw_path(i, s), i, s, static_cast<long long>(*full));
  // A raw file that is gone gives a total of 0; the stored sums must then survive instead of being
  // overwritten with nothing.
  if (!(a.raw_total > 0)) {
    return cycle;
  }
  Json out = cycle;
  out["raw_total"] = a.raw_total;
  out["classes"] = a.classes;
  out["moisture_context"] = a.moisture_context;
  return out;
}

// Finds the start of the oldest cycle among the newest `full_ref_valid_count` eligible ones. With
// a count of 3 and starts 100, 200, 300 and 400, the descending order puts 200 at index 2.
std::optional<long long> reference_first_cycle_start(long long full_ref_valid_count, const Json& training_decisions) {
  if (full_ref_valid_count < 1 || !training_decisions.is_object()) {
    return std::nullopt;
  }
  std::vector<long long> starts;
  for (const auto& [key, decision] : training_decisions.items()) {
    if (!decision.is_object()) {
      continue;
    }
    const auto it = decision.find("eligible");
    if (it != decision.end() && it->is_boolean() && it->get<bool>()) {
      if (const auto numbers = parse_cycle_key(key)) {
        starts.push_back(numbers->second);
      }
    }
  }
  // With fewer eligible cycles than the reference counts, its first one cannot be named, and no
  // age limit applies.
  if (starts.size() < static_cast<std::size_t>(full_ref_valid_count)) {
    return std::nullopt;
  }
  std::sort(starts.begin(), starts.end(), std::greater<>());
  return starts[static_cast<std::size_t>(full_ref_valid_count - 1)];
}

// The limit itself is still in: with `since` 200, a start of 199 predates it and 200 does not.
// Without a limit, or with a key that does not parse, nothing counts as too old.
bool cycle_predates(std::string_view cycle_key, std::optional<long long> since) {
  if (!since) {
    return false;
  }
  const auto numbers = parse_cycle_key(cycle_key);
  return numbers && numbers->second < *since;
}

// Looks at the training cycles only. True means that a fit with the same limit would drop at least
// one of them.
bool library_predates_reference(std::optional<long long> reference_since, const ClassLibrary& library) {
  const auto cycles = library.find("training_cycles");
  if (!reference_since || cycles == library.end() || !cycles->is_array()) {
    return false;
  }
  return std::any_of(cycles->begin(), cycles->end(), [&](const Json& c) {
    return c.is_object() && cycle_predates(text_at(c, "cycle_key", ""), reference_since);
  });
}

// Keeps cycles whose total lies within the allowed deviation from the reference, bounds included:
// reference 1000 and ratio 0.3 keep 700 to 1300. The order stays, which the cut to the last
// entries in the fit relies on. Without a positive reference there is no measure, and all pass.
std::vector<Json> plausible_training_cycles(const std::vector<Json>& cycles, const LearningInputs& in) {
  if (!in.reference || !(*in.reference > 0)) {
    return cycles;
  }
  const double r = *in.reference;
  const double lo = r * std::max(0.0, 1 - in.tuning.max_deviation_ratio);
  const double hi = r * (1 + in.tuning.max_deviation_ratio);
  std::vector<Json> kept;
  for (const Json& c : cycles) {
    const std::optional<double> total = number_at(c, "raw_total");
    if (total && *total >= lo && *total <= hi) {
      kept.push_back(c);
    }
  }
  return kept;
}

// Filters the samples, settles a capacity, then fits the factors. `start` supplies only the
// initial factors and a last-resort capacity; its own sample lists are ignored, so callers must
// pass those they want kept. Throws `NoCapacityError` when no capacity can be found.
ClassLibrary fit_class_library(const ClassLibrary& start, const std::vector<Json>& all_cycles,
                               const std::vector<Json>& all_observations, const std::string& model_version,
                               const LearningInputs& in) {
  const TrackerTuning& t = in.tuning;
  std::vector<Json> cycles;
  for (const Json& c : all_cycles) {
    if (c.is_object() && !in.excluded_cycle_keys.contains(text_at(c, "cycle_key", "unknown")) &&
        !predates_reference(c, in)) {
      cycles.push_back(c);
    }
  }
  cycles = plausible_training_cycles(cycles, in);
  // Keeps the end of the list, so the caller's order decides which samples go: a limit of 3 keeps
  // the last three of five. It runs after the filters, so that dropped samples take up no places.
  const auto keep_last = [](std::vector<Json>& v, int max) {
    const auto n = static_cast<std::size_t>(std::max(max, 0));
    if (v.size() > n) {
      v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
    }
  };
  keep_last(cycles, t.learning_max_training_cycles);
  std::vector<Json> observations;
  for (const Json& o : all_observations) {
    if (o.is_object() && !excluded_observation(o, in) && !predates_reference(o, in)) {
      observations.push_back(o);
    }
  }
  keep_last(observations, t.learning_max_measurement_observations);

  std::vector<double> totals;
  for (const Json& c : cycles) {
    if (const std::optional<double> total = number_at(c, "raw_total"); total && *total > 0) {
      totals.push_back(*total);
    }
  }
  // The median of the kept totals comes first, then the reference, then the capacity of the start
  // library. It divides the scores below and must therefore be positive.
  std::optional<double> capacity = _median(totals);
  if (!capacity) {
    capacity = in.reference && *in.reference > 0 ? in.reference : std::nullopt;
  }
  if (!capacity) {
    const std::optional<double> previous = number_at(start, "capacity_raw_score");
    if (previous && *previous > 0) {
      capacity = previous;
    }
  }
  if (!capacity) {
    throw NoCapacityError();
  }
  const double c_raw = *capacity;

  // Keys sort by bytes; every sum below runs in this order.
  std::map<std::string, std::size_t> index;
  const auto classes_of = [](const Json& sample) -> const Json* {
    const auto it = sample.find("classes");
    return it != sample.end() && it->is_object() ? &*it : nullptr;
  };
  // Only classes found in a kept sample get a factor; a class known to the start library alone
  // drops out of the result.
  for (const std::vector<Json>* list : {&cycles, &observations}) {
    for (const Json& s : *list) {
      if (const Json* cls = classes_of(s)) {
        for (const auto& [k, v] : cls->items()) {
          index.emplace(k, 0);
        }
      }
    }
  }
  std::vector<std::string> keys;
  // The zeros were placeholders; the numbers can be given only now that the map holds all keys in
  // order.
  for (auto& [k, i] : index) {
    i = keys.size();
    keys.push_back(k);
  }
  const Json start_classes = start.is_object() && start.contains("classes") && start["classes"].is_object()
                                 ? start["classes"]
                                 : Json::object();
  std::vector<double> f(keys.size(), 1.0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto it = start_classes.find(keys[i]);
    const std::optional<double> factor = it != start_classes.end() ? number_at(*it, "factor") : std::nullopt;
    // The fit goes on from the earlier factor. A missing or zero factor starts at the neutral 1.0,
    // and the clamp brings old values into the bounds now in force.
    f[i] = clamp(!factor || *factor == 0.0 ? 1.0 : *factor, t.learning_factor_min, t.learning_factor_max);
  }

  struct Sample {
    std::vector<std::pair<std::size_t, double>> x;  // (key index, share of the capacity), keys ascending
    double target;
    double weight;
  };
  std::vector<Sample> samples;
  const auto shares = [&](const Json& s) {
    std::vector<std::pair<std::size_t, double>> x;
    if (const Json* cls = classes_of(s)) {
      for (const auto& [k, v] : cls->items()) {
        x.emplace_back(index.at(k), number_at(v, "raw_score").value_or(0.0) / c_raw);
      }
    }
    // JSON members come in insertion order. Sorting makes the floating-point sums independent of
    // it.
    std::sort(x.begin(), x.end());
    return x;
  };
  for (const Json& c : cycles) {
    // A full cycle should predict exactly one capacity, with the neutral weight 1.
    samples.push_back({shares(c), 1.0, 1.0});
  }
  for (const Json& o : observations) {
    const std::optional<double> target = number_at(o, "target_fraction");
    // Targets slightly above full are accepted up to 1.05. Observations outside the range do not
    // steer the fit, yet they stay in the stored list and count as support below.
    if (target && *target > 0 && *target <= 1.05) {
      samples.push_back({shares(o), *target, observation_weight(o)});
    }
  }
  double weights = 0.0;
  for (const Sample& s : samples) {
    weights += s.weight;
  }
  // Dividing by the total weight keeps the step from growing with the number of samples. The lower
  // limit of 1 prevents a division by zero when there are none.
  const double step = t.learning_rate / std::max(1.0, weights);
  std::vector<double> gradient(keys.size());
  for (int iteration = 0; iteration < std::max(t.learning_iterations, 1); ++iteration) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // Pulls each factor towards 1, so a class with little evidence stays near neutral.
      gradient[k] = t.learning_regularization * (f[k] - 1);
    }
    for (const Sample& s : samples) {
      double prediction = 0.0;
      for (const auto& [k, x] : s.x) {
        prediction += x * f[k];
      }
      // With a capacity of 100, a cycle of total 90 in one class predicts 0.9 at factor 1. The
      // error of -0.1 gives a gradient of 2 * 1 * -0.1 * 0.9 = -0.18, which raises the factor.
      const double e = prediction - s.target;
      for (const auto& [k, x] : s.x) {
        gradient[k] += 2 * s.weight * e * x;
      }
    }
    // The factors change only after the gradient is complete, so all samples of a pass are judged
    // by the same factors.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      f[k] = clamp(f[k] - step * gradient[k], t.learning_factor_min, t.learning_factor_max);
    }
  }

  Json classes = Json::object();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    long long support_cycles = 0;
    long long support_observations = 0;
    double observation_support = 0.0;
    double minutes = 0.0;
    const auto count = [&](const Json& s, bool observation) {
      const Json* cls = classes_of(s);
      // The check is required: reading a missing key through the const `operator[]` below is
      // undefined.
      if (cls == nullptr || !cls->contains(keys[k])) {
        return;
      }
      (observation ? support_observations : support_cycles) += 1;
      if (observation) {
        observation_support += observation_weight(s);
      }
      minutes += number_at((*cls)[keys[k]], "minutes").value_or(0.0);
    };
    for (const Json& c : cycles) {
      count(c, false);
    }
    for (const Json& o : observations) {
      count(o, true);
    }
    // Support in cycles times support in minutes. Two cycles and one observation of weight 0.5 at
    // an equivalent of 2 make 3; with 6 cycles and 600 minutes needed, 300 minutes give 0.5 * 0.5
    // = 0.25.
    const double equivalent =
        static_cast<double>(support_cycles) + observation_support * t.learning_measurement_equivalent_cycles;
    const double cycle_confidence =
        std::min(1.0, equivalent / static_cast<double>(std::max(t.learning_min_cycles_full_confidence, 1)));
    const double minute_confidence =
        std::min(1.0, minutes / static_cast<double>(std::max(t.learning_min_minutes_full_confidence, 1)));
    Json entry = Json::object();
    entry["factor"] = round_decimals(f[k], 8);
    entry["confidence"] = round_decimals(cycle_confidence * minute_confidence, 6);
    entry["support_cycles"] = support_cycles;
    entry["support_observations"] = support_observations;
    entry["support_minutes"] = round_decimals(minutes, 1);
    classes[keys[k]] = entry;
  }

  Json lib = Json::object();
  lib["schema_version"] = 2;
  lib["model_kind"] = fitted_model_kind;
  lib["model_version"] = model_version;
  lib["created_ts"] = in.now;
  lib["capacity_raw_score"] = c_raw;
  lib["factor_bounds"] = Json::array({t.learning_factor_min, t.learning_factor_max});
  lib["classes"] = classes;
  // The filtered and shortened lists are stored, so a later refit from this library starts without
  // the dropped samples.
  lib["training_cycles"] = cycles;
  lib["training_observations"] = observations;
  return lib;
}

// Removes excluded cycles and observations and cycles with an implausible total, then refits from
// the rest. Without a list of training cycles the library comes back untouched.
SanitizedLibrary sanitize_class_library(const ClassLibrary& library, const LearningInputs& in) {
  SanitizedLibrary out{library};
  const auto cycles_it = library.find("training_cycles");
  if (cycles_it == library.end() || !cycles_it->is_array()) {
    return out;
  }
  // 0: no reference (a plain number: GCC's flow analysis takes an optional here for uninitialised).
  const double reference = in.reference && *in.reference > 0 ? *in.reference : 0.0;
  std::vector<Json> kept;
  for (const Json& c : *cycles_it) {
    if (!c.is_object()) {
      continue;
    }
    const std::string key = text_at(c, "cycle_key", "unknown");
    const std::optional<double> total = number_at(c, "raw_total");
    bool remove = in.excluded_cycle_keys.contains(key) || !total || !(*total > 0);
    if (!remove && reference > 0) {
      // The hard limits are ratios to the reference: a total of 300 against 1000 is 0.3 and goes
      // when the minimum is 0.5. Without a reference only the exclusions and the need for a
      // positive total apply.
      const double ratio = *total / reference;
      remove = ratio < in.tuning.training_hard_min_capacity_ratio || ratio > in.tuning.training_hard_max_capacity_ratio;
    }
    if (remove) {
      out.removed_cycle_keys.push_back(key);
    } else {
      kept.push_back(c);
    }
  }
  const auto obs_it = library.find("training_observations");
  const Json observations_in = obs_it != library.end() && obs_it->is_array() ? *obs_it : Json::array();
  std::vector<Json> observations;
  for (const Json& o : observations_in) {
    if (o.is_object() && !excluded_observation(o, in)) {
      observations.push_back(o);
    }
  }
  out.observations_removed = observations.size() != observations_in.size();
  // Counted before the refit, which applies its own age, plausibility and length limits and may
  // store fewer.
  out.remaining_cycles = kept.size();
  // Nothing was dropped, so the library keeps its factors and its version.
  if (out.removed_cycle_keys.empty() && !out.observations_removed) {
    return out;
  }
  out.changed = true;
  const auto version = library.find("model_version");
  const std::string previous =
      version != library.end() && version->is_string() ? version->get<std::string>() : std::string("unknown");
  try {
    // The new version names its origin: "v3" cleaned at time 1700 becomes "v3-sanitized-1700".
    out.library = fit_class_library(library, kept, observations, previous + "-sanitized-" + std::to_string(in.now), in);
  } catch (const NoCapacityError&) {
    // With no capacity there is nothing to fit against: the factors stay as they were and only the
    // lists are shortened.
    out.library = library;
    out.library["training_cycles"] = kept;
    out.library["training_observations"] = observations;
  }
  return out;
}

}  // namespace damvex
