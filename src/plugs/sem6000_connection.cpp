/*
 * Finds a SEM6000 plug by radio, connects to it, logs in with its PIN and exchanges single
 * commands with it. A set-up runs scan, connect and auth in that order; each phase takes the
 * shared radio lock for itself, and the first that fails ends the set-up with a result code and a
 * disconnect. Radio callbacks write into a shared state and wake the operation's token, on which
 * the waiting code sleeps. Disconnects feed one shared tracker, whose storm mark the connect phase
 * reads to decide on an adapter repair. Cancels and timeouts travel as exceptions until a phase
 * turns them into codes.
 */
#include "plugs/sem6000_connection.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/text/event.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "network/network_status.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_recovery.hpp"
#include "plugs/plug_startup.hpp"

namespace damvex {

// Sorts the exception being handled by raising it again, so it may only be called inside a catch
// block; elsewhere the bare `throw` ends the program. An exception of no listed type goes through
// `rethrow_if_process_ended` first, so this function can itself throw.
RadioFailure current_radio_failure() {
  try {
    throw;
  } catch (const OperationCancelled&) {
    return RadioFailure::cancelled;
  } catch (const OperationTimedOut&) {
    return RadioFailure::timed_out;
  } catch (const BleAdapterUnavailable&) {
    return RadioFailure::adapter;
  } catch (const BleClientError&) {
    return RadioFailure::client;
  } catch (...) {
    rethrow_if_process_ended();
    return RadioFailure::other;
  }
}


// One tracker for all plugs, not one per address. A set-up clears the count and the storm mark;
// the last WLAN text and its time stay.
Guarded<DisconnectTracker> _disconnect_tracker;
// Taken through `Sem6000RadioPhase`, so that one scan, connect or auth phase has the radio at a
// time.
BleRadioPhaseLock ble_radio_lock_async;

namespace {

constexpr std::string_view setup_prefix = "[_connect_and_auth_async] : ";
constexpr std::string_view command_prefix = "[_command_req_async]: ";
constexpr std::string_view auth_prefix = "[_auth_status_async] : ";
// The reply wait looks at the stop at least this often.
constexpr double reply_slice_s = 0.25;
// Between the two searches of a find by address.
constexpr double find_retry_pause_s = 1.5;

std::string three_decimals(double seconds) { return fixed_decimals(seconds, 3); }

const char* py_bool(bool value) { return value ? "True" : "False"; }

// Takes this word in an error text, in upper or lower case, as the sign of an adapter without
// power, which makes the phases start the repair.
bool mentions_powered(std::string_view text) { return to_lower(text).find("powered") != std::string::npos; }

// An own deadline of the operation for the life of the scope; an earlier one stays.
class DeadlineScope {
 public:
  // The earlier of the two limits applies. With a deadline at 100 and `at` 111 it stays 100; with
  // one at 120 it becomes 111, and the destructor puts 120 back.
  DeadlineScope(CancelToken& token, double at) : token_(token), previous_(token.deadline()) {
    token_.set_deadline(previous_ ? std::min(*previous_, at) : at);
  }
  ~DeadlineScope() { token_.set_deadline(previous_); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  CancelToken& token_;
  const std::optional<double> previous_;
};

// The adapter repair up to stage 2, on a thread of its own. The operation keeps its thread (and
// with it the BLE loop) until the repair has ended, pumping its central meanwhile; neither a
// cancel nor the operation's limit cuts this wait.
void run_stage2_recovery(const std::string& identifier) {
  // Once the stop is set no repair is started; the phase still returns its code.
  if (ble_stop_event.is_set()) {
    return;
  }
  struct Shared {
    Event done;
    CancelToken waiter;
  };
  // Owned by both threads: after `done.set()` the waiting side may return at once, while the
  // repair thread still has to call `wake()` on the token.
  auto shared = std::make_shared<Shared>();
  start_thread("ble_recover_stage2", [shared, identifier] {
    // A guard object, so that the waiting side is released when `ble_recover` throws as well. The
    // event is set before the wake, so the woken loop finds it set.
    struct Done {
      Shared& s;
      ~Done() {
        s.done.set();
        s.waiter.wake();
      }
    } done{*shared};
    ble_recover(identifier, bluetooth_interface.get(), 2, std::nullopt, 6.0, 2, false);
  });
  for (;;) {
    // Read before the event is checked: a wake that comes between the check and the wait has
    // changed the count by then, so the wait returns instead of sleeping for good. The other wait
    // loops below rely on the same order.
    const std::uint64_t seen = shared->waiter.wake_count();
    if (shared->done.is_set()) {
      return;
    }
    shared->waiter.wait_for_wake(seen, Clock::forever);
  }
}

// Two lower-case digits per byte with single spaces between: 0x17, 0x0A gives "17 0a", no bytes
// give an empty text.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) {
      out += ' ';
    }
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// What a scan heard, shared with its detection callback.
struct ScanState {
  // Trimmed, upper-case addresses; an empty set lets every device through.
  std::set<std::string> filter;
  bool early_stop = false;
  bool debug_log = false;
  std::vector<BleDeviceInfo> heard;
  // Position of each address in `heard`. A repeated advertisement updates its entry in place, so
  // the list keeps the order in which the devices were first heard.
  std::map<std::string, std::size_t> index;
  bool ended = false;
  CancelToken* waker = nullptr;  // none once the scan is over
};

void on_advertisement(ScanState& s, const BleAdvertisement& advertisement) {
  const std::string address = to_upper(trim(advertisement.address));
  if (address.empty() || (!s.filter.empty() && !s.filter.contains(address))) {
    return;
  }
  const std::string name = _advertised_name(advertisement);
  const auto it = s.index.find(address);
  if (it == s.index.end()) {
    s.index.emplace(address, s.heard.size());
    BleDeviceInfo device;
    device.address = address;
    device.name = name;
    device.rssi = advertisement.rssi;
    s.heard.push_back(std::move(device));
    if (s.debug_log) {
      attach_verboselog("[scan_cb]: " + address + " name='" + _name_for_log(name) + "' adv.rssi=" +
                        (advertisement.rssi ? std::to_string(*advertisement.rssi) : std::string("None")));
    }
  } else {
    s.heard[it->second].name = name;
    s.heard[it->second].rssi = advertisement.rssi;
  }
  // The index holds only addresses that passed the filter, each once, so equal sizes mean that
  // every wanted plug was heard. With two addresses in the filter the second distinct one ends the
  // scan; repeats of the first do not.
  if (s.early_stop && !s.filter.empty() && !s.ended && s.index.size() >= s.filter.size()) {
    s.ended = true;
    if (s.waker != nullptr) {
      s.waker->wake();
    }
  }
}

// One command exchange, shared with its notification handler.
struct Exchange {
  Sem6000ReplyAssembler assembler;
  // At most one of `reply` and `error` is set, and the first to come stays; later frames and
  // failures are only logged.
  std::optional<Sem6000Bytes> reply;
  std::exception_ptr error;
  bool first_chunk_logged = false;
  CancelToken* waker = nullptr;  // none once the exchange is over
};

// Runs as the callback of the subscription. A failure is stored in the exchange, where the wait
// loop of `_command_req_async` finds it and throws it again; only the end of the process passes
// through.
void on_notification(Exchange& x, const std::string& sender, std::span<const std::uint8_t> data) {
  try {
    x.first_chunk_logged = true;
    Sem6000ReplyAssembler::Step step = x.assembler.feed(data);
    attach_verboselog(std::string(command_prefix) + "NOTIFY chunk (sender=" + sender +
                      ", len=" + std::to_string(data.size()) + ", buffer_len=" + std::to_string(step.buffer_len) + ")");
    if (step.kind == Sem6000ReplyAssembler::Kind::sync_lost) {
      attach_verboselog(std::string(command_prefix) + "sync lost (buffer[0]=0x" + fmt::format("{:02X}", step.first_byte) +
                        " != 0x0F) – buffer verwerfen");
    } else if (step.kind == Sem6000ReplyAssembler::Kind::bad_checksum) {
      // A damaged frame is neither reply nor error: the exchange waits on and times out if no good
      // frame follows.
      attach_verboselog(std::string(command_prefix) + "Pruefsumme falsch (expected_len=" +
                        std::to_string(step.expected_len) + ") – Frame verworfen, keine Antwort");
    } else if (step.kind == Sem6000ReplyAssembler::Kind::complete && !x.reply && !x.error) {
      attach_verboselog(std::string(command_prefix) + "complete frame empfangen (expected_len=" +
                        std::to_string(step.expected_len) + ", payload_len=" + std::to_string(step.payload.size()) + ")");
      x.reply = std::move(step.payload);
      if (x.waker != nullptr) {
        x.waker->wake();
      }
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[_command_req_async handler]: exception " + current_failure_text() +
                      " (buffer_len=" + std::to_string(x.assembler.buffer_len()) + ")");
    if (!x.reply && !x.error) {
      x.error = std::current_exception();
      if (x.waker != nullptr) {
        x.waker->wake();
      }
    }
  }
}

// The end of an exchange, however it went: its subscription ends, bounded, whatever the token.
void end_exchange(Exchange& x, BleClient& client, bool subscribed) {
  // Cleared first, so that a notification arriving while the subscription ends no longer wakes the
  // token.
  x.waker = nullptr;
  if (subscribed) {
    try {
      // A token of its own, since the operation's may be cancelled or past its deadline and the
      // subscription has to end all the same.
      CancelToken bound;
      bound.set_deadline(monotonic_now() + sem6000_unsubscribe_bound_s);
      client.unsubscribe(SEM6000_NOTIFY_UUID, bound);
    } catch (...) {
      rethrow_if_process_ended();
      // Only logged: the reply already received, or the failure being handled by the caller,
      // counts more than this one.
      attach_verboselog(std::string(command_prefix) + "Notify-Ende exception " + current_failure_text());
    }
  }
  attach_verboselog(std::string(command_prefix) + "END");
}

// The phases of a set-up: a result code ends the set-up, none goes on.
using PhaseEnd = std::optional<int>;

// No code and a filled `device` let the set-up go on. A plug that was not heard gives
// BLE_DEVICE_NOT_FOUND; a lock not obtained or an adapter failure gives BLE_COMM_ERROR.
PhaseEnd scan_phase(BleContext& ctx, const std::string& id, double scan_timeout_s, std::optional<BleDevice>& device) {
  const std::string p(setup_prefix);
  attach_verboselog(p + "scan START " + id);
  const double began = monotonic_now();
  try {
    // Lives inside the try block, so the lock is released before the catch block runs and the
    // repair started there does not hold it.
    Sem6000RadioPhase phase(ctx, "scan", scan_timeout_s + 1.0);
    if (!phase.held()) {
      return BLE_COMM_ERROR;
    }
    // Bounded so that the second search of the find never starts here.
    DeadlineScope bound(ctx.token, monotonic_now() + scan_timeout_s + 1.0);
    // With a timeout of 10 s the deadline lies at 11 s: a first search that uses its 10 s leaves 1
    // s, less than the pause of 1.5 s before the second. The deadline is counted from after the
    // lock was obtained, so waiting for the lock costs no search time.
    device = _get_device_by_address(ctx, id, scan_timeout_s);
  } catch (...) {
    const RadioFailure failure = current_radio_failure();
    const std::string text = current_exception_text();
    if (failure == RadioFailure::cancelled) {
      attach_verboselog(p + "scan CANCELLED " + id);
      return BLE_CANCELLED;
    }
    // During the stop any other failure counts as cancelled too, and no repair starts.
    if (ble_stop_event.is_set()) {
      return BLE_CANCELLED;
    }
    if (failure == RadioFailure::adapter || mentions_powered(text)) {
      attach_verboselog(p + "ADAPTER ERROR beim Scan. Starte ble_recover (Stage 2)...");
      run_stage2_recovery(id);
      return BLE_COMM_ERROR;
    }
    if (failure == RadioFailure::timed_out) {
      attach_verboselog(p + "scan TIMEOUT " + id + " (dt=" + three_decimals(monotonic_now() - began) + "s)");
      return BLE_DEVICE_NOT_FOUND;
    }
    // The remaining failures go to the catch block of `_connect_and_auth_async`, which logs them
    // and returns BLE_COMM_ERROR.
    throw;
  }
  attach_verboselog(p + "scan DONE " + id + " (found=" + py_bool(device.has_value()) +
                    ", dt=" + three_decimals(monotonic_now() - began) + "s)");
  if (!device) {
    return BLE_DEVICE_NOT_FOUND;
  }
  return std::nullopt;
}

PhaseEnd connect_phase(BleContext& ctx, const std::string& id, double connect_timeout_s, BleClient& client) {
  const std::string p(setup_prefix);
  attach_verboselog(p + "connect START " + id);
  const double began = monotonic_now();
  try {
    Sem6000RadioPhase phase(ctx, "connect", connect_timeout_s + 1.0);
    if (!phase.held()) {
      return BLE_COMM_ERROR;
    }
    {
      DeadlineScope bound(ctx.token, monotonic_now() + connect_timeout_s);
      // The scope around this call ends before the settling wait below, so that wait runs under
      // the operation's own deadline and not under the connect limit.
      client.connect(connect_timeout_s, ctx.token);
    }
    sem6000_stop_check(ctx);
    // The plug settles while the radio lock is still held, so no other phase starts meanwhile. The
    // checks on both sides notice a stop that came during the connect or during this wait.
    ctx.token.wait(sem6000_connect_settle_s);
    sem6000_stop_check(ctx);
  } catch (...) {
    const RadioFailure failure = current_radio_failure();
    const std::string text = current_exception_text();
    const std::string dt = three_decimals(monotonic_now() - began);
    if (failure == RadioFailure::cancelled) {
      attach_verboselog(p + "connect CANCELLED " + id);
      return BLE_CANCELLED;
    }
    // The set-up cleared the mark at its start, so a mark found here was made by
    // `_handle_disconnect` since then.
    const bool storm = _disconnect_tracker.get().reset_triggered;
    if (failure == RadioFailure::timed_out) {
      attach_verboselog(p + "connect TIMEOUT " + id + " (dt=" + dt + "s)" + _get_wlan_signal_info());
      // A timeout alone may just be a plug out of reach; only together with a storm does it lead
      // to a repair.
      if (!ble_stop_event.is_set() && storm) {
        attach_verboselog(p + "Sturm erkannt während Timeout! Starte ble_recover (Stage 2)...");
        run_stage2_recovery(id);
      }
      return BLE_COMM_ERROR;
    }
    // The adapter's refusal is the client's own error, as the Bluetooth library reports it.
    const bool client_error = failure == RadioFailure::client || failure == RadioFailure::adapter;
    attach_verboselog(p + (client_error ? "connect BLE-CLIENT-ERROR " : "connect ERROR ") + id + " (" + text +
                      ", dt=" + dt + "s)" + _get_wlan_signal_info());
    // An adapter failure by itself does not start the repair here, unlike in the scan: it takes
    // the word in the text or a storm.
    if (!ble_stop_event.is_set() && (mentions_powered(text) || storm)) {
      attach_verboselog(p + (client_error ? "Kritischer Zustand (Power/Sturm). Starte ble_recover (Stage 2)..."
                                          : "Unbekannter Fehler mit Power/Sturm-Indiz. Starte ble_recover (Stage 2)..."));
      run_stage2_recovery(id);
    }
    return BLE_COMM_ERROR;
  }
  attach_verboselog(p + "connect DONE " + id + " (dt=" + three_decimals(monotonic_now() - began) + "s)");
  return std::nullopt;
}

// Hands on every code of `_auth_status_async` other than BLE_OK, so the caller can tell a refused
// PIN from a radio failure.
PhaseEnd auth_phase(BleContext& ctx, const std::string& id, BleClient& client, std::optional<std::string_view> pin) {
  const std::string p(setup_prefix);
  attach_verboselog(p + "auth START " + id);
  const double began = monotonic_now();
  int code = BLE_COMM_ERROR;
  {
    Sem6000RadioPhase phase(ctx, "auth", sem6000_auth_lock_limit_s);
    if (!phase.held()) {
      return BLE_COMM_ERROR;
    }
    code = _auth_status_async(ctx, client, pin);
  }
  attach_verboselog(p + "auth DONE " + id + " (st=" + std::to_string(code) +
                    ", dt=" + three_decimals(monotonic_now() - began) + "s)");
  if (code != BLE_OK) {
    return code;
  }
  return std::nullopt;
}

}  // namespace

// What the token raises comes first; the global BLE stop is then turned into the same exception as
// a cancel, so callers handle both in one place.
void sem6000_stop_check(BleContext& ctx) {
  ctx.token.check();
  if (ble_stop_event.is_set()) {
    throw OperationCancelled("BLE stop active");
  }
}

// The advertised `name` goes before `local_name`, and one that is blank after trimming counts as
// missing: "  " and " Plug 1 " give "Plug 1".
std::string _advertised_name(const BleAdvertisement& advertisement) {
  for (const std::optional<std::string>* candidate : {&advertisement.name, &advertisement.local_name}) {
    if (*candidate) {
      std::string name = trim(**candidate);
      if (!name.empty()) {
        return name;
      }
    }
  }
  return "(unknown)";
}

// Keeps a name received by radio on one log line: with '?' as replacement, a name of A, line feed,
// B becomes "A?B". The text is repaired first because the tests below expect whole UTF-8
// sequences.
std::string _name_for_log(std::string_view name, char replacement) {
  const std::string text = repair_utf8(name);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Gives 0 past the end, which matches none of the byte ranges tested below.
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (b < 0x20 || b == 0x7F) {
      out += replacement;
    } else if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // C1 controls, NEL among them
      out += replacement;
      // Skips the second byte of the sequence, as the step of 2 below skips the second and third,
      // so that one character yields one replacement.
      i += 1;
    } else if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {  // line, paragraph separator
      out += replacement;
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::vector<BleDeviceInfo> _scan_async(BleContext& ctx, double scan_time_s, bool debug_log,
                                       const std::optional<std::vector<std::string>>& address_filter, bool early_stop) {
  // The callback holds a reference of its own, so an advertisement that comes after this function
  // has returned still finds a live state.
  auto s = std::make_shared<ScanState>();
  s->early_stop = early_stop;
  s->debug_log = debug_log;
  if (address_filter) {
    for (const std::string& address : *address_filter) {
      std::string normal = to_upper(trim(address));
      // Blank entries are dropped. A filter made up only of such entries is thus empty and lets
      // every device through.
      if (!normal.empty()) {
        s->filter.insert(std::move(normal));
      }
    }
  }
  s->waker = &ctx.token;
  BleCentral& central = ctx.central();
  // A negative scan time counts as 0: the scan is started and ended again on the first pass of the
  // loop.
  const double end = monotonic_now() + std::max(0.0, scan_time_s);
  // The waker goes first, so that a late advertisement cannot reach a token that may be gone by
  // then. The scan is stopped under a token of its own, because the caller's may already be
  // cancelled.
  const auto stop_scanner = [&] {
    s->waker = nullptr;
    run_guarded([&] {
      CancelToken bound;
      bound.set_deadline(monotonic_now() + sem6000_unsubscribe_bound_s);
      central.stop_scan(bound);
    });
  };
  try {
    // Inside the try block, so that a start that fails is followed by `stop_scanner` too.
    central.start_scan([s](const BleAdvertisement& advertisement) { on_advertisement(*s, advertisement); }, ctx.token);
    for (;;) {
      const std::uint64_t seen = ctx.token.wake_count();
      const double left = end - monotonic_now();
      if (ble_stop_event.is_set() || s->ended || left <= 0) {
        break;
      }
      try {
        ctx.token.wait_for_wake(seen, left);
      } catch (const OperationCancelled&) {
        // The stop ends a scan with what it heard; a cancel passes on.
        if (!ble_stop_event.is_set() || ctx.token.cancelled()) {
          throw;
        }
      }
    }
  } catch (...) {
    stop_scanner();
    throw;
  }
  stop_scanner();
  return s->heard;
}

// Each search may take the whole timeout, so a miss takes about 21.5 s with a timeout of 10 s
// unless the token's deadline comes first.
std::optional<BleDevice> _get_device_by_address(BleContext& ctx, std::string_view address, double timeout_s) {
  const std::string normal = to_upper(trim(address));
  if (std::optional<BleDevice> device = ctx.central().find_device(normal, timeout_s, ctx.token)) {
    return device;
  }
  ctx.token.wait(find_retry_pause_s);
  return ctx.central().find_device(normal, timeout_s, ctx.token);
}

// Returns the payload of the first complete frame. A cancel, a timeout or a radio failure is
// thrown on to the caller, after the subscription has been ended.
Sem6000Bytes _command_req_async(BleContext& ctx, BleClient& client, std::span<const std::uint8_t> payload,
                                double timeout_s) {
  const std::string p(command_prefix);
  attach_verboselog(p + "START (timeout_s=" + float_text(timeout_s) + ", payload_len=" + std::to_string(payload.size()) +
                    ")");
  auto x = std::make_shared<Exchange>();
  x->waker = &ctx.token;
  bool subscribed = false;
  Sem6000Bytes reply;
  try {
    sem6000_stop_check(ctx);
    subscribed = true;  // a subscription that failed halfway is ended too
    // Subscribed before the command is written; otherwise a quick reply could arrive unheard.
    client.subscribe(
        SEM6000_NOTIFY_UUID,
        [x](const std::string& sender, std::span<const std::uint8_t> data) { on_notification(*x, sender, data); },
        ctx.token);
    sem6000_stop_check(ctx);
    const Sem6000Bytes frame = _sem6000_build_command_frame(payload);
    attach_verboselog(p + "GATT-Schreiben START (frame_len=" + std::to_string(frame.size()) + ")");
    client.write_without_response(SEM6000_COMMAND_UUID, frame, ctx.token);
    attach_verboselog(p + "GATT-Schreiben DONE");
    // Counted from after the write, so the time spent on subscribing and writing does not shorten
    // the wait for the reply.
    const double deadline = monotonic_now() + timeout_s;
    for (;;) {
      const std::uint64_t seen = ctx.token.wake_count();
      if (x->error) {
        std::rethrow_exception(x->error);
      }
      // Looked at before the stop and the time limit, so a reply that has already arrived is still
      // used.
      if (x->reply) {
        break;
      }
      sem6000_stop_check(ctx);
      const double left = deadline - monotonic_now();
      if (left <= 0) {
        throw OperationTimedOut("keine Antwort nach " + fixed_decimals(timeout_s, 1) + "s");
      }
      ctx.token.wait_for_wake(seen, std::min(reply_slice_s, left));
    }
    reply = std::move(*x->reply);
    attach_verboselog(p + "RESULT erhalten (len=" + std::to_string(reply.size()) +
                      ", buffer_len=" + std::to_string(x->assembler.buffer_len()) + ")");
  } catch (...) {
    const RadioFailure failure = current_radio_failure();
    const std::string buffer = "buffer_len=" + std::to_string(x->assembler.buffer_len());
    const std::string first = std::string(", first_chunk_logged=") + py_bool(x->first_chunk_logged) + ")";
    if (failure == RadioFailure::cancelled) {
      attach_verboselog(p + "CANCELLED (" + buffer + first);
    } else if (failure == RadioFailure::timed_out) {
      attach_verboselog(p + "TIMEOUT nach " + fixed_decimals(timeout_s, 1) + "s (" + buffer + first);
    } else {
      attach_verboselog(p + "exception " + current_failure_text() + " (" + buffer + ")");
    }
    end_exchange(*x, client, subscribed);
    throw;
  }
  end_exchange(*x, client, subscribed);
  return reply;
}

// Five bytes that begin 17 00 00 mean accepted. Any other reply that begins with 17, such as 17 00
// 01 or a different length, counts as a refused PIN; an empty reply or another first byte is a
// communication error.
int _auth_reply_code(std::span<const std::uint8_t> reply) {
  if (reply.size() == 5 && reply[0] == 0x17 && reply[1] == 0x00 && reply[2] == 0x00) {
    return BLE_OK;
  }
  if (!reply.empty() && reply[0] == 0x17) {
    return BLE_AUTH_FAILED;
  }
  return BLE_COMM_ERROR;
}

// Turns each outcome into a code; only the end of the process leaves as an exception.
int _auth_status_async(BleContext& ctx, BleClient& client, std::optional<std::string_view> pin) {
  const std::string p(auth_prefix);
  try {
    const Sem6000Bytes reply = _command_req_async(ctx, client, _payload_auth(pin), sem6000_command_timeout_s);
    if (reply.empty()) {
      attach_verboselog(p + "keine gültige AUTH-Antwort erhalten (kein/zu kurzer Frame)");
      return BLE_COMM_ERROR;
    }
    attach_verboselog(p + "AUTH-Response len=" + std::to_string(reply.size()) + " bytes, raw=" + hex_bytes(reply));
    const int code = _auth_reply_code(reply);
    if (code == BLE_AUTH_FAILED) {
      attach_verboselog(p + "gültige AUTH-Antwort erhalten -> Autorisierung fehlgeschlagen");
    } else if (code != BLE_OK) {
      attach_verboselog(p + "keine gültige AUTH-Antwort erhalten (unbekannter Fehler)");
    }
    return code;
  } catch (...) {
    const RadioFailure failure = current_radio_failure();
    if (failure == RadioFailure::cancelled) {
      attach_verboselog(p + "CANCELLED");
      return BLE_CANCELLED;
    }
    if (failure == RadioFailure::timed_out) {
      attach_verboselog(p + "TIMEOUT – keine AUTH-Antwort erhalten");
    } else {
      attach_verboselog("[_auth_status_async]: exception " + current_failure_text());
    }
    // A missing reply says nothing about the PIN, so a timeout is a communication error and not a
    // failed authorization.
    return BLE_COMM_ERROR;
  }
}

// With BLE_OK the result hands over the connected and authorized client; with any other code its
// client has been disconnected and is null.
Sem6000Connection _connect_and_auth_async(BleContext& ctx, std::string_view address,
                                          std::optional<std::string_view> pin, double scan_timeout_s,
                                          double connect_timeout_s) {
  const std::string p(setup_prefix);
  const std::string id(address);
  const double began = monotonic_now();
  // Disconnects from before this set-up must not count as its storm. `last_wlan_check` stays, so
  // the spacing of the WLAN queries holds across set-ups.
  _disconnect_tracker.with([](DisconnectTracker& t) {
    t.count = 0;
    t.last_time = 0.0;
    t.reset_triggered = false;
  });
  attach_verboselog(p + "START " + id + " (scan_timeout=" + float_text(scan_timeout_s) +
                    ", connect_timeout=" + float_text(connect_timeout_s) + ")");
  Sem6000Connection result;
  try {
    sem6000_stop_check(ctx);
    std::optional<BleDevice> device;
    PhaseEnd end = scan_phase(ctx, id, scan_timeout_s, device);
    if (!end) {
      sem6000_stop_check(ctx);
      // Stored in the result before the connect, so that a failed connect or login also reaches
      // the common disconnect at the end.
      result.client = ctx.central().make_client(*device, _handle_disconnect);
      end = connect_phase(ctx, id, connect_timeout_s, *result.client);
    }
    if (!end) {
      sem6000_stop_check(ctx);
      end = auth_phase(ctx, id, *result.client, pin);
    }
    if (end) {
      result.code = *end;
    } else {
      attach_verboselog(p + "SUCCESS " + id + " (total_dt=" + three_decimals(monotonic_now() - began) + "s)");
      result.code = BLE_OK;
    }
  } catch (...) {
    if (current_radio_failure() == RadioFailure::cancelled) {
      attach_verboselog(p + "CANCELLED " + id);
      result.code = BLE_CANCELLED;
    } else {
      attach_verboselog(p + "exception " + current_failure_text() + " fuer " + id);
      result.code = BLE_COMM_ERROR;
    }
  }
  if (result.code != BLE_OK) {
    // After a failed scan there is no client yet; null is accepted.
    sem6000_disconnect(result.client.get());
    result.client.reset();
  }
  attach_verboselog(p + "END " + id + " (total_dt=" + three_decimals(monotonic_now() - began) + "s)");
  return result;
}

// Nothing is returned on success or for a null client, otherwise the text of the failure. The
// token of its own lets the disconnect run after the operation was cancelled, within a bound.
std::optional<std::string> sem6000_disconnect(BleClient* client) {
  if (client == nullptr) {
    return std::nullopt;
  }
  try {
    CancelToken bound;
    bound.set_deadline(monotonic_now() + sem6000_disconnect_bound_s);
    client->disconnect(bound);
  } catch (...) {
    rethrow_if_process_ended();
    return current_failure_text();
  }
  return std::nullopt;
}

// Handed to each client by the set-up. It counts disconnects that follow closely on one another
// and marks a storm, but leaves the repair to `connect_phase`.
void _handle_disconnect(BleClient& client) {
  std::string address;
  run_guarded([&] {
    address = client.address();
  });
  if (address.empty()) {
    address = "<unbekannt>";
  }
  const double at = monotonic_now();
  // Asks for the WLAN state only when the last query is more than 1 s old; disconnects in between
  // reuse the stored text. The command can take up to 2 s and so runs outside `with`.
  if (at - _disconnect_tracker.get().last_wlan_check > 1.0) {
    std::string info = _get_wlan_signal_info();
    _disconnect_tracker.with([&](DisconnectTracker& t) {
      t.wlan_info = std::move(info);
      t.last_wlan_check = at;
    });
  }
  bool storm = false;
  const DisconnectTracker seen = _disconnect_tracker.with([&](DisconnectTracker& t) {
    // A short gap raises the count and a long one starts again at 1: after a first disconnect, two
    // short gaps give 2 and 3, and a long one then gives 1.
    t.count = at - t.last_time < sem6000_storm_interval_s ? t.count + 1 : 1;
    t.last_time = at;
    // Reports a storm once: the mark stays set until the next set-up clears it, so further
    // disconnects raise the count without a second report.
    if (t.count >= sem6000_storm_count && !t.reset_triggered) {
      t.reset_triggered = true;
      storm = true;
    }
    return t;
  });
  if (seen.count > 1) {
    attach_verboselog("[BLE disconnect]: Client " + address + " wurde unerwartet getrennt (Sturm-Zähler: " +
                      std::to_string(seen.count) + ")" + seen.wlan_info);
  } else {
    attach_verboselog("[BLE disconnect]: Verbindung zu " + address + " turnusgemäß beendet." + seen.wlan_info);
  }
  if (storm) {
    attach_verboselog("[BLE STORM]: " + address + " Disconnect-Sturm erkannt! Markiere für HCI-Reset.");
  }
}

// Keeps the lines that name quality or level and reduces each run of white space to one space: "
// Link Quality=60/70  Signal level=-50 dBm " gives " [WLAN: Link Quality=60/70 Signal level=-50
// dBm]". The leading space lets callers append the text directly. Without a matching line the
// brackets stay, with nothing after the colon.
std::string _wlan_signal_text(std::string_view iwconfig_output) {
  std::string joined;
  for (const std::string& line : split_lines(iwconfig_output)) {
    const std::string lower = to_lower(line);
    if (lower.find("link quality") == std::string::npos && lower.find("signal level") == std::string::npos) {
      continue;
    }
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += trim(line);
  }
  std::string collapsed;
  for (const char c : joined) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!collapsed.empty() && collapsed.back() != ' ') {
        collapsed += ' ';
      }
    } else {
      collapsed += c;
    }
  }
  while (!collapsed.empty() && collapsed.back() == ' ') {
    collapsed.pop_back();
  }
  return " [WLAN: " + collapsed + "]";
}

// The text only adds to log lines, so a command that fails, takes longer than 2 s or prints
// nothing gives an empty text and no error.
std::string _get_wlan_signal_info(std::optional<std::string> interface) {
  try {
    RunOptions options;
    options.timeout_s = 2.0;
    const CommandResult result = run_cmd({"iwconfig", interface ? *interface : wlan_interface.get()}, options);
    if (result.rc != 0 || result.out.empty()) {
      return "";
    }
    return _wlan_signal_text(result.out);
  } catch (...) {
    rethrow_if_process_ended();
    return "";
  }
}

bool BleRadioPhaseLock::try_lock() { return held_.try_lock(); }

// Tries at least once, even with a limit of 0 or less, and returns false when the time is up. An
// exception from the wait passes on, and `Leave` takes the token off the list on that path too.
bool BleRadioPhaseLock::acquire(CancelToken& token, double limit_s) {
  const double end = monotonic_now() + std::max(0.0, limit_s);
  {
    std::lock_guard lock(mutex_);
    // Registered before the first try, so that an unlock right after a failed try already finds
    // this token to wake.
    waiters_.push_back(&token);
  }
  struct Leave {
    BleRadioPhaseLock& lock;
    CancelToken& token;
    ~Leave() {
      std::lock_guard guard(lock.mutex_);
      // Finds an entry in any case, since this call added one, and removes just that one.
      lock.waiters_.erase(std::find(lock.waiters_.begin(), lock.waiters_.end(), &token));
    }
  } leave{*this, token};
  for (;;) {
    const std::uint64_t seen = token.wake_count();
    if (try_lock()) {
      return true;
    }
    const double left = end - monotonic_now();
    if (left <= 0) {
      return false;
    }
    token.wait_for_wake(seen, left);
  }
}

bool BleRadioPhaseLock::unlock() {
  // Released before the waiters are woken, or their next try would fail and they would go back to
  // sleep. False means that the lock was not held.
  if (!held_.unlock()) {
    return false;
  }
  std::lock_guard lock(mutex_);
  // All waiters are woken and try again; one gets the lock, the others wait out their remaining
  // time. The mutex is held meanwhile, so no waiter can leave with its token while it is being
  // woken.
  for (CancelToken* waiter : waiters_) {
    waiter->wake();
  }
  return true;
}

// May end without the lock, when the stop is set or the limit has passed, so the phases ask
// `held()` before they use the radio.
Sem6000RadioPhase::Sem6000RadioPhase(BleContext& ctx, std::string label, double limit_s)
    : label_(std::move(label)), wait_began_(monotonic_now()) {
  const std::string p(setup_prefix);
  if (ble_stop_event.is_set()) {
    return;
  }
  // If this throws, the object was not built and its destructor does not run; there is no lock to
  // release then.
  held_ = ble_radio_lock_async.acquire(ctx.token, limit_s);
  if (held_) {
    attach_verboselog(p + "radio-lock ACQUIRED (" + label_ + ")");
  } else {
    attach_verboselog(p + "radio-lock TIMEOUT (" + label_ + ") after " + fixed_decimals(limit_s, 1) + "s");
  }
}

Sem6000RadioPhase::~Sem6000RadioPhase() {
  if (!held_) {
    return;
  }
  const std::string p(setup_prefix);
  try {
    if (!ble_radio_lock_async.unlock()) {
      attach_verboselog(p + "radio-lock WARN release failed (" + label_ + ")");
      return;
    }
    const double hold = monotonic_now() - wait_began_;
    attach_verboselog(p + "radio-lock RELEASED (" + label_ + ") hold=" + three_decimals(hold) + "s" +
                      (hold >= 2.0 ? " (LANG)" : ""));
  } catch (...) {
    // A log line that cannot be written must not end a phase that unwinds.
  }
}

}  // namespace damvex
