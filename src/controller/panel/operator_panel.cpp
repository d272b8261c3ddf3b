#include "controller/panel/operator_panel.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "controller/panel/led_status.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/settings.hpp"
#include "maintenance/program_update.hpp"
#include "network/network_status.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> led_watchdog_thread_running{false};
std::atomic<bool> tasten_thread_running{false};
Event tasten_stop_event;

namespace {

constexpr std::string_view led_heartbeat_key = "led_watchdog_thread";
constexpr double led_heartbeat_interval_s = 1.0;
constexpr std::string_view tasten_heartbeat_key = "tasten_thread";
constexpr double tasten_heartbeat_interval_s = 0.5;

constexpr double led_dark_wait_s = 0.5;
constexpr std::int64_t normal_slot_s = 10;
// A wait to the next slot ends this much after the slot's start, so that a wake that rounds down
// does not land in the slot before.
constexpr double past_slot_start_s = 0.001;

// The feedback series of a press, in the order in which they become due.
struct Feedback {
  double at_s;  // press length from which the series is due
  LedPulse pulse;
};
constexpr Feedback feedback_series[] = {
    {0.2, {0.15, 0.0, 1}},
    {5.0, {0.2, 0.2, 2}},
    {10.0, {0.2, 0.2, 3}},
    {15.0, {0.12, 0.12, 8}},
};
constexpr int feedback_count = static_cast<int>(std::size(feedback_series));

std::int64_t wall_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(platform().clock.wall().time_since_epoch()).count();
}

// The time to the start of the next 10-s slot of the wall clock. The normal flash comes at a
// slot's start, so between flashes, and while idle, the LED thread sleeps to the next slot rather
// than looking again every 0.2 s; a changed mode then shows within one slot.
double seconds_to_next_slot() {
  using namespace std::chrono;
  const double now = duration<double>(platform().clock.wall().time_since_epoch()).count();
  const double slot = static_cast<double>(normal_slot_s);
  return (std::floor(now / slot) + 1.0) * slot - now + past_slot_start_s;
}

// One pass of the mode's pattern.
void play(std::string_view mode, std::optional<std::int64_t>& last_slot) {
  if (mode == "sos") {
    pattern_sos();
  } else if (mode == "fault") {
    pattern_fault();
  } else if (mode == "plomvar") {
    pattern_plomvar();
  } else if (mode == "normal") {
    last_slot = pattern_normal(last_slot);
  } else if (mode == "boot_ntp") {
    pattern_boot_ntp();
  } else if (mode == "boot_wifi") {
    pattern_boot_wifi();
  } else {
    led_off_for(seconds_to_next_slot());
  }
}

// The LED loop. It returns when the run flag is cleared, and quietly on an error once the stop
// has begun or the GPIO layer has been released during the stop; any other error is logged and
// passed on.
void led_loop() {
  try {
    std::optional<std::string_view> last_mode;
    std::optional<std::int64_t> last_slot;
    while (ausfuehrung_hauptprogramm.load()) {
      heartbeat_kick_throttled(led_heartbeat_key, led_heartbeat_interval_s);
      if (settings()->led_dark_mode_flag) {
        led_off_for(led_dark_wait_s);
        continue;
      }
      const int status = ledwatchdog_status.load();
      const std::string_view mode = get_led_mode(status);
      if (mode != last_mode) {
        attach_verboselog("[led_watchdog_thread] mode -> " + std::string(mode) + " (status=" + std::to_string(status) +
                          ")");
        last_mode = mode;
      }
      play(mode, last_slot);
    }
  } catch (const GpioReleased&) {
  } catch (...) {
    rethrow_if_process_ended();
    if (!ausfuehrung_hauptprogramm.load()) {
      return;
    }
    attach_verboselog("[led_watchdog_thread][inner]: exception " + current_failure_text());
    attach_exception();
    throw;
  }
}

// The action of a press of `d` seconds.
int tasten_aktion_fuer_dauer(double d) {
  if (d < 5.0) {
    return 1;
  }
  if (d < 10.0) {
    return 2;
  }
  if (d < 15.0) {
    return 3;
  }
  return 4;
}

bool _should_exit() { return !ausfuehrung_hauptprogramm.load() || tasten_stop_event.is_set(); }

// The pin's level; none once the GPIO layer has been released by the stop sequence. Any other
// GPIO error reaches the thread's handler.
std::optional<Level> _safe_input(int pin) {
  try {
    return platform().gpio.read(pin);
  } catch (const GpioReleased&) {
    return std::nullopt;
  }
}

// Waits for an edge of the pin; false once the GPIO layer has been released by the stop sequence.
bool _safe_wait_for_edge(int pin, Level seen, double seconds) {
  try {
    platform().gpio.wait_for_edge(pin, seen, seconds);
    return true;
  } catch (const GpioReleased&) {
    return false;
  }
}

void write_ignoring_gpio_errors(int pin, Level level) {
  try {
    platform().gpio.write(pin, level);
  } catch (const GpioError&) {
  }
}

// Drives the WLAN LED pin directly, whatever the dark mode says: the owner holding the button
// must see how far the press has come.
void _safe_led_pulse(double on_s, double off_s, int repeats) {
  Clock& clock = platform().clock;
  for (int i = 0; i < repeats; ++i) {
    if (_should_exit()) {
      return;
    }
    heartbeat_kick_throttled(tasten_heartbeat_key, tasten_heartbeat_interval_s);
    write_ignoring_gpio_errors(wlanactivity_gpio, Level::high);
    clock.sleep(on_s);
    write_ignoring_gpio_errors(wlanactivity_gpio, Level::low);
    clock.sleep(off_s);
  }
}

// The one-slot handshake with the main loop: an action pending there is not overwritten.
void _set_action_once(int action) {
  if (_should_exit()) {
    return;
  }
  tastenaktion_melden(action);
}

}  // namespace

void led_set(bool on) { platform().gpio.write(ledwatchdog_gpio, on ? Level::high : Level::low); }

void led_on_for(double sekunden) {
  led_set(true);
  pause(sekunden);
}

void led_off_for(double sekunden) {
  led_set(false);
  pause(sekunden);
}

void morse_char(std::string_view symbols) {
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0) {
      led_off_for(MORSE_GAP_PART);
    }
    led_on_for(symbols[i] == '-' ? MORSE_DASH : MORSE_DOT);
  }
  led_set(false);
}

void pattern_sos() {
  morse_char("...");
  led_off_for(MORSE_GAP_CHAR);
  morse_char("---");
  led_off_for(MORSE_GAP_CHAR);
  morse_char("...");
  led_off_for(MORSE_GAP_WORD);
}

void pattern_fault() {
  led_off_for(LED_FAST_BLINK);
  led_on_for(LED_FAST_BLINK);
}

void pattern_plomvar() {
  led_on_for(LED_PLOMVAR_ON);
  led_off_for(LED_PLOMVAR_OFF);
}

std::optional<std::int64_t> pattern_normal(std::optional<std::int64_t> last_slot) {
  const std::int64_t slot = wall_unix_seconds() / normal_slot_s;
  if (slot == last_slot) {
    pause(seconds_to_next_slot());
    return last_slot;
  }
  if (programm_update_flag.load()) {
    led_on_for(LED_NORMAL_ON);
    led_off_for(LED_NORMAL_GAP_DOUBLE);
    led_on_for(LED_NORMAL_ON);
    led_set(false);
  } else {
    led_on_for(LED_NORMAL_ON);
    led_off_for(LED_NORMAL_GAP);
  }
  return slot;
}

void pattern_boot_ntp() {
  morse_char(".----");
  led_off_for(MORSE_GAP_WORD);
}

void pattern_boot_wifi() {
  morse_char("-----");
  led_off_for(MORSE_GAP_WORD);
}

void led_watchdog_thread() {
  RunningFlagScope running(led_watchdog_thread_running);
  try {
    led_loop();
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[led_watchdog_thread]: exception " + current_failure_text());
    attach_exception();
  }
  run_guarded([&] {
    led_set(false);
  });
}

void wlanactivity_led_set(bool wlanactivity_led_status) {
  try {
    if (wlanactivity_led_status && !settings()->led_dark_mode_flag) {
      platform().gpio.write(wlanactivity_gpio, Level::high);
    } else if (!wlan_down.load()) {
      platform().gpio.write(wlanactivity_gpio, Level::low);
    }
  } catch (const GpioError&) {
  }
}

bool ButtonMachine::locked_out(double now) const {
  return last_action_ && now - *last_action_ < TASTE_SPERRZEIT_S;
}

bool ButtonMachine::idle(double now) const { return state_ == State::released && !leaving_since_ && !locked_out(now); }

ButtonStep ButtonMachine::step(double now, Level level) {
  ButtonStep out;
  if (locked_out(now)) {
    return out;
  }
  // The level that leads out of the state; it must hold for the debounce time.
  const Level leaving = state_ == State::released ? Level::low : Level::high;
  if (level != leaving) {
    leaving_since_.reset();
    if (state_ == State::pressed) {
      const double d = now - press_start_;
      while (feedback_given_ < feedback_count && d >= feedback_series[feedback_given_].at_s) {
        out.pulses.push_back(feedback_series[feedback_given_].pulse);
        ++feedback_given_;
      }
    }
    return out;
  }
  if (!leaving_since_) {
    leaving_since_ = now;
  }
  if (now - *leaving_since_ < TASTE_ENTPRELLUNG_S) {
    return out;
  }
  leaving_since_.reset();
  switch (state_) {
    case State::awaiting_release:
      state_ = State::released;
      break;
    case State::released:
      // The press counts from the end of its debounce, as its end does.
      state_ = State::pressed;
      press_start_ = now;
      feedback_given_ = 0;
      break;
    case State::pressed:
      out.action = tasten_aktion_fuer_dauer(now - press_start_);
      last_action_ = now;
      state_ = State::released;
      break;
  }
  return out;
}

void tasten_thread() {
  RunningFlagScope running(tasten_thread_running);
  try {
    Clock& clock = platform().clock;
    ButtonMachine machine;
    while (true) {
      heartbeat_kick_throttled(tasten_heartbeat_key, tasten_heartbeat_interval_s);
      if (_should_exit()) {
        break;
      }
      const double now = clock.monotonic();
      if (!machine.locked_out(now)) {
        const std::optional<Level> level = _safe_input(tasten_gpio);
        if (!level) {
          break;
        }
        const ButtonStep step = machine.step(now, *level);
        for (const LedPulse& p : step.pulses) {
          _safe_led_pulse(p.on_s, p.off_s, p.repeats);
        }
        if (step.action != 0) {
          _set_action_once(step.action);
        }
        // A resting button is only looked at again when its line moves: sampling it at 0.01 s
        // would wake the device a hundred times a second for nothing.
        if (machine.idle(now)) {
          if (!_safe_wait_for_edge(tasten_gpio, *level, tasten_idle_wait_s)) {
            break;
          }
          continue;
        }
      }
      clock.sleep(TASTE_ABTASTUNG_S);
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("[tasten_thread]: exception " + current_failure_text());
    attach_exception();
  }
}

}  // namespace damvex
