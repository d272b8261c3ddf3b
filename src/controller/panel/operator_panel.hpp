#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/text/event.hpp"
#include "platform/gpio.hpp"

// The operator panel: the status LED, which shows the LED status flags as blink and Morse
// patterns, the WLAN LED, which flickers for network and mail work and gives the button's
// feedback, and the push button.

namespace damvex {

// The panel's pins in BCM numbering (the relay is `relais_gpio`).
inline constexpr int ledwatchdog_gpio = 7;    // status LED
inline constexpr int wlanactivity_gpio = 12;  // WLAN LED
inline constexpr int tasten_gpio = 22;        // push button: input with pull-up, pressed reads low

// Status-LED timing, seconds.
inline constexpr double LED_T = 0.3;  // the Morse unit
inline constexpr double MORSE_DOT = LED_T;
inline constexpr double MORSE_DASH = 3 * LED_T;
inline constexpr double MORSE_GAP_PART = LED_T;
inline constexpr double MORSE_GAP_CHAR = 3 * LED_T;
inline constexpr double MORSE_GAP_WORD = 7 * LED_T;
inline constexpr double LED_FAST_BLINK = 0.15;
inline constexpr double LED_PLOMVAR_ON = 4.0;
inline constexpr double LED_PLOMVAR_OFF = 0.12;
inline constexpr double LED_NORMAL_ON = 1.0;
inline constexpr double LED_NORMAL_GAP = 0.2;
inline constexpr double LED_NORMAL_GAP_DOUBLE = 0.15;

// The status LED on (high) or off; GPIO errors reach the caller.
void led_set(bool on);
// The LED on or off, then an interruptible wait (`pause`): it ends early once the run flag is
// cleared.
void led_on_for(double sekunden);
void led_off_for(double sekunden);
// One Morse character of dots and dashes; the LED is off at its end, without a wait.
void morse_char(std::string_view symbols);

// One pass of each LED mode.
void pattern_sos();
void pattern_fault();
void pattern_plomvar();
// A flash (a double flash while a program update is staged) at the start of every 10-s slot of
// the wall clock; takes the slot of the last flash (none before the first) and gives it back.
std::optional<std::int64_t> pattern_normal(std::optional<std::int64_t> last_slot);
void pattern_boot_ntp();
void pattern_boot_wifi();

extern std::atomic<bool> led_watchdog_thread_running;
// The LED thread: renders the LED status flags until the run flag is cleared.
void led_watchdog_thread();

// The WLAN LED as an activity light: asked on it lights unless the LED dark mode is set;
// otherwise it goes dark, except while the WLAN is down, when it keeps its state. GPIO errors are
// ignored.
void wlanactivity_led_set(bool wlanactivity_led_status);

// Push-button timing, seconds.
inline constexpr double TASTE_ABTASTUNG_S = 0.01;  // sampling period
inline constexpr double TASTE_ENTPRELLUNG_S = 0.05;  // a level must hold this long to count
inline constexpr double TASTE_SPERRZEIT_S = 0.8;     // lock-out after an action
// The longest wait for an edge while the button rests: the heartbeat (time-out 10 s) is kicked
// after it, and a stop of the threads is seen within it.
inline constexpr double tasten_idle_wait_s = 5.0;

// A series of feedback flashes on the WLAN LED.
struct LedPulse {
  double on_s;
  double off_s;
  int repeats;
  bool operator==(const LedPulse&) const = default;
};

// What one sample of the button brings: an action (1 to 4) when a press ended, and the feedback
// flashes that are due, in their order.
struct ButtonStep {
  int action = 0;
  std::vector<LedPulse> pulses;
};

// The button's logic, stepped with samples of (monotonic time, level). It waits first for the
// released level, debounces both edges, classifies a press by its length and asks for each
// feedback series once per press. After an action it takes no samples for the lock-out.
class ButtonMachine {
 public:
  // Within the lock-out after the last action: the caller only sleeps and takes no sample.
  bool locked_out(double now) const;
  // Released and settled (the last sample read high, no debounce runs, no lock-out): nothing can
  // happen before the next edge, so the caller may wait for one instead of sampling.
  bool idle(double now) const;
  ButtonStep step(double now, Level level);

 private:
  enum class State { awaiting_release, released, pressed };

  State state_ = State::awaiting_release;
  std::optional<double> leaving_since_;  // when the level that leads out of the state was first read
  double press_start_ = 0.0;
  int feedback_given_ = 0;  // feedback series given in this press, in their order
  std::optional<double> last_action_;
};

extern std::atomic<bool> tasten_thread_running;
extern Event tasten_stop_event;
// The button thread: sets `taste_aktion`. It samples the button every 0.01 s while it is pressed,
// bouncing, locked out or not yet seen released, and otherwise waits for an edge. Ends when the
// run flag is cleared, on `tasten_stop_event` or when the GPIO layer is released; an idle wait
// sees the first two at its time-out, within `tasten_idle_wait_s`.
void tasten_thread();

}  // namespace damvex
