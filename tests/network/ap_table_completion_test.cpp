/*
 * Runs the completion of access point placeholder lines in /ap_arp.dns against a temporary root
 * with scripted processes and neighbours. The fixture's ping script decides which addresses
 * answer, and its HTTP handler picks a table by the Host header, so one local server plays several
 * neighbours. Test bodies write the own table, register neighbours, call check_ap_mac_table and
 * compare the file, the logs and the addresses asked. A mutex guards the state that the handler
 * and the ping script share with the test body. The last test uses a fake HTTP client instead, to
 * raise each kind of error.
 */
#include "network/ap_table_completion.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings/settings.hpp"
#include "network/wlan_stats.hpp"
#include "platform/linux/linux_http_client.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/local_http_server.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using testing::HttpExchange;
using testing::HttpReply;
using testing::LifecycleTest;
using testing::LocalHttpServer;

constexpr std::string_view table_path = "/var/www/html/ap_arp.dns";

// Counts matches without overlap by resuming the search behind each hit: "aa" occurs once in
// "aaa". An empty part would never move the search forward, so callers must pass some text.
int separate_occurrences_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}
const std::string full_line = "3ca62f112233*Fritz-Box*192.168.1.1*Router*Flur\n";
const std::string placeholder_a = "aabbccddeeff*WLAN-if*127.0.0.1*AP-00bbccddeeff*AP-Standort\n";
const std::string placeholder_b = "001122334455*WLAN-if*127.0.0.1*AP-001122334455*AP-Standort\n";
const std::string completed_a = "aabbccddeeff*Repeater*192.168.1.2*Keller-AP*Keller\n";
const std::string completed_b = "001122334455*Mesh*192.168.1.3*Dach-AP*Dachboden\n";

// The own device at 192.168.1.10 in 192.168.1.8/29 (hosts .9 to .14), whose neighbours are one
// local server told apart by the Host header and reached through the client's connect-to list.
class ApTableCompletion : public LifecycleTest {
 protected:
  // The members must exist in declaration order: the handler uses mutex_ and tables_, and
  // connect_to() needs the URL of a constructed server_ to build the client's list.
  ApTableCompletion()
      : server_([this](const HttpExchange& seen) {
          // The lock covers the copy into the reply as well, since neighbour() may replace an
          // entry between or during requests.
          std::lock_guard lock(mutex_);
          const auto it = tables_.find(seen.headers.count("host") != 0 ? seen.headers.at("host") : "");
          // A host without a registered table gets a 404, so an unexpected request still shows up
          // in server_.requests().
          return it == tables_.end() ? HttpReply{.status = 404, .body = "nicht hier"} : it->second;
        }),
        http_("", connect_to()) {
    ausfuehrung_hauptprogramm = true;
    own_address("192.168.1.10", 29);
    // Stands in for ping alone. Returning nullopt leaves other programs to their own scripts, such
    // as the ip reply from own_address or the iwconfig reply of a single test.
    root.runner().on_call([this](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
      if (call.program() != "ping") {
        return std::nullopt;
      }
      std::lock_guard lock(mutex_);
      const std::string address = testing::last_of(call.args());
      // Recorded before the answer is chosen, so silent addresses appear too, once for each
      // attempt.
      pinged_.push_back(address);
      if (replying_.count(address) == 0) {
        return FakeProcesses::Reply{.out = "1 packets transmitted, 0 received, 100% packet loss\n", .rc = 1};
      }
      return FakeProcesses::Reply{.out = "64 bytes from " + address + ": icmp_seq=1 ttl=64 time=1.2 ms\n"};
    });
    root.fake().use_http_client(&http_);
  }
  // Detaches the client before http_ is destroyed; otherwise the fake platform would still point
  // at a dead member while the base class is torn down.
  ~ApTableCompletion() override { root.fake().use_http_client(nullptr); }

  // Builds one entry per host of the /29, each sending port 80 of that address to the local
  // server's port. The Host header keeps the neighbour's address, which is what the handler looks
  // up. An address outside .9 to .14 has no entry here.
  std::vector<std::string> connect_to() const {
    const std::string port = server_.url().substr(server_.url().rfind(':') + 1);
    std::vector<std::string> list;
    for (int host = 9; host <= 14; ++host) {
      list.push_back("192.168.1." + std::to_string(host) + ":80:127.0.0.1:" + port);
    }
    return list;
  }
  // Sets the address in three places that must agree: the routing source, the self_ip setting and
  // the output of ip, which also carries the prefix that bounds the sweep. A test may call it
  // again to replace the constructor's /29.
  void own_address(const std::string& address, int prefix) {
    root.fake().routing.set_source_address(address);
    change_settings([&](Settings& s) { s.self_ip = address; });
    root.runner().on("ip", {.out = "3: wlan0    inet " + address + "/" + std::to_string(prefix) +
                                   " brd 192.168.255.255 scope global dynamic wlan0\\       valid_lft forever\n"});
  }
  // The neighbour at `address` answers ping and serves `reply` at /ap_arp.dns.
  void neighbour(const std::string& address, HttpReply reply) {
    // Takes the lock itself, and std::mutex is not recursive, so a caller must not hold mutex_
    // here.
    std::lock_guard lock(mutex_);
    replying_.insert(address);
    tables_[address] = std::move(reply);
  }
  static HttpReply table(std::string body) { return HttpReply{.body = std::move(body), .content_type = "text/plain"}; }
  // Gives the Host header of each request in order of arrival, which shows both which neighbours
  // were asked and where the sweep ended.
  std::vector<std::string> hosts_asked() const {
    std::vector<std::string> hosts;
    for (const HttpExchange& seen : server_.requests()) {
      hosts.push_back(seen.headers.at("host"));
    }
    return hosts;
  }
  std::vector<std::string> pinged() {
    std::lock_guard lock(mutex_);
    return pinged_;
  }
  std::string table_text() const { return root.read(table_path); }

  // The mutex, tables and ping state stand before server_ so that they outlive it: members are
  // destroyed in reverse order, and a request still being handled may touch them.
  std::mutex mutex_;
  std::map<std::string, HttpReply> tables_;
  std::set<std::string> replying_;
  std::vector<std::string> pinged_;
  LocalHttpServer server_;
  LinuxHttpClient http_;
};

// The remote line for the first MAC has capitals, colons, blanks around the separators and a sixth
// field, yet must be stored in the plain form of completed_a. The same neighbour also knows the
// second MAC, but that one has to wait for the next run.
TEST_F(ApTableCompletion, OnePlaceholderPerRunTheNextInTheNextRun) {
  root.write(table_path, full_line + placeholder_a + placeholder_b);
  neighbour("192.168.1.12", table("# Tabelle\n" + full_line + "AA:BB:CC:DD:EE:FF * Repeater * 192.168.1.2 * Keller-AP * Keller *x\n" +
                                  completed_b));
  // The sweep starts at .9 and ends at .12, the first neighbour with a matching line, so .13 and
  // .14 are not pinged and a single request is made.
  check_ap_mac_table();
  EXPECT_EQ(table_text(), full_line + completed_a + placeholder_b);
  EXPECT_NE(bootlog().find("fehlende ARP-Daten nach automatischer Erkennung ergaenzt"), std::string::npos);
  EXPECT_TRUE(logged("[check_nachbar_arp_table]: prüfe IP [192.168.1.12] URL [http://192.168.1.12/ap_arp.dns]"));
  EXPECT_TRUE(logged("[Remote-Table-ARP]: neuen WLAN Access Point von [http://192.168.1.12/ap_arp.dns] gelernt (IP [192.168.1.12])"));
  EXPECT_TRUE(logged("[Remote-Table-ARP]: MAC-Adresse        [AA:BB:CC:DD:EE:FF]"));
  EXPECT_TRUE(logged("[Remote-Table-ARP]: Standort des APs   [Keller]"));
  const std::vector<HttpExchange> seen = server_.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].path, "/ap_arp.dns");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "damvexkern/1.0");
  EXPECT_EQ(seen[0].headers.at("accept"), "text/plain, text/html;q=0.9, */*;q=0.1");
  // .9 to .12 pinged, the own .10 skipped; each silent one twice (the fast mode).
  EXPECT_EQ(pinged(), (std::vector<std::string>{"192.168.1.9", "192.168.1.9", "192.168.1.11", "192.168.1.11",
                                                "192.168.1.12"}));

  check_ap_mac_table();
  EXPECT_EQ(table_text(), full_line + completed_a + completed_b);
  check_ap_mac_table();  // nothing left to complete: no neighbour is asked
  EXPECT_EQ(server_.requests().size(), 2U);
}

// The neighbour at .11 lists the MAC but holds a mere placeholder for it. That match already ends
// the search, so .12 is not asked although it has the full data.
TEST_F(ApTableCompletion, ANeighboursOwnPlaceholderEndsTheSweepWithoutAChange) {
  const std::string before = full_line + placeholder_a;
  root.write(table_path, before);
  neighbour("192.168.1.11", table(placeholder_a));
  neighbour("192.168.1.12", table(completed_a));
  check_ap_mac_table();
  EXPECT_EQ(table_text(), before);
  EXPECT_EQ(hosts_asked(), (std::vector<std::string>{"192.168.1.11"}));
  EXPECT_EQ(bootlog().find("fehlende ARP-Daten"), std::string::npos);
}

TEST_F(ApTableCompletion, AnAnnouncedLengthOverTheCapSkipsTheNeighbourAChunkedBodyIsCut) {
  root.write(table_path, placeholder_a);
  // 200001 bytes with the line at the front: refused by its Content-Length alone.
  neighbour("192.168.1.11", table(completed_a + std::string(200001 - completed_a.size(), '#')));
  // 300000 bytes without a length, the line behind the first 200000.
  neighbour("192.168.1.12", HttpReply{.body = std::string(200000, '#') + "\n" + completed_a + std::string(99000, '#'),
                                      .content_type = "text/plain",
                                      .chunked = true,
                                      .chunk_bytes = 16384});
  // Neither neighbour yields the line, so the sweep goes on past both. At .12 the cut after 200000
  // bytes falls just before the newline that precedes the wanted line.
  check_ap_mac_table();
  EXPECT_EQ(table_text(), placeholder_a);
  EXPECT_TRUE(logged("[check_nachbar_arp_table]: Antwort zu groß (200001 bytes) von IP [192.168.1.11] -> skip"));
  EXPECT_EQ(hosts_asked(), (std::vector<std::string>{"192.168.1.11", "192.168.1.12"}));

  // The line within the first 200000 bytes of a longer chunked body is read.
  neighbour("192.168.1.12", HttpReply{.body = completed_a + std::string(300000 - completed_a.size(), '#'),
                                      .content_type = "text/plain",
                                      .chunked = true,
                                      .chunk_bytes = 16384});
  // The neighbour at .11 is still registered and comes first, so its refusal must not stop the
  // sweep. At .12 the wanted line, with its newline, now lies far ahead of the cut.
  check_ap_mac_table();
  EXPECT_EQ(table_text(), completed_a);
}

// Both lines from .9 match the MAC but are refused, one for the escape character in the AP name
// and one for an address that is no IP. Refusal does not end the sweep, so the usable line from
// .11 is found.
TEST_F(ApTableCompletion, ANeighboursLineWithAControlCharacterOrNoAddressIsRefused) {
  root.write(table_path, placeholder_a);
  neighbour("192.168.1.9", table("aabbccddeeff*Repeater*192.168.1.2*Keller\x1b[31mAP*Keller\n"
                                 "aabbccddeeff*Repeater*<script>*Keller-AP*Keller\n"));
  // At 70 characters the name is over the limit by six, while the ü in the location must pass
  // unchanged and not count as a control character.
  const std::string long_name(70, 'n');
  neighbour("192.168.1.11", table("aabbccddeeff*Repeater*192.168.1.2*" + long_name + "*Küche\n"));
  check_ap_mac_table();
  EXPECT_EQ(count_logged("[Remote-Table-ARP]: Zeile fuer MAC [aabbccddeeff] von [http://192.168.1.9/ap_arp.dns] "
                         "verworfen (ungueltige IP oder Steuerzeichen)"),
            2);
  // Texts are cut to 64 code points.
  EXPECT_EQ(table_text(), "aabbccddeeff*Repeater*192.168.1.2*" + long_name.substr(0, 64) + "*Küche\n");
}

TEST_F(ApTableCompletion, AFailingReplaceLeavesTheOldTableWhole) {
  const std::string before = full_line + placeholder_a;
  root.write(table_path, before);
  neighbour("192.168.1.11", table(completed_a));
  // Lets the rename onto the table fail with EIO, the step at which the new content would take the
  // old one's place. Afterwards the old text must stand, the temporary file must be gone and the
  // boot log must not report a completion.
  root.fake().fs.fail_rename_to(root.fake().fs.root() + std::string(table_path), EIO);
  check_ap_mac_table();
  EXPECT_EQ(table_text(), before);
  EXPECT_FALSE(std::filesystem::exists(root.fake().fs.root() + "/var/www/html/ap_arp.tmp"));
  EXPECT_EQ(bootlog().find("fehlende ARP-Daten"), std::string::npos);
}

TEST_F(ApTableCompletion, ARewriteChangesOnlyTheCompletedLine) {
  // Malformed lines, a line without its end, blanks and lines beyond the 500th stay as they were.
  std::string before = "kaputt\n\n  \r\n" + full_line + "a*b*c\n" + placeholder_a;
  // With full_line and placeholder_a already counted, 498 more make exactly 500 well-formed lines;
  // "kaputt", the blank lines and "a*b*c" do not count. The suffix 10 + i % 90 stays within 10 to
  // 99, which keeps each MAC at twelve digits.
  for (int i = 0; i < 498; ++i) {
    before += "0000000000" + std::to_string(10 + i % 90) + "*if*10.0.0." + std::to_string(i % 250) + "*n*s\n";
  }
  before += placeholder_b;  // the 501st well-formed line: never looked up
  before += "x*y*z*w*v*EXTRA";
  root.write(table_path, before);
  // The neighbour offers data for both placeholders, so the second one stays because of its
  // position in the table and not for want of an answer.
  neighbour("192.168.1.11", table(completed_a + completed_b));
  check_ap_mac_table();
  std::string expected = before;
  expected.replace(expected.find(placeholder_a), placeholder_a.size(), completed_a);
  EXPECT_EQ(table_text(), expected);
  check_ap_mac_table();  // the placeholder beyond the 500th stays
  EXPECT_EQ(table_text(), expected);
}

// Two threads write the same table: the link check appends a placeholder for a newly seen access
// point while the completion rewrites another line. A rewrite from content read before the request
// would lose the appended line.
TEST_F(ApTableCompletion, APlaceholderAppendedMeanwhileStaysInTheTable) {
  root.write(table_path, placeholder_a);
  root.runner().on("iwconfig", {.out = "wlan0  IEEE 802.11  ESSID:\"Zuhause\"\n"
                                       "       Mode:Managed  Access Point: 12:34:56:78:9A:BC\n"
                                       "       Link Quality=41/70  Signal level=-69 dBm\n"});
  std::jthread minute_pass;
  neighbour("192.168.1.11", table(completed_a));
  {
    // Holds back the neighbour's answer by 50 ms, to give the other thread time to append while
    // the completion waits. The block ends the lock before the sweep starts, since the ping script
    // and the handler need the same mutex.
    std::lock_guard lock(mutex_);
    tables_["192.168.1.11"].delay_s = 0.05;
  }
  // The minute pass looks at the link while the discovery thread completes the table.
  minute_pass = std::jthread([] {
    // Twenty passes with 5 ms between them last about 100 ms or more, longer than the delayed
    // answer. They all see the same access point, so the check below also shows that repeated
    // passes add its line just once.
    for (int i = 0; i < 20; ++i) {
      get_wlan_stats("wlan0");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  check_ap_mac_table();
  // Joined before the table is read, so that no append can fall between the reading and the
  // checks.
  minute_pass.join();
  const std::string text = table_text();
  EXPECT_NE(text.find(completed_a), std::string::npos) << text;
  EXPECT_EQ(separate_occurrences_of(text, "123456789abc*WLAN-if*127.0.0.1*AP-003456789abc*AP-Standort\n"), 1) << text;
}

TEST_F(ApTableCompletion, ALargerSubnetIsSweptInTheSlash24OfTheOwnAddress) {
  own_address("10.1.7.20", 16);
  root.write(table_path, placeholder_a);
  check_ap_mac_table();
  const std::vector<std::string> addresses = pinged();
  // Silent addresses are pinged twice, hence the set for counting and the plain list for the
  // order.
  const std::set<std::string> distinct(addresses.begin(), addresses.end());
  EXPECT_EQ(distinct.size(), 253U);  // 254 hosts without the own address
  EXPECT_EQ(addresses.front(), "10.1.7.1");
  EXPECT_EQ(addresses.back(), "10.1.7.254");
  EXPECT_EQ(distinct.count("10.1.7.20"), 0U);
  EXPECT_EQ(table_text(), placeholder_a);
}

// The bytes FF FE are not valid UTF-8. A neighbour with the full data is at hand, so the empty
// request list shows that the run ends before the sweep and not for lack of an answer.
TEST_F(ApTableCompletion, AnUnreadableOrInvalidTableEndsTheRunUnchanged) {
  neighbour("192.168.1.11", table(completed_a));
  const std::string invalid = placeholder_a + "\xFF\xFE\n";
  root.write(table_path, invalid);
  check_ap_mac_table();
  EXPECT_EQ(table_text(), invalid);
  EXPECT_TRUE(server_.requests().empty());
}

// A hard link planted at the table's name to a sealed file (a queued mail) into which the
// placeholder went: the table is not written back, so none of the mail reaches the web server.
TEST_F(ApTableCompletion, AHardLinkToASealedFileIsNeverWrittenBack) {
  neighbour("192.168.1.11", table(completed_a));
  const std::string mail = root.path("/var/www/html/email.0001");
  root.write("/var/www/html/email.0001", "Subject: geheim\n" + placeholder_a);
  ASSERT_EQ(::chmod(mail.c_str(), 0600), 0);
  // link() fails with EEXIST if the new name is taken, so a table that may already be there has to
  // go first.
  std::filesystem::remove(root.path(table_path));
  ASSERT_EQ(::link(mail.c_str(), root.path(table_path).c_str()), 0);
  check_ap_mac_table();
  struct stat st {};
  ASSERT_EQ(::stat(root.path(table_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // still the mail's inode, untouched
  EXPECT_EQ(table_text(), "Subject: geheim\n" + placeholder_a);
  EXPECT_TRUE(server_.requests().empty());
}

// The five failure lines, over the fake client's error kinds and an answered 404.
TEST(ApTableNeighbourFailures, EachFailureHasItsLine) {
  struct Case {
    const char* name;
    std::function<HttpResponse()> answer;
    const char* line;
  };
  // Resolve and connect errors share the prefix URL-Fehler, which is why six cases yield five
  // kinds of line.
  const Case cases[] = {
      {"404", [] { return HttpResponse{.status = 404, .reason = "Not Found"}; }, "HTTP-Fehler: 404 - Not Found"},
      {"resolve", []() -> HttpResponse { throw HttpError(HttpError::Kind::resolve, "Could not resolve host"); },
       "URL-Fehler: Could not resolve host"},
      {"connect", []() -> HttpResponse { throw HttpError(HttpError::Kind::connect, "Connection refused"); },
       "URL-Fehler: Connection refused"},
      {"certificate",
       []() -> HttpResponse { throw HttpError(HttpError::Kind::certificate, "SSL certificate problem"); },
       "SSL-Verify fehlgeschlagen: SSL certificate problem"},
      {"timeout", []() -> HttpResponse { throw HttpError(HttpError::Kind::timeout, "Operation timed out"); },
       "Timeout: Operation timed out"},
      {"other", []() -> HttpResponse { throw HttpError(HttpError::Kind::other, "Antwort groesser"); },
       "Unbekannter Fehler: Antwort groesser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    ausfuehrung_hauptprogramm = true;
    root.fake().routing.set_source_address("192.168.1.10");
    change_settings([](Settings& s) { s.self_ip = "192.168.1.10"; });
    // In this /30 the hosts are .9 and .10, and .10 is the own address, so exactly one neighbour
    // is left and each case makes its request there.
    root.runner().on("ip", {.out = "3: wlan0    inet 192.168.1.10/30 brd 192.168.1.11 scope global wlan0\n"});
    root.runner().on("ping", {.out = "64 bytes from 192.168.1.9: icmp_seq=1 ttl=64 time=1.2 ms\n"});
    root.fake().http.on("http://192.168.1.9/", [&](const FakeHttpClient::Request& request) {
      // Pins the limits handed to the client: redirects followed, five seconds each for connecting
      // and idling, and the cap of 200000 bytes.
      EXPECT_TRUE(request.follow_redirects);
      EXPECT_EQ(request.connect_timeout_s, 5.0);
      EXPECT_EQ(request.idle_timeout_s, 5.0);
      EXPECT_EQ(request.max_body_bytes, 200000U);
      return c.answer();
    });
    // After a failed request the search has nothing to offer, so the result falls back to the
    // placeholder line for the MAC that was asked for.
    EXPECT_EQ(check_nachbar_arp_table("aa:bb:cc:dd:ee:ff"), ap_placeholder_line("aa:bb:cc:dd:ee:ff"));
    const std::string log = root.read("/var/www/html/verbose.log");
    // Behind the source and caller tags, which the verbose log sets apart.
    EXPECT_NE(log.find("] IP [192.168.1.9] URL [http://192.168.1.9/ap_arp.dns] " + std::string(c.line)),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace damvex
