// The tracker's side of the class library: loading and sanitising the published library, and the
// background analysis of each full cycle, which stages a candidate that the cycle's validation
// publishes or discards.
#include <charconv>
#include <cstring>
#include <mutex>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/clock_mutex.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "tank/class_learning.hpp"
#include "tank/cycle_accounting.hpp"
#include "tank/learning_overrides.hpp"
#include "tank/tank_cycle_key.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// A library of 100 cycles with their classes stays far below this; the default cap of the web
// root's reads (1 MiB) might not.
constexpr std::size_t library_read_cap = 32 * 1024 * 1024;
// A tracker that goes waits this long for each analysis it started.
constexpr double destructor_wait_s = 60.0;

}  // namespace

TankClassLearning::TankClassLearning(TankCycleAccounting& cycles, const TankFillDisplay& display, ClockMutex& mutex,
                                     const TankPaths& paths, const TrackerTuning& tuning, AnalysisStarter starter)
    : cycles_(cycles), display_(display), mutex_(mutex), paths_(paths), tuning_(tuning), starter_(std::move(starter)) {}

void TankClassLearning::event(Json e) { cycles_.event(std::move(e)); }

int TankClassLearning::cycle_id() const { return cycles_.cycle_id(); }

std::string TankClassLearning::_raw_cycle_path(long long id, long long started) const {
  return cycles_._raw_cycle_path(id, started);
}

// Raises the generation, so an analysis started earlier finds its number outdated at its next
// check and stages nothing more. The lock is handed to the caller still held: as long as the
// caller keeps it, no worker can write a candidate or publish one. The lock is recursive, so the
// holder may still call methods here that take it.
std::unique_lock<std::recursive_mutex> TankClassLearning::analysen_verwerfen() {
  std::unique_lock<std::recursive_mutex> library(library_lock_);
  ++reset_generation_;
  return library;
}

std::string TankClassLearning::_class_candidate_path(const std::string& cycle_key) const {
  return class_candidate_path(paths_.candidates, cycle_key);
}

// The reference comes from the given snapshot, while the exclusions and the time are fetched anew
// on each call. Two calls with the same snapshot can therefore differ.
LearningInputs TankClassLearning::inputs_of(const AnalysisSnapshot& snap) const {
  LearningInputs in;
  in.tuning = tuning_;
  in.reference = snap.full_ref_median;
  in.reference_since = snap.reference_since;
  in.excluded_cycle_keys = tank_excluded_cycle_keys(paths_);
  in.excluded_measurement_ids = tank_excluded_measurement_ids(paths_);
  in.now = _utc_ts();
  return in;
}

LearningInputs TankClassLearning::learning_inputs() const {
  const std::lock_guard lock(mutex_);
  return inputs_of(*snapshot());
}

// Copies what an analysis needs out of the tracker's state, so that a worker can read it without
// holding `mutex_`. The copy must be published again after a change of the state, or analyses and
// decisions go on using the old values.
void TankClassLearning::publish_snapshot(const TankState& state) {
  auto snap = std::make_shared<AnalysisSnapshot>();
  // A median of zero or below is left out, so the learning sees no reference instead of an
  // unusable one.
  if (const std::optional<double> median = state.full_ref_median.get(); median && *median > 0) {
    snap->full_ref_median = median;
  }
  snap->training_decisions = state.training_decisions;
  snap->reference_since = reference_first_cycle_start(state.full_ref_valid_count.get(), state.training_decisions);
  // The load keeps the cycle number within int.
  snap->cycle_id = tank_cycle_id(state);
  // Set only once it is filled. A reader that already holds the previous snapshot keeps that one
  // unchanged until it lets go.
  snapshot_.set(std::move(snap));
}

std::shared_ptr<const TankClassLearning::AnalysisSnapshot> TankClassLearning::snapshot() const { return snapshot_.get(); }

// For callers on the tracker's side: takes `mutex_` first and `library_lock_` inside
// `load_library`. The worker calls `load_library` directly instead.
Json TankClassLearning::_load_class_library() {
  const std::lock_guard lock(mutex_);
  return load_library(inputs_of(*snapshot()), cycle_id());
}

// Gives an object in each case, an empty library when the file is missing, damaged or cannot be
// sanitised, so callers need no failure path. Reading can also write: a library that the
// sanitising changed is stored back at once. The whole run holds `library_lock_`, so a publish
// cannot come between the read and that write.
Json TankClassLearning::load_library(const LearningInputs& in, int event_cycle_id) {
  const std::lock_guard library_guard(library_lock_);
  const std::string& path = paths_.classes;
  if (!check_file_exists(path)) {
    return empty_class_library();
  }
  std::string error;
  std::optional<Json> read;
  bool unreadable = false;
  if (const std::optional<std::string> text = read_file_for_copy(path, &error, library_read_cap)) {
    try {
      read = parse_json(*text);
    } catch (const std::exception& e) {
      error = e.what();
      unreadable = true;
    }
  } else {
    unreadable = true;
  }
  // The order matters: `read` has a value only when `unreadable` is false. Valid JSON that is no
  // object, such as a list, is set aside too, but without a failure event, as there is no error
  // text to report.
  if (unreadable || !read->is_object()) {
    // The next publish or sanitising would replace it, and every learnt factor would be gone
    // without a copy.
    if (const std::optional<std::string> kept = keep_damaged_file(path)) {
      attach_verboselog("[Tank-Analyse]: beschaedigte Klassenbibliothek gesichert als " + *kept);
    }
    if (unreadable) {
      event({{"type", "class_library_load_failed"}, {"cycle_id", event_cycle_id}, {"context", {{"error", error}}}});
    }
    return empty_class_library();
  }
  Json library = *read;
  mend_class_library(library, "damvex_fuellstand_classes.json");
  try {
    SanitizedLibrary s = sanitize_class_library(library, in);
    // Nothing is written when the sanitising had nothing to change, so an ordinary load leaves the
    // file alone.
    if (!s.changed) {
      return library;
    }
    // The file is replaced before the event and the log line, so neither tells of a clean-up that
    // failed to be stored.
    _atomic_write_json(path, s.library);
    Json context = Json::object();
    context["removed_cycle_keys"] = s.removed_cycle_keys;
    context["excluded_observations_removed"] = s.observations_removed;
    context["remaining_cycles"] = s.remaining_cycles;
    context["reference_capacity_score"] = in.reference ? Json(*in.reference) : Json(nullptr);
    event({{"type", "class_library_sanitized"}, {"cycle_id", event_cycle_id}, {"context", context}});
    attach_verboselog("[Tank-Analyse]: bestehende Klassenbibliothek bereinigt; entfernte_zyklen=" +
                      std::to_string(s.removed_cycle_keys.size()) +
                      " verbleibende_zyklen=" + std::to_string(s.remaining_cycles));
    return s.library;
  } catch (const std::exception& e) {
    event({{"type", "class_library_load_failed"}, {"cycle_id", event_cycle_id}, {"context", {{"error", e.what()}}}});
    return empty_class_library();
  }
}

bool TankClassLearning::analysis_inflight(const std::string& cycle_key) const {
  const std::lock_guard lock(bookkeeping_);
  return _analysis_inflight.contains(cycle_key);
}

// Waits for a running analysis of this cycle, for at most the tuned join timeout, and returns
// either way. A caller cannot take the return as proof that a candidate exists.
void TankClassLearning::_wait_for_cycle_analysis(const std::string& cycle_key) {
  std::shared_ptr<Event> done;
  {
    const std::lock_guard lock(bookkeeping_);
    const auto it = _analysis_threads.find(cycle_key);
    if (it == _analysis_threads.end()) {
      return;
    }
    // The event is copied out and the lock released before the wait: the worker needs
    // `bookkeeping_` to remove its entries, so waiting under it would hold up the very thread
    // waited for.
    done = it->second;
  }
  done->wait(tuning_.learning_join_timeout_s);
}

// The analysis bodies use `this`, so the object waits for them before its members go. The limit
// applies to each event in turn, so three stuck analyses can hold the destructor for 180 seconds.
TankClassLearning::~TankClassLearning() {
  std::vector<std::shared_ptr<Event>> running;
  {
    const std::lock_guard lock(bookkeeping_);
    running = started_analyses_;
  }
  for (const std::shared_ptr<Event>& done : running) {
    done->wait(destructor_wait_s);
  }
}

// Starts at most one analysis per cycle key: it gives up when one is in flight, when the library
// already holds the cycle or when a candidate is staged. The locks are taken in the order
// `mutex_`, `_analysis_lock`, `library_lock_`; the worker must not ask for `mutex_` while it holds
// `_analysis_lock`, or the two would block each other. `_load_class_library` takes `mutex_` again
// on the same thread, so that mutex has to be re-entrant.
void TankClassLearning::_start_class_analysis(const std::string& key, long long id, long long started, long long full_ts) {
  const std::lock_guard tracker(mutex_);
  std::unique_lock<std::mutex> analysis(_analysis_lock, std::defer_lock);
  {
    // A running rebuild holds the lock; the watchdog must not cut the emptying short meanwhile.
    const MainWatchdogBlockScope block("Tank-Klassenanalyse");
    analysis.lock();
  }
  const std::string tag = " cycle=" + std::to_string(id) + " cycle_key=" + key;
  // The key is entered before the thread starts, so a second call is caught even while the worker
  // has not yet run its first line.
  if (analysis_inflight(key)) {
    attach_verboselog("[Tank-Analyse]: UEBERSPRUNGEN" + tag + " grund=bereits_gestartet");
    return;
  }
  const Json library = _load_class_library();
  for (const Json& c : library.value("training_cycles", Json::array())) {
    if (c.is_object() && c.value("cycle_key", Json(nullptr)) == Json(key)) {
      attach_verboselog("[Tank-Analyse]: UEBERSPRUNGEN" + tag + " grund=bereits_analysiert");
      return;
    }
  }
  // A staged candidate means the costly part is done, perhaps by an earlier run of the program;
  // only the decision still has to be applied.
  if (check_file_exists(_class_candidate_path(key))) {
    attach_verboselog("[Tank-Analyse]: UEBERSPRUNGEN" + tag + " grund=Kandidat_bereits_berechnet");
    apply_decision(key, id, *snapshot());
    return;
  }
  attach_verboselog("[Tank-Analyse]: START" + tag + " cycle_started_ts=" + std::to_string(started) +
                    " full_ts=" + std::to_string(full_ts));
  // The number is taken before the work begins. A reset from here on raises the counter and makes
  // this analysis outdated.
  long generation = 0;
  {
    const std::lock_guard library_guard(library_lock_);
    generation = reset_generation_;
  }
  const auto done = std::make_shared<Event>();
  {
    // All three records are made before the start, so a waiting caller or the destructor finds the
    // event however quickly the worker ends. Finished events are dropped first, which keeps the
    // list from growing with each cycle.
    const std::lock_guard lock(bookkeeping_);
    _analysis_inflight.insert(key);
    _analysis_threads[key] = done;
    std::erase_if(started_analyses_, [](const std::shared_ptr<Event>& e) { return e->is_set(); });
    started_analyses_.push_back(done);
  }
  // The event is set after the worker has returned and so after its last use of the members; the
  // destructor relies on that order.
  std::function<void()> body = [this, key, id, started, full_ts, generation, done] {
    _class_analysis_worker(key, id, started, full_ts, generation);
    done->set();
  };
  const std::string name = "tank-class-analysis-" + std::to_string(id);
  // Must come before the starter: one that runs the body in this thread would otherwise lock the
  // non-recursive `_analysis_lock` a second time and hang.
  analysis.unlock();
  if (starter_) {
    starter_(name, std::move(body));
  } else {
    start_thread(name, std::move(body));
  }
}

// The caller must hold `library_lock_`, which guards the counter, and keep it for as long as it
// relies on the answer; once it is released, a reset can make a true answer stale.
bool TankClassLearning::still_current(long generation, const std::string& key, long long id) {
  if (generation == reset_generation_) {
    return true;
  }
  attach_verboselog("[Tank-Analyse]: VERWORFEN cycle=" + std::to_string(id) + " cycle_key=" + key +
                    " grund=Komplettreset");
  return false;
}

// Runs one analysis from the first check to the removal of its bookkeeping, with `_analysis_lock`
// held so that rebuilds go one after another. Ordinary failures end here as a log line and an
// event; only the end of the process is passed on.
void TankClassLearning::_class_analysis_worker(const std::string& key, long long id, long long started,
                                              long long full_ts, long generation) {
  const std::lock_guard analysis(_analysis_lock);
  try {
    bool current = false;
    {
      const std::lock_guard library(library_lock_);
      current = still_current(generation, key, id);
    }
    if (current) {
      _rebuild_class_library(key, id, started, full_ts, generation);
      // The check and the decision share one hold of the lock, so no reset can slip between them.
      // When the validation has not decided yet, the candidate stays staged for a later
      // `_apply_staged_analysis_decision`.
      const std::lock_guard library(library_lock_);
      if (generation == reset_generation_) {
        apply_decision(key, id, *snapshot());
      }
    }
  } catch (...) {
    rethrow_if_process_ended();
    const std::string kind = current_exception_type_name();
    std::string text;
    // The exception is thrown again only to read its text; one not derived from `std::exception`
    // leaves the text empty, and the type name still identifies it.
    try {
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    run_logged([&] {
      const std::lock_guard library(library_lock_);
      // After a reset, the failure is logged as a discarded analysis and no failure event is sent
      // for data that is gone.
      if (still_current(generation, key, id)) {
        attach_verboselog("[Tank-Analyse]: FEHLER cycle=" + std::to_string(id) + " cycle_key=" + key +
                          " fehler=" + kind + ": " + text);
        event({{"type", "class_analysis_failed"},
               {"cycle_id", id},
               {"context", {{"cycle_key", key}, {"error", text}}}});
      }
    });
  }
  const std::lock_guard lock(bookkeeping_);
  _analysis_inflight.erase(key);
  _analysis_threads.erase(key);
}

// Adds the finished cycle to the published library's training data, fits a new library from all of
// it and stages the result as a candidate file. The published file is not replaced by the fit;
// that is left to `apply_decision`. A reset is checked for twice, before the load and again before
// the write.
void TankClassLearning::_rebuild_class_library(const std::string& key, long long id, long long started,
                                              long long full_ts, long generation) {
  const std::string raw = paths_.raw + "/cycle_" + std::to_string(id) + "_" + std::to_string(started) + ".jsonl";
  const CycleAggregate a = aggregate_raw_cycle(raw, id, started, full_ts);
  // The negated comparison also rejects NaN. The error ends in the worker's catch block, so a
  // cycle without usable raw data gives a failure event and no candidate.
  if (!(a.raw_total > 0) || a.classes.empty()) {
    throw Error("Keine aktiven Rohdaten fuer den abgeschlossenen Tankzyklus");
  }
  // One snapshot serves the whole rebuild, so the reference and the cycle number belong together
  // even if the tracker publishes a newer one meanwhile.
  const std::shared_ptr<const AnalysisSnapshot> snap = snapshot();
  const LearningInputs in = inputs_of(*snap);
  const RawCyclePath raw_path = [this](long long i, long long s) {
    return paths_.raw + "/cycle_" + std::to_string(i) + "_" + std::to_string(s) + ".jsonl";
  };
  Json published;
  {
    // Held only for the check and the load. The slow fit runs without the lock, so a reset or a
    // reader of the library need not wait for it.
    const std::lock_guard library(library_lock_);
    if (!still_current(generation, key, id)) {
      return;
    }
    published = load_library(in, snap->cycle_id);
  }
  std::vector<Json> cycles;
  for (const Json& c : published.value("training_cycles", Json::array())) {
    // An older entry with the same key is left out, since the fresh one is added below; otherwise
    // the cycle would count twice in the fit.
    if (c.is_object() && c.value("cycle_key", Json(nullptr)) != Json(key)) {
      cycles.push_back(normalize_training_cycle(c, raw_path));
    }
  }
  cycles.push_back(training_cycle_of(key, id, started, full_ts, a));
  std::vector<Json> observations;
  for (const Json& o : published.value("training_observations", Json::array())) {
    if (o.is_object()) {
      observations.push_back(o);
    }
  }
  // Example: a full time of 1000 with 3 cycles and 2 observations gives "1000-3-m2". The counts
  // are those given to the fit; the log line below takes the cycle count from the finished
  // candidate.
  const std::string version = std::to_string(full_ts) + "-" + std::to_string(cycles.size()) + "-m" +
                              std::to_string(observations.size());
  const Json candidate = fit_class_library(published, cycles, observations, version, in);
  // Held from the second check through the write, so a reset comes either before, and nothing is
  // written, or after, and finds the candidate already on disk.
  const std::lock_guard library(library_lock_);
  if (!still_current(generation, key, id)) {
    return;
  }
  _atomic_write_json(_class_candidate_path(key), candidate);
  attach_verboselog("[Tank-Analyse]: KANDIDAT BERECHNET cycle=" + std::to_string(id) + " cycle_key=" + key +
                    " model=" + version + " trainingszyklen=" + std::to_string(candidate["training_cycles"].size()) +
                    " messanker=" + std::to_string(observations.size()) +
                    " klassen=" + std::to_string(candidate["classes"].size()) +
                    " kapazitaet_raw=" + fixed_decimals(candidate["capacity_raw_score"].get<double>(), 3));
  event({{"type", "class_library_staged"},
         {"cycle_id", id},
         {"context",
          {{"cycle_key", key},
           {"model_version", version},
           {"training_cycles", candidate["training_cycles"].size()},
           {"training_observations", observations.size()},
           {"class_count", candidate["classes"].size()},
           {"capacity_raw_score", candidate["capacity_raw_score"]}}}});
}

bool TankClassLearning::_apply_staged_analysis_decision(const std::string& key, long long id) {
  const std::lock_guard lock(mutex_);
  return apply_decision(key, id, *snapshot());
}

// Carries out the validation's verdict on a staged candidate: moves it into place or deletes it.
// True means the cycle is eligible and its library was published, now or earlier; false covers no
// decision yet, a refusal and a failed move alike. Calling it again is harmless to the outcome,
// which the start-up recovery makes use of.
bool TankClassLearning::apply_decision(const std::string& key, long long id, const AnalysisSnapshot& snap) {
  const std::lock_guard library(library_lock_);
  const auto it = snap.training_decisions.find(key);
  // Without a decision the candidate is left untouched, as the validation may still be to come.
  if (it == snap.training_decisions.end() || !it->is_object()) {
    return false;
  }
  const Json& decision = *it;
  // A flag that yields no value counts as not eligible, so in doubt the candidate is discarded
  // rather than published.
  const bool eligible = json_flag_of(decision, "eligible", tank_state_document).value_or(false);
  const std::string candidate = _class_candidate_path(key);
  const LearningInputs in = inputs_of(snap);
  const auto has_cycle = [&](const Json& lib) {
    for (const Json& c : lib.value("training_cycles", Json::array())) {
      if (c.is_object() && c.value("cycle_key", Json(nullptr)) == Json(key)) {
        return true;
      }
    }
    return false;
  };
  // No candidate is the normal state after an earlier publish. The answer then comes from the
  // library itself: true only when the cycle is still in it after sanitising.
  if (!check_file_exists(candidate)) {
    return eligible && has_cycle(load_library(in, snap.cycle_id));
  }
  const std::string tag = " cycle=" + std::to_string(id) + " cycle_key=" + key;
  // A candidate that cannot be moved or deleted (a store gone read-only) stays staged: the
  // decision is kept, and the next start applies it again. The report that asked goes on.
  if (!eligible) {
    const CommandResult removed = delete_file(candidate);
    if (removed.rc != 0) {
      // Thrown and caught on the spot so that `attach_exception` runs while an exception is
      // current; nothing leaves this block.
      try {
        throw Error("Kandidat " + candidate + " nicht geloescht: " + removed.err);
      } catch (const Error&) {
        attach_exception();
      }
      return false;
    }
    attach_verboselog("[Tank-Analyse]: KANDIDAT VERWORFEN" + tag + " grund=" + text_member(decision, "reason"));
    return false;
  }
  // The move replaces the library and removes the staged file in one step, so a later call for the
  // same key takes the branch without a candidate.
  if (const int err = platform().fs.rename(candidate, paths_.classes); err != 0) {
    try {
      throw Error("Kandidat " + candidate + " nicht veroeffentlicht: " + std::strerror(err));
    } catch (const Error&) {
      attach_exception();
    }
    return false;
  }
  // The rename is an entry in the directory, and syncing that directory makes it last through a
  // power loss.
  platform().fs.sync_directory(paths_.base);
  // Read back through the sanitising load, because exclusions may have changed since the fit; the
  // event then reports the library as it is in use, not as it was staged.
  const Json published = load_library(in, snap.cycle_id);
  event({{"type", "class_library_published"},
         {"cycle_id", id},
         {"context",
          {{"cycle_key", key},
           {"model_version", published.value("model_version", Json(nullptr))},
           {"training_cycles", published.value("training_cycles", Json::array()).size()},
           {"class_count", published.value("classes", Json::object()).size()},
           {"capacity_raw_score", published.value("capacity_raw_score", Json(nullptr))},
           {"validation_reason", decision.value("reason", Json(nullptr))}}}});
  attach_verboselog("[Tank-Analyse]: MODELL VEROEFFENTLICHT" + tag + " nach abgeschlossener Plausibilisierung");
  return true;
}

// Goes through the decisions in the snapshot and applies each again, which finishes a publish or a
// deletion that was cut short or had failed. The snapshot must have been published before this
// call. Decisions already carried out have no candidate left and change nothing more.
void TankClassLearning::_recover_staged_analysis_decisions() {
  const std::lock_guard lock(mutex_);
  const std::shared_ptr<const AnalysisSnapshot> snap = snapshot();
  for (const auto& [key, decision] : snap->training_decisions.items()) {
    if (!decision.is_object()) {
      continue;
    }
    long long id = 0;
    // The cycle number is the part before the colon: "12:1700" gives 12. Without a colon `find`
    // returns `npos` and the whole key is tried.
    const std::size_t colon = key.find(':');
    const std::string head = key.substr(0, colon);
    if (std::from_chars(head.data(), head.data() + head.size(), id).ec != std::errc()) {
      // A key with no leading number gets 0. That is enough, because the number only labels logs
      // and events; the candidate and the decision are found by the key.
      id = 0;
    }
    // The result is not used: a candidate that could not be moved or deleted stays staged, and the
    // loop goes on to the next one.
    apply_decision(key, id, *snap);
  }
}

}  // namespace damvex
