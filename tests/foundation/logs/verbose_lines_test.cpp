#include "foundation/logs/verbose_lines.hpp"

#include <gtest/gtest.h>

namespace damvex {
namespace {

using Lines = std::vector<std::string>;

TEST(VerboseLines, TagsOfOneLine) {
  struct Case {
    std::string caller, text, line;
  };
  const Case cases[] = {
      // the forms of the log viewer's examples
      {"[sendmail]", "[sendmail]: erzeuge Mail 7", "T: [sendmail] : erzeuge Mail 7"},
      {"[action_config_reload]", "[Action]: Konfiguration neu geladen",
       "T: [action_config_reload] [Action] : Konfiguration neu geladen"},
      {"[Main]", "alle Aktionen für Tagesminute 5 durchgeführt", "T: [Main] alle Aktionen fuer Tagesminute 5 durchgefuehrt"},
      // source tags: technical or lower case, placed before the caller without a blank
      {"[f]", "[system_watchdog_thread]: HEARTBEAT", "T: [system_watchdog_thread][f] : HEARTBEAT"},
      {"[f]", "[RadioLock] frei", "T: [RadioLock][f] frei"},
      {"[f]", "[x1] [2fa] y", "T: [x1][f] [2fa] y"},
      {"[f]", "[mail.queue][Action] x", "T: [mail.queue][f] [Action] x"},
      // context tags: capitalised words, blanks, capitals only, a leading digit
      {"[f]", "[Support Request] gesendet", "T: [f] [Support Request] gesendet"},
      {"[f]", "[Updatelog]: x", "T: [f] [Updatelog] : x"},
      {"[f]", "[WLAN_DOWN] weg", "T: [f] [WLAN_DOWN] weg"},
      {"[f]", "[Action][sendmail] x", "T: [f] [Action] [sendmail] x"},
      // a tag without its closing bracket is text; tags only; surrounding blanks
      {"[f]", "[offen ohne Ende", "T: [f] [offen ohne Ende"},
      {"[f]", "  [Action]   ", "T: [f] [Action]"},
      {"[f]", "   eingerückt \t ", "T: [f] eingerueckt"},
      // nothing to write: the caller and a blank
      {"[f]", "", "T: [f] "},
      {"[f]", " \n\t\n", "T: [f] "},
      // folding
      {"[f]", "a &lt;b&gt; <c> &auml;&Uuml;&szlig; Ä ö é €", "T: [f] a \u2039b\u203a \u2039c\u203a aeUess Ae oe é €"},
  };
  for (const auto& c : cases) {
    const VerboseLines lines = verbose_lines(c.text, c.caller, "T");
    EXPECT_EQ(lines.folded, Lines{c.line}) << c.text;
  }
}

TEST(VerboseLines, TheFirstLinesContextCarriesOver) {
  const VerboseLines lines = verbose_lines("[Action]: eins\nzwei\n\n  drei\n", "[f]", "T");
  EXPECT_EQ(lines.folded, (Lines{"T: [f] [Action] : eins", "T: [f] [Action] zwei", "T: [f] [Action] drei"}));

  // a line with a context of its own keeps it; a source tag is no context
  EXPECT_EQ(verbose_lines("[Action] a\n[Plug] b\n[sendmail] c", "[f]", "T").folded,
            (Lines{"T: [f] [Action] a", "T: [f] [Plug] b", "T: [sendmail][f] [Action] c"}));
  // without a context on the first line nothing carries over
  EXPECT_EQ(verbose_lines("a\n[Action] b\nc", "[f]", "T").folded,
            (Lines{"T: [f] a", "T: [f] [Action] b", "T: [f] c"}));
}

TEST(VerboseLines, PlainFormIsTaggedButNotFolded) {
  const VerboseLines lines = verbose_lines("[Action] Lüfter <an>", "[f]", "T");
  EXPECT_EQ(lines.plain, Lines{"T: [f] [Action] Lüfter <an>"});
  EXPECT_EQ(lines.folded, Lines{"T: [f] [Action] Luefter \u2039an\u203a"});
}

TEST(CallerName, BareNameFromCompilerSignatures) {
  struct Case {
    std::string signature, name;
  };
  const Case cases[] = {
      {"void damvex::sendmail(int)", "sendmail"},
      {"int main(int, char**)", "main"},
      {"std::vector<std::pair<int, int> > damvex::plug_list(const std::string&)", "plug_list"},
      {"void damvex::MailQueue::push(damvex::Mail) const", "push"},
      {"damvex::Relay::Relay()", "Relay"},
      {"damvex::Relay::~Relay()", "~Relay"},
      {"damvex::start_all_threads()::<lambda()>", "start_all_threads"},
      {"damvex::Worker::run()::<lambda(int)>::<lambda()>", "run"},
      {"void damvex::store(T) [with T = int]", "store"},
      {"damvex::store(T)::<lambda()> [with T = double]", "store"},
      {"void damvex::Box<T>::put(T) [with T = int]", "put"},
      {"void damvex::pick<3>()", "pick"},
      {"void damvex::{anonymous}::helper()", "helper"},
      {"bool damvex::Slot::operator<(const damvex::Slot&) const", "operator<"},
      {"void damvex::Task::operator()()", "operator()"},
      {"damvex::Task::operator bool() const", "operator bool"},
      {"auto damvex::Task::operator()()::<lambda()>", "operator()"},
      {"damvex::<lambda()>", "Main"},
      {"", "Main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caller_name(c.signature), c.name) << c.signature;
  }
}

}  // namespace
}  // namespace damvex
