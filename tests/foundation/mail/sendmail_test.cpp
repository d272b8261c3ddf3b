/*
 * Runs `sendmail` against a temporary web root, a fake clock and a fake HTTP client, then reads
 * the outcome from the queue files and verbose.log. A call passes the rate rule and takes a
 * running number, gets its graphs from the front end or from the cache, adds the status footer and
 * puts the message under a queue name. The counter, the time of the last mail and the graph cache
 * carry over from call to call, so the order of the steps within a test matters.
 */
#include "foundation/mail/sendmail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "foundation/device/version.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/program_update.hpp"
#include "platform/fake/fake_filesystem.hpp"
#include "support/mime_reader.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class SendmailTest : public RootTest {
 protected:
  SendmailTest() {
    change_settings([](Settings& s) {
      s.geraetename_html = "Keller";
      s.email_empfaenger = "owner@example.test";
      s.email_sender = "geraet@example.test";
      s.self_url_root = "http://keller.local/";
    });
  }
  std::vector<std::string> queue() {
    return root.queued_mails();
  }
  MimeMessage mail(const std::string& name) { return parse_mime(root.read("/var/www/html/" + name)); }
  std::string verbose() { return root.read("/var/www/html/verbose.log"); }
  // The front end renders a graph into its file when asked.
  void serve_graphs() {
    root.http().on("http://keller.local/damvex_grafik.php?image=", [this](const FakeHttpClient::Request& r) {
      // Cuts out the text between "image=" and the first "&": a request for
      // "?image=damvex&output=file" yields "damvex". The 6 is the length of "image=".
      const std::string image = r.url.substr(r.url.find("image=") + 6, r.url.find('&') - r.url.find("image=") - 6);
      // The running count goes into the content, so a test can tell a fresh graph from a cached
      // one: "PNG damvex 1" comes from the very first rendering.
      root.write("/var/www/html/" + image + ".png", "PNG " + image + " " + std::to_string(++renders));
      return HttpResponse{200, "<html>ok</html>"};
    });
  }
  std::vector<std::string> image_names(const MimeMessage& m) {
    std::vector<std::string> names;
    // Part 0 is the HTML body; the images start at 1.
    for (std::size_t i = 1; i < m.parts.size(); ++i) {
      names.push_back(m.parts[i].header("Content-Type"));
    }
    return names;
  }
  // The running numbers of the queued mails' footers, in ascending order.
  std::vector<std::string> status_numbers() {
    static const std::regex number("fortlaufende Statusnummer: (\\d{4})");
    std::vector<std::string> numbers;
    for (const std::string& name : queue()) {
      std::smatch m;
      const std::string body = mail(name).parts.at(0).content;
      // A mail without a number adds an entry naming its file instead of being skipped, so the
      // comparison fails and shows which mail it was.
      numbers.push_back(std::regex_search(body, m, number) ? m[1].str() : "none in " + name);
    }
    // The order of queue names need not be that of the numbers: a mail that renders for long takes
    // its number early and its name late.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
  // A fresh start's numbering and spacing over an empty queue.
  void start_afresh() {
    for (const std::string& f : queue()) {
      std::filesystem::remove(root.path("/var/www/html/" + f));
    }
    // The counter and the time of the last mail are shared by all callers of `sendmail`, so they
    // are changed together under the queue's lock.
    std::lock_guard lock(email_queue_lock);
    status_email_counter = 0;
    letzte_mail_gesendet_monotonic.reset();
  }
  int renders = 0;
};

TEST_F(SendmailTest, RateRuleSpacesNormalMailsBy900Seconds) {
  struct Step {
    double after_s;  // since the previous step
    const char* priority;
    bool unset_before = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t queued;
  };
  // In the fourth case the mails come at 0, 600, 1499 and 1500 s. The one at 1499 is dropped
  // because the high mail at 600 restarted the spacing, and the one at 1500 is exactly 900 s after
  // it, which makes three. In the last case the unset time lets the mail at 1 s through, and that
  // mail starts a new spacing which drops the one at 2 s.
  const std::vector<Case> cases = {
      {"899 s apart", {{0, "normal"}, {899, "normal"}}, 1},
      {"900 s apart", {{0, "normal"}, {900, "normal"}}, 2},
      {"high always passes", {{0, "normal"}, {1, "high"}, {1, "high"}}, 3},
      {"high restarts the spacing", {{0, "normal"}, {600, "high"}, {899, "normal"}, {1, "normal"}}, 3},
      {"unset time lets the next pass", {{0, "normal"}, {1, "normal", true}, {1, "normal"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : queue()) {
      std::filesystem::remove(root.path("/var/www/html/" + f));
    }
    // Without this, the last mail of the previous case would hold back the first normal one of
    // this case.
    unset_letzte_mail_gesendet();
    for (const Step& s : c.steps) {
      root.clock().advance(s.after_s);
      if (s.unset_before) {
        unset_letzte_mail_gesendet();
      }
      sendmail(s.priority, "Betreff", "<b>x</b>", false);
    }
    EXPECT_EQ(queue().size(), c.queued);
  }
}

// One mail is rendering its graphs when a second one comes: the number and the rate rule's pass
// are taken before the rendering, so the second can neither share the number nor slip through
// the spacing that the first has started.
TEST_F(SendmailTest, MailsQueuedAtOneMomentTakeTheirOwnNumberAndOnePass) {
  struct Case {
    const char* rendering;  // the priority of the mail whose graphs are being rendered
    const char* other;
    std::vector<std::string> numbers;
  };
  const std::vector<Case> cases = {
      {"high", "high", {"0001", "0002"}},
      {"normal", "normal", {"0001"}},
      {"normal", "high", {"0001", "0002"}},
  };
  // Lets the test stop a mail in the middle of its rendering. The HTTP handler signals `rendering`
  // at the first graph request and then blocks on `go_on` until the test releases it.
  struct Rendezvous {
    std::mutex mutex;
    std::promise<void> rendering;
    std::shared_future<void> go_on;
    bool told = false;
  };
  // The handler is registered once for all cases, while each case has its own `Rendezvous` on the
  // stack, so it reaches the current one through this pointer.
  Rendezvous* current = nullptr;  // set between the cases, when no mail is under way
  root.http().on("http://keller.local/damvex_grafik.php?image=", [&current](const FakeHttpClient::Request&) {
    Rendezvous& r = *current;
    {
      std::lock_guard lock(r.mutex);
      // A mail requests several graphs, but a promise may be set only once; a second `set_value`
      // would throw.
      if (!r.told) {
        r.told = true;
        r.rendering.set_value();
      }
    }
    // Waits without holding the mutex. Once released, the future stays ready, so the remaining
    // graph requests pass straight through.
    r.go_on.wait();
    return HttpResponse{200, "<html>ok</html>"};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rendering) + " rendering, " + c.other + " beside it");
    start_afresh();
    Rendezvous r;
    std::promise<void> release;
    r.go_on = release.get_future().share();
    current = &r;
    std::future<void> rendering = r.rendering.get_future();
    std::jthread first([&] { sendmail(c.rendering, "erste", "x", true); });
    // Has to be an EXPECT: an ASSERT would leave the function before `release` is set, and the
    // destructor of `first` would then join a thread that is still waiting for it.
    EXPECT_EQ(rendering.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::future<void> second =
        std::async(std::launch::async, [&] { sendmail(c.other, "zweite", "y", false); });
    // The first mail is still blocked here, so the second can finish only if `sendmail` holds no
    // lock during rendering that the second one needs.
    EXPECT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the second mail waited for the first one's graphs";
    release.set_value();
    second.get();
    first.join();
    // For two normal mails only "0001" is expected: the first took the pass before it began
    // rendering, so the second was dropped although nothing had been queued yet.
    EXPECT_EQ(status_numbers(), c.numbers);
  }
}

TEST_F(SendmailTest, ADroppedMailLeavesAGapInTheNumbers) {
  // The first mail and 2499 others are out for sending.
  const auto all_being_sent = [this](bool on) {
    const std::string first = root.path("/var/www/html/email.0001");
    if (on) {
      std::filesystem::rename(first, first + ".sending");
    }
    for (int n = 2; n <= max_email_queue; ++n) {
      const std::string path = "/var/www/html/" + queue_file_name(n) + ".sending";
      if (on) {
        root.write(path, "alt");
      } else {
        std::filesystem::remove(root.path(path));
      }
    }
    if (!on) {
      std::filesystem::rename(first + ".sending", first);
    }
  };
  struct Case {
    const char* name;
    std::function<void(bool)> dropping;
  };
  const std::vector<Case> cases = {
      {"no free queue name", all_being_sent},
      {"the write fails", [this](bool on) { root.fs().set_no_space(on); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    sendmail("high", "eins", "x", false);
    c.dropping(true);
    // This mail takes number 2 before it fails. The number is not given back, so the next mail
    // carries 0003.
    sendmail("high", "zwei", "x", false);
    c.dropping(false);
    sendmail("high", "drei", "x", false);
    EXPECT_EQ(status_numbers(), (std::vector<std::string>{"0001", "0003"}));
  }
}

// A full card loses every mail; the journal is told once per kind of failure, not once per mail.
TEST_F(SendmailTest, AFullCardIsToldOnceUntilAMailIsQueuedAgain) {
  const auto reports_while_queueing = [this](int mails) {
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < mails; ++i) {
      // The mails are a minute apart, so twenty of them span twenty minutes of the fake clock and
      // the single report does not come from their falling into one moment. Their high priority
      // keeps the rate rule from dropping them.
      root.clock().advance(60);
      sendmail("high", "Alarm", "x", false);
    }
    int reports = 0;
    for (const std::string& line : split_lines(::testing::internal::GetCapturedStdout())) {
      if (line.find("Programm-Exception") != std::string::npos) {
        EXPECT_THAT(line, HasSubstr("No space left on device"));
        ++reports;
      }
    }
    return reports;
  };
  EXPECT_EQ(reports_while_queueing(1), 0);
  root.fs().set_no_space(true);
  EXPECT_EQ(reports_while_queueing(20), 1);
  EXPECT_THAT(queue(), ElementsAre("email.0001"));

  root.fs().set_no_space(false);
  // A mail that gets queued ends the silence, so the next full card is reported once more.
  EXPECT_EQ(reports_while_queueing(1), 0);
  EXPECT_THAT(queue(), ElementsAre("email.0001", "email.0002"));

  root.fs().set_no_space(true);
  EXPECT_EQ(reports_while_queueing(3), 1);
  EXPECT_THAT(queue(), ElementsAre("email.0001", "email.0002"));
}

TEST_F(SendmailTest, QueuedMessageCarriesHeadersBodyFooterAndRunningNumber) {
  sendmail("high", "Feuchtealarm\r\nBcc: fremder@example.test", "<b>Alarm</b>\n", false);
  // Exactly the spacing the rate rule asks of a normal mail; with less, the second mail would be
  // dropped.
  root.clock().advance(900);
  sendmail("normal", "=?iso-8859-1?Q?Me=DFfehler?=", "<b>Zwei</b>\n", false);
  ASSERT_THAT(queue(), ElementsAre("email.0001", "email.0002"));

  const MimeMessage first = mail("email.0001");
  EXPECT_EQ(first.header("From"), "Keller <geraet@example.test>");
  EXPECT_EQ(first.header("To"), "owner@example.test");
  EXPECT_EQ(first.header("X-Priority"), "2");
  EXPECT_EQ(first.header("Subject"), "FeuchtealarmBcc: fremder@example.test");
  EXPECT_EQ(first.count("Bcc"), 0);
  ASSERT_EQ(first.parts.size(), 1u);
  EXPECT_THAT(first.parts[0].content, StartsWith("<b>Alarm</b>\n<br><br><b>letztes Bootlog-Ereignis"));
  EXPECT_THAT(first.parts[0].content, HasSubstr("fortlaufende Statusnummer: 0001"));

  const MimeMessage second = mail("email.0002");
  EXPECT_EQ(second.count("X-Priority"), 0);
  EXPECT_EQ(second.header("Subject"), "=?iso-8859-1?Q?Me=DFfehler?=");
  EXPECT_THAT(second.parts[0].content, HasSubstr("fortlaufende Statusnummer: 0002"));
  EXPECT_THAT(verbose(), HasSubstr("[sendmail] : erzeuge Mail {/var/www/html/email.0001}, Betreff "
                                   "{FeuchtealarmBcc: fremder@example.test}, Empfaenger {owner@example.test}"));
}

TEST_F(SendmailTest, StatusFooter) {
  publish_clock_values(ClockValues{.bootlog_zeit_localtime_text = "15.12.2026 10:05:09"});
  last_bootlog_entry.set("15.12.2026 10:00:00: WLAN <Gast&Co> verbunden");
  last_programmerrorlog_entry.set("");
  // The number is filled up to four digits, so 7 becomes 0007. The log entry is escaped before it
  // goes into the `pre` element, which keeps "<Gast&Co>" readable as text.
  EXPECT_EQ(mail_status_footer(7),
            "<br><br><b>letztes Bootlog-Ereignis: (<a "
            "href=\"http://keller.local/damvex_logviewer.php?file=bootlog.log\">Bootlog</a>)</b><br>\n"
            "<pre>15.12.2026 10:00:00: WLAN &lt;Gast&amp;Co&gt; verbunden</pre><br>\n"
            "<small>fortlaufende Statusnummer: 0007</small><br><small>" +
                version + ", 15.12.2026 10:05:09</small><br></html>\n");

  // A non-empty error entry adds a section of its own ahead of the bootlog one.
  last_programmerrorlog_entry.set("Programm-Exception ...; Message: a<b");
  programm_update_flag = true;
  // Four digits are a minimum width, not a limit: 12345 appears in full.
  const std::string footer = mail_status_footer(12345);
  EXPECT_THAT(footer,
              HasSubstr("<br><br><b>letzte Programm Exception: (<a "
                        "href=\"http://keller.local/damvex_logviewer.php?file=damvex_err.log\">ProgrammLogFile</"
                        "a>)</b><br>\n<pre>Programm-Exception ...; Message: a&lt;b</pre><br>\n<b>letztes "
                        "Bootlog"));
  EXPECT_THAT(footer, HasSubstr("Statusnummer: 12345"));
  EXPECT_THAT(footer,
              HasSubstr("<small>" + version +
                        " <a href=http://keller.local/damvex_action.php?action=system_reboot&direct=software_update>"
                        "<font color=\"#FF0000\"><b>(Neustart f&uuml;r Aktualisierung)</b></font></a>, "
                        "15.12.2026 10:05:09</small><br>"));
  // The flag is global and would otherwise add the restart link to footers built later.
  programm_update_flag = false;
}

TEST_F(SendmailTest, GraphsAreRenderedByTheFrontEndAndAttachedInTableOrder) {
  serve_graphs();
  sendmail("high", "a", "x", true);
  const std::vector<FakeHttpClient::Request> requests = root.http().requests();
  // Stops here if the count is wrong, because the following lines index into the vector.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].url, "http://keller.local/damvex_grafik.php?image=damvex&output=file&grafikanzahl=0");
  EXPECT_EQ(requests[1].url, "http://keller.local/damvex_grafik.php?image=temperatur&output=file&grafikanzahl=0");
  EXPECT_EQ(requests[2].url, "http://keller.local/damvex_grafik.php?image=wasserdampf&output=file&grafikanzahl=0");
  EXPECT_EQ(requests[3].url, "http://keller.local/damvex_grafik.php?image=leistung&output=file&grafikanzahl=0");
  EXPECT_EQ(requests[0].timeout_s, 10.0);
  const MimeMessage m = mail("email.0001");
  EXPECT_THAT(image_names(m), ElementsAre("image/png; name=\"damvex.png\"", "image/png; name=\"temperatur.png\"",
                                          "image/png; name=\"wasserdampf.png\"", "image/png; name=\"leistung.png\""));
  EXPECT_EQ(m.parts[1].content, "PNG damvex 1");
  EXPECT_THAT(verbose(), HasSubstr("erzeuge Grafiken fuer eMail"));

  // A marker file switches its graph off.
  root.write("/var/www/html/grafik_temperatur.deny", "");
  sendmail("high", "b", "x", true);
  // Four requests from the first mail and three from this one: the graph that is switched off is
  // not even requested.
  EXPECT_EQ(root.http().requests().size(), 7u);
  EXPECT_THAT(image_names(mail("email.0002")),
              ElementsAre("image/png; name=\"damvex.png\"", "image/png; name=\"wasserdampf.png\"",
                          "image/png; name=\"leistung.png\""));

  // With every marker set, the mail has only its HTML part, although the earlier mails have left
  // graphs in the cache.
  for (const GraphSource& g : email_graph_sources) {
    root.write("/var/www/html/" + std::string(g.marker), "");
  }
  sendmail("high", "c", "x", true);
  EXPECT_EQ(root.http().requests().size(), 7u);
  EXPECT_EQ(mail("email.0003").parts.size(), 1u);
}

// The web server's user puts a link or a hard link to a sealed file (mode 0600) where the front
// end renders a graph: no mail carries the file.
TEST_F(SendmailTest, AGraphPlantedAsALinkOrHardLinkToASealedFileIsNeverAttached) {
  const std::string sealed = root.path("/var/www/html/versiegelt.json");
  root.write("/var/www/html/versiegelt.json", "versiegelte Daten");
  ASSERT_EQ(::chmod(sealed.c_str(), 0600), 0);
  // The handler reads this by reference: the first mail meets a symbolic link, and the flag set at
  // the end of that turn makes the second meet a hard link.
  bool hard = false;
  root.http().on("http://keller.local/damvex_grafik.php?image=", [&](const FakeHttpClient::Request& r) {
    const std::string image = r.url.substr(r.url.find("image=") + 6, r.url.find('&') - r.url.find("image=") - 6);
    const std::string graph = root.path("/var/www/html/" + image + ".png");
    // Both ways of linking fail when the name exists, so the link planted by an earlier request
    // has to go first.
    std::filesystem::remove(graph);
    if (hard) {
      EXPECT_EQ(::link(sealed.c_str(), graph.c_str()), 0);
    } else {
      std::filesystem::create_symlink(sealed, graph);
    }
    return HttpResponse{200, "<html>ok</html>"};
  });
  for (const char* name : {"email.0001", "email.0002"}) {
    SCOPED_TRACE(name);
    sendmail("high", "a", "x", true);
    const MimeMessage m = mail(name);
    for (const auto& part : m.parts) {
      EXPECT_EQ(part.content.find("versiegelt"), std::string::npos);
    }
    hard = true;
  }
  EXPECT_THAT(verbose(), HasSubstr("Grafikerzeugung fehlgeschlagen"));
}

TEST_F(SendmailTest, BusyRenderLockOrFailedRenderingUsesTheCache) {
  // Nothing cached yet, and the lock taken by another mail.
  email_render_lock.lock();
  const double before = root.clock().monotonic();
  sendmail("high", "a", "x", true);
  // Waiting for the busy lock takes place on the fake clock, so the limit of 20 seconds can be
  // checked exactly and costs no real time.
  EXPECT_EQ(root.clock().monotonic() - before, 20.0);
  EXPECT_THAT(verbose(), HasSubstr("Grafikaufbereitung nicht verfuegbar und noch kein Grafikcache vorhanden; Mail "
                                   "wird ohne Grafiken eingereiht"));
  EXPECT_EQ(mail("email.0001").parts.size(), 1u);
  email_render_lock.unlock();

  serve_graphs();
  sendmail("high", "b", "x", true);  // fills the cache with renders 1 to 4
  ASSERT_EQ(mail("email.0002").parts.size(), 5u);

  email_render_lock.lock();
  // The log still speaks of four cached graphs, but the mail has four parts, the HTML and three
  // images: the marker is applied to the cached set when the images are attached.
  root.write("/var/www/html/grafik_energie.deny", "");  // checked again when attaching
  sendmail("high", "c", "x", true);
  email_render_lock.unlock();
  EXPECT_THAT(verbose(), HasSubstr("Grafikaufbereitung nicht verfuegbar; verwende 4 gecachte Grafik(en)"));
  const MimeMessage cached = mail("email.0003");
  ASSERT_EQ(cached.parts.size(), 4u);
  EXPECT_EQ(cached.parts[1].content, "PNG damvex 1");
  EXPECT_EQ(root.http().requests().size(), 4u);

  // Rendering off for this caller: no request, the cache.
  sendmail("high", "d", "x", false);
  EXPECT_EQ(root.http().requests().size(), 4u);
  EXPECT_EQ(mail("email.0004").parts.size(), 4u);

  // A failed request keeps the last good graphs.
  std::filesystem::remove(root.path("/var/www/html/grafik_energie.deny"));
  // Only this one graph fails; requests for the others are still answered and write new files.
  root.http().on("http://keller.local/damvex_grafik.php?image=wasserdampf",
                 [](const FakeHttpClient::Request&) -> HttpResponse {
                   throw HttpError("Operation timed out after 10000 milliseconds");
                 });
  sendmail("high", "e", "x", true);
  EXPECT_THAT(verbose(), HasSubstr("Grafikerzeugung fehlgeschlagen: damvex::HttpError: Operation timed out"));
  const MimeMessage fallback = mail("email.0005");
  ASSERT_EQ(fallback.parts.size(), 5u);
  // Still the content of the first rendering, although the front end has written a newer damvex
  // graph during this call. A rendering that fails partway does not replace cached graphs with its
  // own.
  EXPECT_EQ(fallback.parts[1].content, "PNG damvex 1");
}

TEST_F(SendmailTest, FullQueueReplacesTheOldestMailUnderItsNumber) {
  for (int n = 1; n <= max_email_queue; ++n) {
    root.write("/var/www/html/" + queue_file_name(n), "alt");
  }
  // All files were written just now, so a day's difference makes 0815 the oldest and thus the one
  // a full queue gives up.
  std::filesystem::last_write_time(root.path("/var/www/html/email.0815"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
  sendmail("high", "neu", "x", false);
  // The new mail takes over the name of the old one, so the number of queued mails stays at the
  // maximum.
  EXPECT_EQ(queue().size(), static_cast<std::size_t>(max_email_queue));
  EXPECT_EQ(mail("email.0815").header("Subject"), "neu");
  EXPECT_THAT(queue(), Not(::testing::Contains(::testing::EndsWith(".tmp"))));
}

}  // namespace
}  // namespace damvex::testing
