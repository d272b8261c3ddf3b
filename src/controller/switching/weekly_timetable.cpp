/*
 * Reads the weekly plan from a JavaScript file and publishes it as half-hour slots for the week
 * and as minutes for one day. The text passes through a search for the `sheetData` assignment, a
 * small literal parser, a check of the 7 by 48 shape and a conversion of each value to 0 or 1.
 * Errors travel as exceptions up to the public functions that read the file. The start-up check
 * replaces a missing or unusable file with an all-off week, whereas a failed later read leaves the
 * file alone and publishes zeros.
 */
#include "controller/switching/weekly_timetable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

// `readfile_schaltzeit_js` replaces both with two separate calls, the week first, so reading one
// after the other gives no common snapshot.
Guarded<WeeklyTimetable> dayData;
Guarded<MinuteTable<int>> trelvix_schalttabelle_inminuten;

namespace {

// Guarantees that minute / `timetable_slot_minutes` is a valid slot for each minute of the day,
// which `expand_timetable_day` relies on when it indexes.
static_assert(timetable_slots * timetable_slot_minutes == minutes_per_day);

// The web server may write this file; deeper nesting than any plan needs is refused rather than
// followed down the stack.
constexpr int max_nesting_depth = 16;

// A fixed set of characters, so that parsing does not depend on the process locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One element of the array text. `shown` is how a bad value appears in the reason: a text as its
// content, a number or a list as written.
struct Literal {
  enum class Kind { number, text, list };
  Kind kind = Kind::number;
  double number = 0.0;
  bool number_in_range = true;
  std::string shown;
  std::vector<Literal> items;
};

// A hand parser for the literal syntax the editor writes: lists in square brackets (a comma may
// stand before the closing bracket), decimal numbers, texts in single or double quotes taken as
// written. Nothing else is accepted and nothing is evaluated.
class LiteralParser {
 public:
  // Keeps a view, so the text must outlive the parser. The resulting literals hold copies and do
  // not depend on it.
  explicit LiteralParser(std::string_view text) : text_(text) {}

  Literal parse_all() {
    Literal value = parse_value(0);
    skip_space();
    // Anything after the value is an error, so "[0] 1" is refused instead of being read as its
    // first part.
    if (pos_ != text_.size()) {
      fail("unerwartetes Zeichen nach dem Ende der Liste");
    }
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    // The position counts bytes from 1, starting at the opening bracket of the array and not at
    // the start of the file.
    throw Error("ungültige Syntax an Stelle " + std::to_string(pos_ + 1) + ": " + what);
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      ++pos_;
    }
  }

  // Returns a zero character at the end, so callers can compare with the character they expect
  // without a separate end test.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // The first character alone decides the kind of value, so bare words such as true or null are
  // refused. Only lists raise `depth`, because only they recurse.
  Literal parse_value(int depth) {
    skip_space();
    if (pos_ >= text_.size()) {
      fail("unerwartetes Ende");
    }
    const char c = text_[pos_];
    if (c == '[') {
      return parse_list(depth + 1);
    }
    if (c == '"' || c == '\'') {
      return parse_text(c);
    }
    if (c == '+' || c == '-' || is_digit(c)) {
      return parse_number();
    }
    fail(std::string("unerwartetes Zeichen '") + c + "'");
  }

  Literal parse_list(int depth) {
    // The outermost list has depth 1 and a day's row depth 2; a list at depth 17 fails.
    if (depth > max_nesting_depth) {
      fail("zu tief verschachtelt");
    }
    const std::size_t start = pos_;
    ++pos_;  // '['
    Literal list;
    list.kind = Literal::Kind::list;
    skip_space();
    if (peek() == ']') {
      ++pos_;
      list.shown = std::string(text_.substr(start, pos_ - start));
      return list;
    }
    for (;;) {
      list.items.push_back(parse_value(depth));
      skip_space();
      // A comma directly before the closing bracket ends the list, so "[0, 1,]" has two items.
      // "[,]" and "[0,,1]" fail, because `parse_value` then meets a comma.
      if (peek() == ',') {
        ++pos_;
        skip_space();
        if (peek() == ']') {
          ++pos_;
          break;
        }
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      // The end has to be ruled out before the message below indexes the text at `pos_`.
      if (pos_ >= text_.size()) {
        fail("unerwartetes Ende");
      }
      fail(std::string("',' oder ']' erwartet statt '") + text_[pos_] + "'");
    }
    list.shown = std::string(text_.substr(start, pos_ - start));
    return list;
  }

  Literal parse_text(char quote) {
    // The text ends at the next quote of the same kind. A backslash is an ordinary character and
    // escapes nothing, while the other kind of quote may stand inside.
    const std::size_t end = text_.find(quote, pos_ + 1);
    if (end == std::string_view::npos) {
      fail("Text ohne schließendes Anführungszeichen");
    }
    Literal t;
    t.kind = Literal::Kind::text;
    t.shown = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return t;
  }

  // An optional sign, digits, an optional fraction and an optional exponent.
  Literal parse_number() {
    const std::size_t start = pos_;
    if (peek() == '+' || peek() == '-') {
      ++pos_;
    }
    const std::size_t digits = pos_;
    while (is_digit(peek())) {
      ++pos_;
    }
    // A digit must come before any decimal point, so ".5" and a lone sign are refused, while "1."
    // is accepted.
    if (pos_ == digits) {
      fail("Ziffer erwartet");
    }
    if (peek() == '.') {
      ++pos_;
      while (is_digit(peek())) {
        ++pos_;
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') {
        ++pos_;
      }
      const std::size_t exp = pos_;
      while (is_digit(peek())) {
        ++pos_;
      }
      if (pos_ == exp) {
        fail("Ziffer im Exponenten erwartet");
      }
    }
    // Catches "1x", "1_0" and "1.2.3" here; otherwise the list would report them, misleadingly, as
    // a missing comma.
    if (is_digit(peek()) || std::isalpha(static_cast<unsigned char>(peek())) || peek() == '.' || peek() == '_') {
      fail("ungültige Zahl");
    }
    Literal n;
    n.kind = Literal::Kind::number;
    n.shown = std::string(text_.substr(start, pos_ - start));
    // from_chars takes no "+" and wants digits after a decimal point.
    std::string plain = n.shown[0] == '+' ? n.shown.substr(1) : n.shown;
    // "1." becomes "1.0" and "1.e2" becomes "1.0e2". `shown` keeps the spelling of the file for
    // the error message.
    if (const auto dot = plain.find('.');
        dot != std::string::npos && (dot + 1 == plain.size() || !is_digit(plain[dot + 1]))) {
      plain.insert(dot + 1, "0");
    }
    const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), n.number);
    // For a number such as 1e999 the conversion fails and `number` keeps its 0.0. Without this
    // flag `slot_value` would take it for a valid 0.
    n.number_in_range = ec == std::errc{} && end == plain.data() + plain.size();
    return n;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Where the array text begins: "var", white space, "sheetData", optional white space, "=",
// optional white space, "[".
std::size_t find_assignment(std::string_view content) {
  // Tries each "var" in turn and goes on one character later after a mismatch. "variable" fails
  // for lack of white space, and "sheetData2 =" because no equals sign follows the name.
  for (std::size_t at = content.find("var"); at != std::string_view::npos; at = content.find("var", at + 1)) {
    std::size_t p = at + 3;
    const std::size_t space = p;
    while (p < content.size() && is_space(content[p])) {
      ++p;
    }
    // `p` is at most the size of the content, so `substr` does not throw; near the end it returns
    // a shorter piece, which does not match.
    if (p == space || content.substr(p, 9) != "sheetData") {
      continue;
    }
    p += 9;
    while (p < content.size() && is_space(content[p])) {
      ++p;
    }
    if (p >= content.size() || content[p] != '=') {
      continue;
    }
    ++p;
    while (p < content.size() && is_space(content[p])) {
      ++p;
    }
    if (p < content.size() && content[p] == '[') {
      return p;
    }
  }
  return std::string_view::npos;
}

// Compares exactly: 1, 1.0, 1e0 and "1" mean on, while 0.5, "01" and lists are refused. It returns
// -1 instead of throwing, because the caller knows the day and slot for the message.
int slot_value(const Literal& v) {
  if (v.kind == Literal::Kind::number && v.number_in_range) {
    if (v.number == 0.0) {
      return 0;
    }
    if (v.number == 1.0) {
      return 1;
    }
  }
  if (v.kind == Literal::Kind::text) {
    if (v.shown == "0") {
      return 0;
    }
    if (v.shown == "1") {
      return 1;
    }
  }
  return -1;
}

// The whole file, or `Error` with the system's text for why it cannot be read (the caller names
// the path).
std::string read_whole_file(const std::string& path) {
  std::string error;
  std::optional<std::string> content = read_file_text(path, &error);
  if (!content) {
    throw Error(error);
  }
  return *std::move(content);
}

WeeklyTimetable read_timetable_file() { return parse_schaltzeit_js(read_whole_file(dateiname_schaltzeit_js())); }

// The text has to pass `parse_schaltzeit_js`, that is 7 rows of 48 values; otherwise the next
// start would reject the default and write it again.
std::string default_schaltzeit_js() {
  std::string row = "[";
  for (int slot = 0; slot < timetable_slots; ++slot) {
    row += slot == 0 ? "0" : ", 0";
  }
  row += "]";
  std::string text = "var sheetData = [\n\t";
  for (int day = 0; day < timetable_days; ++day) {
    text += day == 0 ? row : ",\n\t" + row;
  }
  text += "\n];\n";
  return text;
}

}  // namespace

WeeklyTimetable parse_schaltzeit_js(std::string_view content) {
  // Repairing leaves valid UTF-8 unchanged, so any difference means the file held invalid bytes.
  if (repair_utf8(content) != content) {
    throw Error("Datei ist kein gültiges UTF-8");
  }
  const std::size_t begin = find_assignment(content);
  // The last closing bracket bounds the array, which keeps the final semicolon away from the
  // parser. If the only such bracket stands before the assignment, `end` < `begin` catches it.
  const std::size_t end = content.rfind(']');
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    throw Error("sheetData konnte im JS-Inhalt nicht gefunden werden");
  }
  const Literal sheet = LiteralParser(content.substr(begin, end - begin + 1)).parse_all();
  if (sheet.kind != Literal::Kind::list) {
    throw Error("sheetData ist keine Liste");
  }
  if (sheet.items.size() != timetable_days) {
    throw Error("sheetData hat " + std::to_string(sheet.items.size()) + " Tage statt 7");
  }
  // All rows are checked for shape before any value is converted, so the second loop can index 48
  // slots without further tests.
  for (std::size_t day = 0; day < sheet.items.size(); ++day) {
    const Literal& row = sheet.items[day];
    if (row.kind != Literal::Kind::list) {
      throw Error("Tag " + std::to_string(day) + " ist keine Liste");
    }
    if (row.items.size() != timetable_slots) {
      throw Error("Tag " + std::to_string(day) + " hat " + std::to_string(row.items.size()) + " Einträge statt 48");
    }
  }
  WeeklyTimetable plan{};
  for (std::size_t day = 0; day < sheet.items.size(); ++day) {
    for (std::size_t slot = 0; slot < timetable_slots; ++slot) {
      const Literal& v = sheet.items[day].items[slot];
      const int value = slot_value(v);
      if (value < 0) {
        throw Error("Ungültiger Wert an Tag " + std::to_string(day) + ", Slot " + std::to_string(slot) + ": " + v.shown);
      }
      plan[day][slot] = value;
    }
  }
  return plan;
}

MinuteTable<int> expand_timetable_day(const std::array<int, timetable_slots>& day) {
  MinuteTable<int> minutes{};
  for (int minute = 0; minute < minutes_per_day; ++minute) {
    // Integer division picks the slot: minutes 600 to 629 all give slot 20, and 630 begins slot
    // 21.
    minutes[static_cast<std::size_t>(minute)] = day[static_cast<std::size_t>(minute / timetable_slot_minutes)];
  }
  return minutes;
}

void create_default_schaltzeiten() {
  const std::string path = dateiname_schaltzeit_js();
  write_textfile_atomic(path, default_schaltzeit_js());
  // Set after the write, because the replacement is a new file and the web server's user has to
  // stay able to change it.
  chown_file("www-data", path);
}

// Parses the file in full and discards the plan. Any failure counts as invalid, a file that cannot
// be read as much as a wrong value.
bool is_valid_new_format() {
  try {
    read_timetable_file();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void check_schaltzeiten() {
  // Preset for a usable file and changed when a default is written. It is logged after the try
  // block, so a failed creation is not reported as done.
  const char* line = "Schaltzeiten: Konfiguration eingelesen";
  try {
    if (!check_file_exists(dateiname_schaltzeit_js())) {
      create_default_schaltzeiten();
      line = "Schaltzeiten: Default-Datei neu angelegt";
    } else if (!is_valid_new_format()) {
      // The atomic replace takes the place of deleting the old file first.
      create_default_schaltzeiten();
      line = "Schaltzeiten: ungueltiges/altes Format erkannt, Datei neu angelegt";
    }
  } catch (const std::exception&) {
    // The start goes on: the minute loop then reads an all-off week.
    attach_exception();
    return;
  }
  journalctl_log(line);
  attach_bootlog(line);
}

bool readfile_schaltzeit_js(int wochentag) {
  const std::string path = dateiname_schaltzeit_js();
  try {
    const WeeklyTimetable plan = read_timetable_file();
    // Thrown inside the try block, so a weekday outside 0 to 6 ends like an unreadable file: zeros
    // and false.
    if (wochentag < 0 || wochentag >= timetable_days) {
      throw Error("Ungültiger Wochentag: " + std::to_string(wochentag));
    }
    const MinuteTable<int> today = expand_timetable_day(plan[static_cast<std::size_t>(wochentag)]);
    // Published after everything that can reject the file or the weekday has passed, so a rejected
    // file never leaves a partly read plan.
    dayData.set(plan);
    trelvix_schalttabelle_inminuten.set(today);
    return true;
  } catch (const std::exception& e) {
    // The previous plan is not kept: after a failed read both the week and the day are all off,
    // and false tells the caller that these zeros are not the file's content.
    dayData.set(WeeklyTimetable{});
    trelvix_schalttabelle_inminuten.set(MinuteTable<int>{});
    attach_verboselog("Fehler beim Einlesen von " + path + ": " + e.what() +
                      " | Setze dayData und trelvix_schalttabelle_inminuten auf 0");
    return false;
  }
}

}  // namespace damvex
