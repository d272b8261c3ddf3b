/*
 * Checks settings against the catalogue, entry by entry, and reports the first one that breaks a
 * rule. `check_settings_round_trip` ties the checks together: it tests the current settings for
 * range, saves them, returns to the defaults, reads the file back and compares. It works on the
 * process-wide settings and the files in the fuzz root, so a target must have set up the root and
 * run its reader first.
 */
#include "fuzz/support/fuzz_settings.hpp"

#include <fmt/format.h>

#include "app/config_read.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "fuzz/support/fuzz_root.hpp"

namespace damvex::fuzzing {

std::string setting_out_of_range(const Settings& s) {
  for (const SettingEntry& e : config_catalogue) {
    const std::string text = wert_text(s, e.nummer);
    const auto out = [&] { return fmt::format("{:03d} {}: {}", e.nummer, e.name, text); };
    switch (e.read_as) {
      case ReadAs::whole:
        if (s.*e.ganzzahl < e.minimum || s.*e.ganzzahl > e.maximum) {
          return out();
        }
        break;
      case ReadAs::decimal:
        // Written as a negated "inside" test because NaN compares false with both bounds;
        // "outside" comparisons would let it pass.
        if (!(s.*e.dezimal >= e.minimum && s.*e.dezimal <= e.maximum)) {
          return out();
        }
        break;
      case ReadAs::yes_no:
        if (text != "ja" && text != "nein") {
          return out();
        }
        // The twin is a second field for the same choice and must agree with the text: true for
        // "ja", false for "nein".
        if (e.twin != nullptr && s.*e.twin != (text == "ja")) {
          return out() + " (twin)";
        }
        break;
      case ReadAs::text:
        // An entry without a sanitizer accepts any text.
        if (e.sanitizer != nullptr && e.sanitizer(s.*e.text) != s.*e.text) {
          return out() + " -> " + e.sanitizer(s.*e.text);
        }
        break;
    }
  }
  return {};
}

std::string settings_differ(const Settings& a, const Settings& b) {
  for (const SettingEntry& e : config_catalogue) {
    const std::string ta = wert_text(a, e.nummer);
    const std::string tb = wert_text(b, e.nummer);
    // A decimal keeps its default's own text ("4" for "4.0") until read: the value counts.
    const bool same = e.read_as == ReadAs::decimal ? a.*e.dezimal == b.*e.dezimal : ta == tb;
    if (!same) {
      return fmt::format("{:03d} {}: {} | {}", e.nummer, e.name, ta, tb);
    }
  }
  return {};
}

void check_settings_round_trip(std::string_view reader) {
  // A copy, since the settings are replaced below before the comparison.
  const Settings first = *settings();
  if (const std::string bad = setting_out_of_range(first); !bad.empty()) {
    fuzz_fail(std::string(reader) + ": setting out of range: " + bad);
  }
  no_exception_escapes(reader, [] { write_json_config("nomail"); });
  // Without the return to defaults, a value the save left out could survive in memory and hide the
  // loss.
  change_settings([](Settings& s) {
    s = Settings{};
    s.verbose_log_flag_override = true;
  });
  no_exception_escapes(reader, [] { read_json_config(); });
  if (const std::string diff = settings_differ(first, *settings()); !diff.empty()) {
    fuzz_fail(std::string(reader) + ": read, save and read again differ: " + diff);
  }
}

}  // namespace damvex::fuzzing
