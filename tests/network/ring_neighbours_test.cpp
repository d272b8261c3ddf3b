/*
 * Checks how a device picks its lower and upper neighbour by address, how the monitor judges them
 * as time passes, and what the status line and the mails then say. A scripted world serves
 * identity documents over a substitute HTTP layer; a step sets the monitoring time and hands the
 * visible devices and the selection made from them to monitor_neighbors. The outcome is read back
 * from the logs, the queued mails, the recorded request times and the two neighbour names. Those
 * names and the settings live outside the world, so its constructor sets them again. A baseline
 * has to be committed before the steps of a scenario mean anything.
 */
#include "network/ring_neighbours.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/mail/sendmail.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "network/neighbour_discovery.hpp"
#include "platform/errors.hpp"
#include "support/mime_reader.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Lies between the peers: .10 and .15 are below it, .30 is above it, so no selection among all
// three has to wrap.
const std::string own_ip = "192.168.1.20";

// Without an identity path the record holds nullopt, which makes the monitor decide on a loss with
// no HTTP request.
PeerRecord peer(const char* id, const char* ip, const char* display, bool with_identity_path = true) {
  return PeerRecord{id, ip, display, "v4.2",
                    with_identity_path ? std::optional<std::string>("/quarnivo_identity.json") : std::nullopt};
}

const PeerRecord alpha = peer("qv-a", "192.168.1.10", "alpha");
const PeerRecord beta = peer("qv-b", "192.168.1.30", "beta");
// At .15 it is closer to .20 than alpha at .10, so once visible it displaces alpha as lower
// neighbour while beta stays the upper one.
const PeerRecord gamma = peer("qv-c", "192.168.1.15", "gamma");

// A missing side becomes "-", so that an empty selection compares like the others and a failure
// prints readable names.
std::vector<std::string> displays(const NeighborSelection& s) {
  return {s.lower ? s.lower->display : "-", s.upper ? s.upper->display : "-"};
}

// The lower neighbour is the highest address below the own one, the upper the lowest above it.
// Where a side is empty it wraps: own .5 has nothing below .10 and .30, so its lower is .30; own
// .40 has nothing above, so its upper is .10. Both therefore expect p30 and p10, for opposite
// reasons. With equal addresses .30 and own .20, both sides come from the same pair: the lower
// wraps to the last of them, the upper takes the first.
TEST(RingSelection, EachDeviceWatchesItsNextLowerAndNextHigherAddressTheEndsWrapping) {
  const PeerRecord p10 = peer("qv-10", "192.168.1.10", "p10");
  const PeerRecord p30 = peer("qv-30", "192.168.1.30", "p30");
  // Numeric order, not text order: .9 lies below .10.
  const PeerRecord p9 = peer("qv-9", "192.168.1.9", "p9");
  const PeerRecord first = peer("qv-x", "192.168.1.30", "first");
  const PeerRecord second = peer("qv-y", "192.168.1.30", "second");
  struct Case {
    const char* name;
    std::vector<PeerRecord> devices;
    const char* own;
    std::vector<std::string> expected;  // lower, upper
  } const cases[] = {
      {"between", {p30, p10}, "192.168.1.20", {"p10", "p30"}},
      {"below all", {p10, p30}, "192.168.1.5", {"p30", "p10"}},
      {"above all", {p10, p30}, "192.168.1.40", {"p30", "p10"}},
      {"numeric order", {p10, p9}, "192.168.1.20", {"p10", "p9"}},
      {"a single peer is both", {p10}, "192.168.1.20", {"p10", "p10"}},
      // Equal addresses keep their order: the last of them is below, the first above.
      {"equal addresses, own above them", {first, second}, "192.168.1.40", {"second", "first"}},
      {"equal addresses, own below them", {first, second}, "192.168.1.20", {"second", "first"}},
      {"no peers", {}, "192.168.1.20", {"-", "-"}},
      {"an address that is none takes no place", {peer("qv-z", "nachbar.local", "z")}, "192.168.1.20", {"-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displays(select_neighbors(c.devices, c.own)), c.expected);
  }
}

// What a scripted peer answers over HTTP.
enum class Answer { alive, stale, silent };

// A device at .20 whose peers alpha (.10), beta (.30) and gamma (.15) answer as scripted, its mail
// set up without graphs.
class RingWorld {
 public:
  RingWorld() {
    // The confirmation pauses end early on a cleared run flag, which a thread test before may leave.
    ausfuehrung_hauptprogramm = true;
    for (const GraphSource& graph : email_graph_sources) {
      root.write(std::string("/var/www/html/") + std::string(graph.marker), "");
    }
    // Device name and location end up in the mail rows. self_ip has to agree with own_ip, which
    // the steps use for the selection.
    change_settings([](Settings& s) {
      s.geraetename_html = "Keller";
      s.standort_html = "Haus";
      s.self_ip = own_ip;
    });
    // A fixed start makes the heartbeats reproducible, as they are computed from this clock.
    root.clock().set_wall(WallTime{std::chrono::seconds{1700000000}});
    for (const PeerRecord* p : {&alpha, &beta, &gamma}) {
      answers[p->ip] = Answer::alive;
      // The handler keeps its own copy of the record but reaches answers and probes through this,
      // so a world must stay where it was built.
      const PeerRecord record = *p;
      root.http().on("http://" + record.ip + "/quarnivo_identity.json", [this, record](const auto&) -> HttpResponse {
        // Turns the clock reading into monitoring time: the step's time plus what the clock has
        // moved since the step began. With a step at 1610 and pauses of 2 s between three
        // attempts, the entries are 1610, 1612 and 1614.
        probes[record.ip].push_back(step_t + (root.clock().monotonic() - step_monotonic));
        // Looked up at the moment of the request, so a test can change the answer between two
        // steps.
        const Answer answer = answers.at(record.ip);
        if (answer == Answer::silent) {
          // This text is part of the log line that the silent scenarios expect, so both have to
          // change together.
          throw HttpError(HttpError::Kind::connect, "Failed to connect to " + record.ip + " port 80");
        }
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(root.clock().wall().time_since_epoch());
        // The heartbeat is taken relative to the clock at the request, so its age is exactly 5 s
        // or 600 s whatever pauses came before. The logs name these ages as "Alter=5s" and "seit
        // 600s veraltet".
        const nlohmann::ordered_json document = {
            {"schema", 1},          {"product", "Quarnivo"},
            {"protocol", "1"},      {"device_id", record.device_id},
            {"hostname", record.display}, {"version", record.version},
            {"boot_id", "b"},       {"heartbeat", now.count() - (answer == Answer::stale ? 600 : 5)}};
        return HttpResponse{.status = 200, .body = document.dump()};
      });
    }
    kleinerer_nachbar_ip_hostname.set("127.0.0.1");
    groesserer_nachbar_ip_hostname.set("127.0.0.1");
    ring = start_neighbor_ring();
  }

  // The monitoring time is an argument and does not move the clock: going from 1010 to 1610 leaves
  // it where it was, and it advances just by the pauses taken inside the call. The clock reading
  // is saved before the call, because the HTTP handler needs it while monitor_neighbors runs.
  void step(double now, const std::vector<PeerRecord>& visible) {
    step_t = now;
    step_monotonic = root.clock().monotonic();
    monitor_neighbors(ring, visible, select_neighbors(visible, own_ip), now);
  }
  // The baseline as the discovery commits it after its window, with alpha below and beta above.
  void baseline(std::vector<PeerRecord> visible = {alpha, beta}) {
    // The commit comes first, so that the step at 1000 finds alpha and beta already as neighbours.
    // That step also asks alpha over HTTP, which starts the 60 s spacing of the later requests.
    commit_initial_baseline(ring, select_neighbors(visible, own_ip));
    step(1000, visible);
  }

  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }
  std::string bootlog() const { return root.read("/var/www/html/bootlog.log"); }
  // The headers are returned as they stand in the mail, still encoded, which is why the expected
  // subjects below are encoded words.
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    for (const std::string& name : root.queued_mails()) {
      out.push_back(testing::parse_mime(root.read("/var/www/html/" + name)).header("Subject"));
    }
    return out;
  }
  // Joins the content of all parts, so a search does not depend on which part holds the HTML. An
  // index past the queue throws and fails the test.
  std::string mail_html(std::size_t index) const {
    const testing::MimeMessage mail = testing::parse_mime(root.read("/var/www/html/" + root.queued_mails().at(index)));
    std::string html;
    for (const testing::MimePart& part : mail.parts) {
      html += part.content;
    }
    return html;
  }

  testing::TempRoot root;
  NeighborRing ring;
  std::map<std::string, Answer> answers;
  // The monitoring time of each request, per peer address.
  std::map<std::string, std::vector<double>> probes;
  // This pair belongs together: it is set at the start of a step and maps a clock reading to
  // monitoring time.
  double step_t = 0.0;
  double step_monotonic = 0.0;
};

// The world is a class of its own so that the scenario test can build a new one per scenario,
// which a fixture, built once per test, would not allow.
class RingMonitor : public ::testing::Test, public RingWorld {};

TEST_F(RingMonitor, TheBaselineCommitsBothDirectionsWithoutAMail) {
  commit_initial_baseline(ring, select_neighbors({}, own_ip));
  EXPECT_THAT(bootlog(), HasSubstr("initiales niedrigeres Geraet gefunden: 127.0.0.1"));
  EXPECT_THAT(bootlog(), HasSubstr("initiales hoeheres Geraet gefunden: 127.0.0.1"));
  EXPECT_FALSE(has_committed_neighbor(ring));

  commit_initial_baseline(ring, select_neighbors({alpha, beta}, own_ip));
  EXPECT_THAT(bootlog(), HasSubstr("initiales niedrigeres Geraet gefunden: alpha"));
  EXPECT_THAT(bootlog(), HasSubstr("initiales hoeheres Geraet gefunden: beta"));
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "alpha");
  EXPECT_EQ(groesserer_nachbar_ip_hostname.get(), "beta");
  EXPECT_TRUE(has_committed_neighbor(ring));
  EXPECT_THAT(verbose(), Not(HasSubstr("Nachbar aktualisiert")));
  EXPECT_TRUE(root.queued_mails().empty());
}

// In this Q encoding =E4 is the a-umlaut of ISO 8859-1 and an underscore is a space. The two
// subjects about the main program are plain ASCII and stay unencoded.
const char* const lost_subject = "=?iso-8859-1?Q?Kontakt_zu_Ger=E4t_verloren?=";
const char* const restored_subject = "=?iso-8859-1?Q?Kontakt_zu_Ger=E4t_wieder_hergestellt?=";
const char* const stuck_subject = "Quarnivo-Hauptprogramm reagiert nicht";
const char* const back_subject = "Quarnivo-Hauptprogramm wieder aktiv";

// One monitoring step: its time, the devices that mDNS shows, what alpha then answers.
struct Step {
  // Seconds on the scale of the baseline's 1000; just the differences between steps matter.
  double t;
  std::vector<PeerRecord> visible;
  Answer alpha_answers = Answer::alive;
};

// Subjects and probe times must match completely, so an extra mail or request fails the scenario.
// Log lines are looked for as parts of the text, so other lines may stand between them.
struct Scenario {
  const char* name;
  std::vector<Step> steps;  // after the baseline at t = 1000 with alpha and beta alive
  std::vector<std::string> subjects;
  std::vector<std::string> logged;  // verbose lines, in order
  std::vector<std::string> not_logged;
  std::string lower;  // the lower display at the end
  std::vector<double> alpha_probes;  // after the baseline's
  std::vector<std::string> booted = {};  // boot-log lines
};

// The grace runs from the first step that misses alpha, not from the last that saw it: missed at
// 1010, it ends at 1610. Seen again at 1609, after 599 s, alpha is tolerated without a mail. At
// 600 s the identity is asked for directly. A valid answer starts a new grace at 1610, which ends
// at 2210; silence is tried three times, 2 s apart, before the loss counts. Then beta, the one
// peer left, is both neighbours.
TEST(RingMonitorScenarios, OneNeighbourOverTime) {
  // A lost alpha must be visible for 20 s without a gap to return: seen at 1700, it is restored at
  // 1720. Gone at 1710 and back at 1711, it has just 19 s at 1730, so beta stays the lower
  // neighbour and no restoring mail goes out.
  const std::vector<PeerRecord> both = {alpha, beta};
  // A stale heartbeat on a visible alpha needs 300 s to be confirmed: noticed at 1060, reported at
  // 1360. The step at 1359 makes no request, being 59 s after the one at 1300. The outage is
  // counted from the first notice, not from the report, so an answer at 1420 gives 360 s. If alpha
  // was already missing for 600 s, a stale answer is reported at once and alpha stays the
  // neighbour.
  const std::vector<PeerRecord> only_beta = {beta};
  // The request spacing is measured from the last request made: after the baseline's at 1000, the
  // step at 1059 is too early and 1060 asks; 1100 is 40 s later and skipped, 1125 is 65 s later
  // and asks. When gamma takes over as lower neighbour, alpha's open program issue ends without a
  // mail, and alpha is not asked at 1700 although it would answer alive.
  const Scenario scenarios[] = {
      {"missed for 599 s, then seen",
       {{1010, only_beta}, {1609, both}},
       {},
       {"Nachbar voruebergehend nicht erreichbar, 10-Minuten-Toleranz gestartet: alpha",
        "kurzer Ausfall toleriert: alpha nach 599s wieder erreichbar"},
       {"Verlust"},
       "alpha",
       {1609}},
      {"missed for 600 s but alive over HTTP: a new grace",
       {{1010, only_beta}, {1610, only_beta}, {2209, only_beta}, {2210, only_beta, Answer::silent}},
       {lost_subject},
       {"Verlustmeldung unterdrueckt: alpha [192.168.1.10, qv-a, ]; Identity und Heartbeat gueltig (Alter=5s)",
        "direkter unterer Nachbar seit mindestens 600s nicht erreichbar; Verlust bestaetigt: alpha"},
       {},
       "beta",
       {1610, 2210, 2212, 2214}},
      {"missed for 600 s and silent: lost; back for 20 s: restored",
       {{1010, only_beta}, {1610, only_beta, Answer::silent}, {1700, both}, {1719, both}, {1720, both}},
       {lost_subject, restored_subject},
       {"direkte Identity-Bestaetigung fehlgeschlagen: alpha [192.168.1.10, qv-a, ]; Status=unreachable; "
        "damvex::HttpError: Failed to connect to 192.168.1.10 port 80",
        "direkter unterer Nachbar seit mindestens 600s nicht erreichbar; Verlust bestaetigt: alpha",
        "direkter unterer Nachbar aktualisiert: vorher=alpha, jetzt=beta",
        "zuvor verlorener unterer Nachbar wieder erreichbar und 20s bestaetigt: alpha [192.168.1.10, qv-a, v4.2]",
        "direkter unterer Nachbar aktualisiert: vorher=beta, jetzt=alpha"},
       {},
       "alpha",
       {1610, 1612, 1614},
       {"neues niedrigeres Geraet gefunden: beta", "neues niedrigeres Geraet gefunden: alpha"}},
      {"back for only 19 s, gone again and back: the 20 s start anew",
       {{1010, only_beta}, {1610, only_beta, Answer::silent}, {1700, both}, {1710, only_beta}, {1711, both},
        {1730, both}},
       {lost_subject},
       {},
       {"zuvor verlorener"},
       "beta",
       {1610, 1612, 1614}},
      {"a stale heartbeat confirmed after 300 s, then alive",
       {{1060, both, Answer::stale}, {1300, both, Answer::stale}, {1359, both, Answer::stale},
        {1360, both, Answer::stale}, {1420, both}},
       {stuck_subject, back_subject},
       {"veralteter Hauptprogramm-Heartbeat auf Nachbar erkannt; 5-Minuten-Bestaetigung gestartet: alpha "
        "[192.168.1.10, qv-a, v4.2]; Heartbeat seit 600s veraltet",
        "Hauptprogramm-Heartbeat seit mindestens 5 Minuten gestoert, Geraet bleibt als Nachbar erhalten: alpha "
        "[192.168.1.10, qv-a, v4.2]; Heartbeat seit 600s veraltet",
        "Hauptprogramm auf Nachbar wieder aktiv: alpha [192.168.1.10, qv-a, v4.2], Stoerungsdauer=360s"},
       {},
       "alpha",
       {1060, 1300, 1360, 1420},
       {"Quarnivo-Hauptprogramm auf Nachbar reagiert nicht: alpha (Heartbeat seit 600s veraltet)"}},
      {"missed for 600 s and answering stale: reported at once",
       {{1010, only_beta}, {1610, only_beta, Answer::stale}, {1620, only_beta, Answer::stale}},
       {stuck_subject},
       {"Nachbargeraet per HTTP erreichbar, Hauptprogramm-Heartbeat jedoch gestoert: alpha [192.168.1.10, qv-a, ]; "
        "Heartbeat seit 600s veraltet; Nachbar bleibt erhalten"},
       {"Verlust bestaetigt", "5-Minuten-Bestaetigung"},
       "alpha",
       {1610},
       {"Quarnivo-Hauptprogramm auf Nachbar reagiert nicht: alpha (Heartbeat seit 600s veraltet)"}},
      {"a neighbour that announces a new name (the later record of an id counts): the status page follows "
       "without a commit",
       {{1010, {alpha, peer("qv-a", "192.168.1.10", "alpha-neu"), beta}}},
       {},
       {},
       {"aktualisiert"},
       "alpha-neu",
       {}},
      {"probes of a visible neighbour at least 60 s apart",
       {{1010, both}, {1059, both}, {1060, both}, {1100, both}, {1125, both}},
       {},
       {},
       {},
       "alpha",
       {1060, 1125}},
      {"a new device between: committed silently, the program issue ends without a mail",
       {{1010, only_beta}, {1610, only_beta, Answer::stale}, {1620, {alpha, beta, gamma}, Answer::stale},
        {1700, {alpha, beta, gamma}}},
       {stuck_subject},
       {"direkter unterer Nachbar aktualisiert: vorher=alpha, jetzt=gamma"},
       {"wieder aktiv"},
       "gamma",
       {1610, 1620}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Grace periods, reported issues, logs and mails accumulate in a world, so a shared one would
    // carry the end of one scenario into the next.
    RingWorld fresh;
    fresh.baseline();
    // Marks where the baseline's output ends, so its lines can neither satisfy nor break an
    // expectation. The probes are cleared for the same reason; the mails need no such cut because
    // the baseline queues none.
    const std::size_t verbose_from = fresh.verbose().size();
    fresh.probes.clear();
    for (const Step& st : s.steps) {
      // Has to be set before the step, as the requests are made inside it.
      fresh.answers[alpha.ip] = st.alpha_answers;
      fresh.step(st.t, st.visible);
    }
    EXPECT_EQ(fresh.subjects(), s.subjects);
    const std::string log = fresh.verbose().substr(verbose_from);
    // The search for a line begins where the one before it was found, which is what checks the
    // order. A line that is not found leaves the position as it was, so the remaining lines are
    // still checked and reported.
    std::size_t at = 0;
    for (const std::string& line : s.logged) {
      const std::size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "not logged in order: " << line << "\n" << log;
      at = found == std::string::npos ? at : found;
    }
    for (const std::string& text : s.not_logged) {
      EXPECT_THAT(log, Not(HasSubstr(text)));
    }
    EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), s.lower);
    // The subscript yields an empty list if alpha was not asked, which then equals an expected {}.
    EXPECT_EQ(fresh.probes[alpha.ip], s.alpha_probes);
    for (const std::string& line : s.booted) {
      EXPECT_THAT(fresh.bootlog(), HasSubstr(line));
    }
  }
}

// Alpha is scripted as alive, and an answer would have put the loss off by a new grace. That the
// loss is reported at 1610 thus also shows that nobody asked.
TEST_F(RingMonitor, ALostNeighbourWithNoneLeftNamesNoDeviceAndAPeerWithoutIdentityPathIsNeverAsked) {
  const PeerRecord bare = peer("qv-a", "192.168.1.10", "alpha", false);
  baseline({bare});
  step(1010, {});
  // 599 s after the first miss at 1010, the last whole second of the grace.
  step(1609, {});
  EXPECT_TRUE(root.queued_mails().empty());
  step(1610, {});
  EXPECT_TRUE(probes[bare.ip].empty());
  // A single peer is both neighbours: each direction reports its loss.
  ASSERT_EQ(subjects(), (std::vector<std::string>{lost_subject, lost_subject}));
  EXPECT_THAT(mail_html(0), HasSubstr("<B>Kontakt zum unteren Nachbarn verloren</B><br><br>\n"
                                      "<table border=\"0\" cellspacing=\"1\" cellpadding=\"1\">\n"
                                      "<tr><td>fehlendes Ger&auml;t:</td><td align=\"right\"><a "
                                      "href=\"http://alpha/\">http://alpha</a></td></tr>\n"
                                      "<tr><td>neues Ger&auml;t:</td><td align=\"right\"><a "
                                      "href=\"http://127.0.0.1/\">http://127.0.0.1</a></td></tr>\n"));
  EXPECT_THAT(mail_html(1), HasSubstr("<B>Kontakt zum h&ouml;heren Nachbarn verloren</B>"));
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "127.0.0.1");
  EXPECT_EQ(groesserer_nachbar_ip_hostname.get(), "127.0.0.1");
  EXPECT_THAT(verbose(), Not(HasSubstr("Identity-Bestaetigung")));
}

// The cases set several fields at once to fix which state wins: a reported loss goes before a
// reported program issue, that before a heartbeat under confirmation, and that before the mDNS
// grace.
TEST_F(RingMonitor, TheStatusLineNamesTheStateOfEachDirection) {
  baseline();
  struct Case {
    const char* word;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*set)(NeighborMonitorState&);
  } const cases[] = {
      {"online", [](NeighborMonitorState&) {}},
      {"mDNS-Toleranzzeit aktiv", [](NeighborMonitorState& s) { s.offline_since = 1.0; }},
      {"Heartbeat-Pruefung aktiv",
       [](NeighborMonitorState& s) {
         s.offline_since = 1.0;
         s.program_issue_candidate_since = 1.0;
       }},
      {"Geraet erreichbar, Hauptprogramm gestoert",
       [](NeighborMonitorState& s) {
         s.program_issue_candidate_since = 1.0;
         s.program_issue_reported = true;
       }},
      {"vermisst, Verlust gemeldet",
       [](NeighborMonitorState& s) {
         s.program_issue_reported = true;
         s.loss_reported = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Starts from a clean state, or the fields of the previous case would still count. The lower
    // direction is left alone and has to stay online throughout.
    ring.state_of(NeighborDirection::upper) = NeighborMonitorState{};
    c.set(ring.state_of(NeighborDirection::upper));
    log_neighbor_status(ring, "30-Minuten-Status");
    // The log keeps the lines of the earlier cases, so the match includes the brackets and the
    // line end around a word that no other case uses.
    EXPECT_THAT(verbose(), HasSubstr(": Direkte Nachbarn (30-Minuten-Status): unten=alpha [online]; oben=beta [" +
                                     std::string(c.word) + "]\n"));
  }
}

// Leaving out the heartbeat gives a document without that key, which differs from a result with no
// document at all; the time test covers both.
IdentityCheckResult checked(std::optional<nlohmann::ordered_json> heartbeat, std::string detail = "d") {
  IdentityCheckResult result{"program_stale", std::move(detail), nlohmann::ordered_json::object(), std::nullopt};
  if (heartbeat) {
    (*result.data)["heartbeat"] = *heartbeat;
  }
  return result;
}

// Numbers, fractions and texts of digits are all accepted and cut to whole seconds. What cannot
// become a date gives the same fixed text instead of an exception, so a peer's odd document cannot
// keep a mail from being built.
TEST_F(RingMonitor, TheLastHeartbeatShowsInLocalTimeOrAsMissing) {
  // 1700000000 is 14.11.2023 22:13:20 UTC, 23:13:20 in Berlin.
  struct Case {
    const char* name;
    IdentityCheckResult result;
    const char* text;
  } const cases[] = {
      {"a whole number", checked(1700000000), "14.11.2023 23:13:20"},
      {"a fraction is cut off", checked(1700000000.9), "14.11.2023 23:13:20"},
      {"a text of digits", checked("1700000000"), "14.11.2023 23:13:20"},
      {"missing", checked(std::nullopt), "fehlt oder ungueltig"},
      {"a text that is no number", checked("gestern"), "fehlt oder ungueltig"},
      {"beyond any date", checked(9007199254740991LL), "fehlt oder ungueltig"},
      {"no document", IdentityCheckResult{"unreachable", "x", std::nullopt, std::nullopt}, "fehlt oder ungueltig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(neighbor_heartbeat_text(c.result), c.text);
  }
}

TEST_F(RingMonitor, TheMailBodiesHoldTheirRowsInOrderWithPeerTextsEscaped) {
  // The ampersand shows that the device name is escaped too: the rows below expect "Keller &amp;
  // Co".
  change_settings([](Settings& s) {
    s.geraetename_html = "Keller & Co";
    s.self_html = "http://keller.local/damvexkern.php";
    s.self_url_root = "http://keller.local/";
  });
  const std::string head = "<!DOCTYPE html>\n<html lang=\"de\" xmlns=\"http://www.w3.org/1999/xhtml\" "
                           "prefix=\"og: http://ogp.me/ns#\">\n";
  const std::string table = "<table border=\"0\" cellspacing=\"1\" cellpadding=\"1\">\n";
  const std::string tail = "<tr><td colspan=\"2\">&nbsp;</td></tr>\n";
  // The DNS link points to self_html but shows self_url_root, so the two settings need different
  // values here to be told apart.
  const std::string footer = "</table>\n<br><br>\nIP:&nbsp;&nbsp;<a href=\"http://192.168.1.20/\">"
                             "http://192.168.1.20/</a><br>\nDNS:&nbsp;<a href=\"http://keller.local/damvexkern.php\">"
                             "http://keller.local/</a><br>\n";
  const std::string device_rows = "<tr><td>Ger&auml;t:</td><td align=\"right\">Keller &amp; Co</td></tr>\n"
                                  "<tr><td>Standort:</td><td align=\"right\">Haus</td></tr>\n";
  // A peer's name appears in the link target and in the link text, and has to be escaped in both.
  const std::string bad_link = "<a href=\"http://&lt;b&gt;x/\">http://&lt;b&gt;x</a>";

  // A restored mail names just the new device; the previous name "alt" is passed but must not
  // appear.
  EXPECT_EQ(neighbor_change_mail_body(NeighborDirection::upper, "restored", "alt", "<b>x"),
            head + "<B>Kontakt zum h&ouml;heren Nachbarn wieder hergestellt</B><br><br>\n" + table +
                "<tr><td>Ger&auml;t wieder aktiv:</td><td align=\"right\">" + bad_link + "</td></tr>\n" + tail +
                device_rows + footer);
  // A kind other than "restored" is worded as a loss, with a row for the missing device and one
  // for its successor.
  EXPECT_EQ(neighbor_change_mail_body(NeighborDirection::lower, "anything", "<b>x", "beta"),
            head + "<B>Kontakt zum unteren Nachbarn verloren</B><br><br>\n" + table +
                "<tr><td>fehlendes Ger&auml;t:</td><td align=\"right\">" + bad_link + "</td></tr>\n" +
                "<tr><td>neues Ger&auml;t:</td><td align=\"right\"><a href=\"http://beta/\">http://beta</a></td></tr>\n" +
                tail + device_rows + footer);

  // The id and the detail below bring in angle brackets, both kinds of quotes and an ampersand;
  // the apostrophe is expected as &#x27;.
  const PeerRecord device{"qv-<i>'", "192.168.1.10", "<b>x", "v4.2", "/quarnivo_identity.json"};
  const IdentityCheckResult result = checked(1700000000, "Heartbeat <\"alt\"> & 'fern'");
  const std::string rows =
      "<tr><td>Nachbarger&auml;t:</td><td align=\"right\">" + bad_link + "</td></tr>\n" +
      "<tr><td>IP:</td><td align=\"right\"><a href=\"http://192.168.1.10/\">http://192.168.1.10</a></td></tr>\n" +
      "<tr><td>Device-ID:</td><td align=\"right\">qv-&lt;i&gt;&#x27;</td></tr>\n" +
      "<tr><td>Nachbarposition:</td><td align=\"right\">unterer Nachbar</td></tr>\n" +
      "<tr><td>Ger&auml;t per HTTP:</td><td align=\"right\">erreichbar</td></tr>\n" +
      "<tr><td>letzter Heartbeat:</td><td align=\"right\">14.11.2023 23:13:20</td></tr>\n" +
      "<tr><td>Status:</td><td align=\"right\">Heartbeat &lt;&quot;alt&quot;&gt; &amp; &#x27;fern&#x27;</td></tr>\n";
  const std::string reporter = "<tr><td>Meldendes Ger&auml;t:</td><td align=\"right\">Keller &amp; Co</td></tr>\n"
                               "<tr><td>Standort:</td><td align=\"right\">Haus</td></tr>\n";
  // The duration of 99 has no row here, because an outage that is still going on has no length
  // yet.
  EXPECT_EQ(neighbor_program_mail_body(NeighborDirection::lower, "lost", device, result, 99),
            head + "<B>Quarnivo-Hauptprogramm auf Nachbarger&auml;t reagiert nicht</B><br><br>\n" + table + rows +
                tail + reporter + footer);
  // A negative duration, here -3, is shown as 0 Sekunden.
  EXPECT_EQ(neighbor_program_mail_body(NeighborDirection::lower, "restored", device, result, -3),
            head + "<B>Quarnivo-Hauptprogramm auf Nachbarger&auml;t wieder aktiv</B><br><br>\n" + table + rows +
                "<tr><td>St&ouml;rungsdauer:</td><td align=\"right\">0 Sekunden</td></tr>\n" + tail + reporter +
                footer);

  // Queued as they are built.
  _send_neighbor_program_mail(NeighborDirection::upper, "restored", device, result, 360);
  _send_neighbor_change_mail(NeighborDirection::lower, "lost", "<b>x", "beta");
  ASSERT_EQ(subjects(), (std::vector<std::string>{back_subject, lost_subject}));
  EXPECT_THAT(mail_html(0), HasSubstr("<tr><td>Nachbarposition:</td><td align=\"right\">h&ouml;herer Nachbar</td>"
                                      "</tr>\n"));
  EXPECT_THAT(mail_html(0), HasSubstr("<tr><td>St&ouml;rungsdauer:</td><td align=\"right\">360 Sekunden</td></tr>\n"));
  // The queued mail must contain exactly what the body function returns, which ties the sending
  // path to the texts checked above.
  EXPECT_THAT(mail_html(1), HasSubstr(neighbor_change_mail_body(NeighborDirection::lower, "lost", "<b>x", "beta")));
}

}  // namespace
}  // namespace damvex
