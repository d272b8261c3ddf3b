/*
 * Evaluates the program's arguments, carries out the maintenance commands and lets a start
 * continue. check_command_line_arguments offers the arguments to handle_restore_cli first; what
 * that does not take goes through DamvexArgumentParser, and the parsed result selects a reset, the
 * help, the portal registration or the status page. Those branches end the process with an exit
 * code, so code after them runs for a start alone. start_class judges the exact argument list
 * separately and is stricter than the parser, which is why its verdict is asked again before the
 * start continues.
 */
#include "app/command_line.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <ostream>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/version.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/process_end.hpp"
#include "foundation/process/process_table.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/data_reset.hpp"
#include "maintenance/restore_cli.hpp"
#include "network/network_status.hpp"
#include "network/portal_registration.hpp"
#include "network/wifi_administration.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

// The help's layout: the usage wrapped at this width, help texts from this column.
constexpr std::size_t help_width = 100;
constexpr std::size_t help_position = 28;

// Both views point at string literals, so an entry owns no text and the table can be constexpr.
struct OptionHelp {
  std::string_view invocation;
  std::string_view help;  // line breaks kept
};
// Used twice: as the `-clean` entry of the help table, and through clean_help() as the prompt when
// `-clean` comes without a value.
constexpr std::string_view clean_help_text =
    "Zurücksetzen des Geräts:\n"
    "  all  – Werkseinstellungen\n"
    "  data – Löschen aller Daten und Werte\n"
    "  wlan – Zurücksetzen der WLAN-Einstellungen";
// This table feeds the help text only; try_parse compares the words itself and the usage line has
// its own list, so a new option has to be entered in all three places.
constexpr std::array<OptionHelp, 6> option_help{{
    {"-?, -help", "Diese Hilfe anzeigen"},
    {"-clean [{all,data,wlan}]", clean_help_text},
    {"-register", "Gerät im Perlato Portal registrieren"},
    {"-status", "Geräteinformationen anzeigen"},
    {"-restore [... ...]",
     "Backup-Restore:\n"
     "  -restore -list\n"
     "  -restore -check <Dateiname.zip>\n"
     "  -restore -use <Dateiname.zip|restore-rollback:ID>"},
    {"-verbose", "Ausführliche Protokollierung im bootlog.log aktivieren"},
}};

// The usage line's words as the standard help form groups them: a bracketed run stays whole.
constexpr std::array<std::string_view, 10> usage_parts{
    "[-?]", "[-clean [{all,data,wlan}]", "|", "-register", "|", "-status", "|", "-restore", "[... ...]]", "[-verbose]"};

// run_reset treats a value other than "all" and "data" as the WLAN reset, so a further choice here
// needs its own branch there.
constexpr std::array<std::string_view, 3> clean_choices{"all", "data", "wlan"};

// Lines of words no longer than the width; the first line carries `prefix` in place of the
// indent.
std::vector<std::string> wrap_parts(const std::vector<std::string_view>& parts, const std::string& indent,
                                    std::optional<std::string_view> prefix) {
  std::vector<std::string> lines;
  std::string line;
  bool empty = true;
  // Starts one short because each part is counted with a space before it, which the first part of
  // a line does not have. With "usage: " (7) and a 13-character program name: 6 + 13 + 1 = 20, the
  // true width.
  std::size_t length = (prefix ? prefix->size() : indent.size()) - 1;
  for (std::string_view part : parts) {
    // A part wider than the line is still placed, alone on its line, because an empty line is not
    // wrapped. With a 13-character program name the width is 95 after "[... ...]]"; "[-verbose]"
    // would make it 106, so it moves to the next line.
    if (length + 1 + part.size() > help_width && !empty) {
      lines.push_back(indent + line);
      line.clear();
      empty = true;
      length = indent.size() - 1;
    }
    line += (empty ? "" : " ") + std::string(part);
    empty = false;
    length += part.size() + 1;
  }
  if (!empty) {
    lines.push_back(indent + line);
  }
  if (prefix && !lines.empty()) {
    // Only the prefix's width was counted; its text is put in front by format_usage. Cutting the
    // indent cannot overrun, since each stored line was built with it.
    lines.front() = lines.front().substr(indent.size());
  }
  return lines;
}

// Decides where the values of `-clean` and `-restore` stop. A lone "-" counts as a value, "-x" as
// the next option.
bool is_option_word(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

// Inside a catch block: "<kind>: <text>" of the error on `err`, and the end with 1.
[[noreturn]] void end_with_error(std::ostream& out, std::ostream& err) {
  // The error's text is fetched before anything is written, while the exception is still the
  // current one.
  const std::string text = current_exception_text_or("unknown");
  // Flushed first so that text already printed appears before the error line when both streams
  // share a terminal.
  out.flush();
  err << current_exception_type_name() << ": " << text << '\n';
  err.flush();
  end_process(1);
}

// Expects a plan with a refusal, which is set into the middle of the sentence; run_reset checks
// for one before both calls.
std::string wlan_not_reset_line(const WlanResetPlan& plan) {
  return "Die WLAN-Einstellungen wurden nicht zurückgesetzt: " + plan.refusal +
         "; die bestehenden WLAN-Verbindungen bleiben erhalten.";
}

// The texts come first: a reset may take a while, and the owner learns at once what happens.
// What the WLAN reset cannot do is known before: its texts then say that nothing was reset, and
// why, instead of a success that did not happen.
// An error of a reset (no WLAN device, a host-name file) ends the command like a restore error.
void run_reset(const std::string& value, std::ostream& out, std::ostream& err) {
  try {
    if (value == "all") {
      // The plan serves only the wording here, as reset_to_factory_default takes none.
      const WlanResetPlan wlan = plan_wlan_reset();
      out << "Alle Daten gelöscht, das Gerät wurde auf Auslieferungszustand zurückgesetzt.\n"
          << (wlan.refusal.empty() ? std::string("Für WLAN-Reconnect bitte Gerät neu starten.")
                                   : wlan_not_reset_line(wlan))
          << '\n';
      // Without the flush the message could stay in the buffer until the reset is over.
      out.flush();
      reset_to_factory_default();
    } else if (value == "data") {
      out << "Alle erzeugten Daten gelöscht.\n"
          << "Das Programm kann jetzt neu gestartet werden.\n";
      out.flush();
      reset_data();
    } else {
      // Only "wlan" is left here, since try_parse refuses values outside the three choices.
      const WlanResetPlan wlan = plan_wlan_reset();
      if (!wlan.refusal.empty()) {
        reset_nmcli_wifi(wlan);  // its boot-log line
        out << wlan_not_reset_line(wlan) << '\n';
        end_with(out, 1);
      }
      out << "Alle konfigurierten WLAN-Einstellungen wurden zurückgesetzt.\n"
          << "Das Gerät bitte neu starten.\n";
      out.flush();
      // Acts on the same plan whose refusal was checked above, so the printed promise and the
      // reset rest on one decision.
      reset_nmcli_wifi(wlan);
    }
  } catch (...) {
    // Has to come first: a process end that passes through as an exception, such as the end_with
    // above, would otherwise be reported as an error of the reset.
    rethrow_if_process_ended();
    end_with_error(out, err);
  }
}

// Takes the name the process was started with and keeps the last path component, so "/opt/x/prog"
// gives "prog"; an empty command line falls back to the fixed script name.
std::string program_name() {
  const std::vector<std::string> argv = proc_cmdline("self");
  return argv.empty() ? std::string("damvexkern.sh") : std::filesystem::path(argv.front()).filename().string();
}

// The values come from the device facts read earlier in the start-up. The portal line skips the
// formatter because it brings its own label and indent.
void print_status(std::ostream& out) {
  const auto line = [&](std::string_view label, const std::string& value) {
    out << formatiere_statuszeile(label, value) << '\n';
  };
  out << "\nStatusinformationen:\n\n";
  line("  Programmversion:", version);
  line("  Hardware:", raspberry_model.get());
  line("  Seriennummer:", sn_hex_formatiert.get());
  line("  MAC-Adresse:", mac_hex_formatiert.get());
  line("  Datum der ersten Inbetriebnahme:", datum_erstinbetriebnahme.get());
  line("  Betriebssystem (Kernel):", kernel_version.get());
  line("  Betriebssystem (Distribution):", distribution_version.get());
  line("  Betriebssystem (Architektur):", kernel_architektur.get());
  out << portal_line() << '\n';
}

// Leaves by ending the process on both paths: 1 when there is no local IPv4 address, 0 once the
// portal has been asked. Whether the portal accepted is told by the text, not by the exit code.
[[noreturn]] void register_with_portal(std::ostream& out) {
  out << "\nGerät im Portal zum Auffinden mit seiner tatsächlichen IP über QR-Code registrieren\n\n";
  const std::optional<std::string> ip = get_self_ip();
  if (!ip) {
    out << "Registrierung nicht möglich: keine aktive lokale IPv4-Adresse.\n";
    end_with(out, 1);
  }
  // Only this process sees it: a maintenance command saves no settings.
  change_settings([&](Settings& s) { s.self_ip = *ip; });
  const PortalRegistrationResult result = register_device(sn_hex_formatiert.get(), mac_hex_formatiert.get(), *ip);
  // A result without a status is shown as "-".
  const std::string status = result.status ? std::to_string(*result.status) : "-";
  if (result.ok) {
    out << "Webportal Perlato Registrierung mit IP '" << *ip << "' erfolgreich (Status " << status << ")\n";
    out << portal_line().substr(2) << '\n';
  } else {
    out << "Webportal Perlato Registrierung fehlgeschlagen (Status " << status << "): " << result.message << '\n';
  }
  end_with(out, 0);
}

}  // namespace

// The number of words counts as well as their text: `-restore -use x.zip` is a restore start, but
// with `-verbose` behind it the list has four words and is a maintenance command. The name after
// `-use` is not examined here.
StartClass start_class(const std::vector<std::string>& args) {
  if (args.empty() || (args.size() == 1 && args[0] == "-verbose")) {
    return StartClass::normal_start;
  }
  if (args.size() == 3 && args[0] == "-restore" && args[1] == "-use") {
    return StartClass::restore_start;
  }
  return StartClass::maintenance_command;
}

std::string portal_qr_url() {
  std::string base = installation_values().portal_url_damvexkern;
  // The test for an empty base comes first because back() on an empty string is undefined. A base
  // with a closing slash is kept, so the address has no double slash at the join.
  if (base.empty() || base.back() != '/') {
    base += '/';
  }
  return base + "createdeviceqr.php?sn=" + sn_hex_formatiert.get();
}

// The two leading spaces line up with the status page; register_with_portal cuts off exactly two
// characters, so both have to change together.
std::string portal_line() { return "  QR-Code Perlato:  " + portal_qr_url(); }

// Keeps a reference to the stream, which therefore has to outlive the parser. Only error() writes
// to it; the format functions return strings.
DamvexArgumentParser::DamvexArgumentParser(std::string prog, std::ostream& out) : prog_(std::move(prog)), out_(out) {}

std::string_view DamvexArgumentParser::clean_help() { return clean_help_text; }

// Reads the words from left to right without printing or ending anything. A conflict between
// commands or a wrong `-clean` value returns at once, while unknown words are collected and
// reported together after the loop; a conflict further right therefore wins over an unknown word
// further left.
DamvexArgumentParser::Outcome DamvexArgumentParser::try_parse(const std::vector<std::string>& args) const {
  ParsedArguments parsed;
  std::vector<std::string> unknown;
  std::vector<std::string> commands;  // the mutually exclusive ones, in the order given
  // Compares names, so repeating a command is no conflict: `-status -status` passes, while
  // `-status -register` yields the message that names -register first and -status second.
  const auto command = [&](const std::string& name) -> std::optional<std::string> {
    for (const std::string& other : commands) {
      if (other != name) {
        return "Parameter " + name + " ist nicht zusammen mit " + other + " zulässig";
      }
    }
    commands.push_back(name);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::optional<std::string> conflict;
    if (word == "-?" || word == "-help") {
      parsed.help = true;
    } else if (word == "-verbose") {
      parsed.verbose = true;
    } else if (word == "-register") {
      conflict = command(word);
      parsed.register_device = true;
    } else if (word == "-status") {
      conflict = command(word);
      parsed.status = true;
    } else if (word == "-clean") {
      conflict = command(word);
      parsed.clean = true;
      // The last `-clean` decides: after `-clean all -clean` no value is left.
      parsed.clean_value.reset();
      // The value is optional, so a following option is left for the next round: in `-clean
      // -verbose`, `-verbose` stays an option of its own.
      if (i + 1 < args.size() && !is_option_word(args[i + 1])) {
        const std::string& value = args[++i];
        bool known = false;
        for (std::string_view choice : clean_choices) {
          known = known || value == choice;
        }
        if (!known) {
          // Returned before the conflict is looked at, so `-status -clean foo` complains about the
          // value and not about the pair.
          return {std::nullopt, "Unbekannte -clean Option."};
        }
        parsed.clean_value = value;
      }
    } else if (word == "-restore") {
      conflict = command(word);
      parsed.restore = true;
      parsed.restore_words.clear();
      // Takes words up to the next option: `-restore a b -verbose` stores a and b. In `-restore
      // -list` nothing is stored and `-list` ends up among the unknown words, so that form depends
      // on handle_restore_cli taking it before the parser runs.
      while (i + 1 < args.size() && !is_option_word(args[i + 1])) {
        parsed.restore_words.push_back(args[++i]);
      }
    } else {
      unknown.push_back(word);
    }
    if (conflict) {
      return {std::nullopt, *conflict};
    }
  }
  if (!unknown.empty()) {
    return {std::nullopt, "nicht erkannte Parameter: " + joined(unknown)};
  }
  return {parsed, ""};
}

// error() does not return, so the dereference at the end is reached only with a value present.
ParsedArguments DamvexArgumentParser::parse_args(const std::vector<std::string>& args) const {
  Outcome outcome = try_parse(args);
  if (!outcome.arguments) {
    error(outcome.fault);
  }
  return *outcome.arguments;
}

std::string DamvexArgumentParser::format_usage() const {
  const std::string prefix = "usage: ";
  std::vector<std::string> lines;
  // The limit is 100 * 3 / 4 = 75 columns; less the 7 of "usage: ", a program name of up to 68
  // characters shares its line with the options.
  if (prefix.size() + prog_.size() <= help_width * 3 / 4) {
    std::vector<std::string_view> parts{prog_};
    parts.insert(parts.end(), usage_parts.begin(), usage_parts.end());
    // The indent puts continuation lines under the first option: 7 + 13 + 1 = 21 columns for a
    // 13-character program name.
    lines = wrap_parts(parts, std::string(prefix.size() + prog_.size() + 1, ' '), prefix);
  } else {
    // A long program name stands on a line of its own.
    lines = wrap_parts({usage_parts.begin(), usage_parts.end()}, std::string(prefix.size(), ' '), std::nullopt);
    lines.insert(lines.begin(), prog_);
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += (i > 0 ? "\n" : "") + lines[i];
  }
  return out + "\n";
}

std::string DamvexArgumentParser::format_help() const {
  std::string out = format_usage() + "\nGültige Parameter:\n";
  const std::string indent(help_position, ' ');
  for (const OptionHelp& option : option_help) {
    std::string head = "  " + std::string(option.invocation);
    // At least two spaces have to separate the option from its text. The `-clean` form just fits:
    // 2 + 24 + 2 = 28. An invocation of 25 characters would push its help text to the next line.
    if (head.size() + 2 <= help_position) {
      head = pad_right(head, help_position);
    } else {
      head += "\n" + indent;
    }
    out += head;
    std::size_t start = 0;
    bool first = true;
    // `<=` lets an empty help text pass once, so the line begun with the option still gets its
    // line break. The first line needs no indent because the head already fills the column.
    while (start <= option.help.size()) {
      const std::size_t end = option.help.find('\n', start);
      const std::string_view line = option.help.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      out += (first ? "" : indent) + std::string(line) + "\n";
      first = false;
      if (end == std::string_view::npos) {
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

// Prints to the parser's stream and ends with 2. Refusals of parse_args come here, and so does an
// accepted line that fits no start.
void DamvexArgumentParser::error(const std::string& fault) const {
  out_ << "\nungültiger Startparameter: " << fault << "\n\n" << format_help();
  end_with(out_, 2);
}

void check_command_line_arguments(bool pre_gpio, std::ostream& out, std::ostream& err) {
  try {
    // True means the restore code has dealt with the words and the start goes on, so the parser
    // must not see them. pre_gpio is passed on because this function runs twice in one start-up.
    if (handle_restore_cli(pre_gpio, out)) {
      return;
    }
  } catch (...) {
    rethrow_if_process_ended();
    end_with_error(out, err);
  }

  const std::vector<std::string> args = program_arguments();
  const DamvexArgumentParser parser(program_name(), out);
  const ParsedArguments parsed = parser.parse_args(args);

  // Checked ahead of the help, so `-clean -help` shows the possible values and ends with 2.
  if (parsed.clean && !parsed.clean_value) {
    std::string help(DamvexArgumentParser::clean_help());
    // Indents the lines after the first by two spaces. The search resumes at pos + 3, past the
    // line break and the two inserted spaces.
    for (std::size_t pos = help.find('\n'); pos != std::string::npos; pos = help.find('\n', pos + 3)) {
      help.insert(pos + 1, "  ");
    }
    out << "\ngültigen Parameter ergänzen\n" << help << '\n';
    end_with(out, 2);
  }
  if (parsed.clean) {
    run_reset(*parsed.clean_value, out, err);
    // Reached only when the reset went through; a refused or failed one has already ended the
    // process with 1.
    end_with(out, 0);
  }
  // Help is no command for the parser and conflicts with none, so this order decides: `-help
  // -status` shows the help alone.
  if (parsed.help) {
    out << parser.format_help();
    end_with(out, 0);
  }
  if (parsed.register_device) {
    // Does not return, so no end_with follows.
    register_with_portal(out);
  }
  if (parsed.status) {
    print_status(out);
    end_with(out, 0);
  }
  // An accepted line that is neither command nor start (`-verbose -verbose`, `-verbose -restore x`)
  // must not run a controller that skipped the privileges and the instance guard.
  if (start_class(args) == StartClass::maintenance_command) {
    parser.error("Parameterkombination ist kein Wartungsbefehl und kein Programmstart: " + joined(args));
  }
  if (parsed.verbose) {
    verboselog_schalten(true);
    change_settings([](Settings& s) { s.verbose_log_flag_override = true; });
    // The first of the two evaluations switches the verbose log on without a message, so the lines
    // are written once per start, by the second one.
    if (!pre_gpio) {
      attach_bootlog("Verbose-Log durch Startparameter -verbose erzwungen; die Config-Einstellung wird ueberstimmt");
      journalctl_log("verbose: ausführliches Log");
    }
  }
}

}  // namespace damvex
