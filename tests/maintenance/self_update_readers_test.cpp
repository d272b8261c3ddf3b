// The readers of what the download server sends: sidecars, payload headers, the instruction file,
// Last-Modified; and the names the self-update derives.
#include <date/date.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/files/digests.hpp"
#include "maintenance/self_update.hpp"

namespace damvex {
namespace {

std::string digest_of(std::string_view bytes) { return sha256_hex(bytes); }

// Only UpdateValidationError is turned into text; an exception of another type escapes and fails
// the test. An empty result stands for "nothing was thrown", which is why the tables below write a
// passing row as an empty error.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const UpdateValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(Sha256Sidecar, ReadsTheSha256sumFormAndNamesTheMismatch) {
  const std::string digest = digest_of("payload");
  // The first row feeds the digest in capitals and expects it back in the spelling sha256_hex
  // produces, so the reader has to normalise the case of the hex digits.
  std::string upper = digest;
  for (char& c : upper) {
    // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string content;
    std::string expected_name;
    std::string result;  // the digest, or the error text
  };
  // Both sides may carry a path: the expected name can be a whole URL and the sidecar can name
  // sub/dir/..., and the last segment is what has to match. substr(1) leaves 63 digits, while 63
  // times 'a' plus 'g' has the right length of 64 but a character that is no hex digit. Two lines
  // are refused although the first one fits. The last row would also fail on its name, so its text
  // shows that the ASCII check comes first.
  const std::vector<Case> cases = {
      {upper + "  *damvexkern.12.7.sh\n", "damvexkern.12.7.sh", digest},
      {digest + " damvex_action.php_", "https://h/download/damvex_action.php_", digest},
      {digest + "  sub/dir/update_anweisungen.csv\r\n", "update_anweisungen.csv", digest},
      {digest + "  a.sh\n" + digest + "  b.sh\n", "a.sh", "SHA-256-Datei hat kein gueltiges sha256sum-Format"},
      {digest + "  a.sh extra", "a.sh", "SHA-256-Datei hat kein gueltiges sha256sum-Format"},
      {digest.substr(1) + "  a.sh", "a.sh", "SHA-256-Datei hat kein gueltiges sha256sum-Format"},
      {std::string(63, 'a') + "g  a.sh", "a.sh", "SHA-256-Datei hat kein gueltiges sha256sum-Format"},
      {"", "a.sh", "SHA-256-Datei hat kein gueltiges sha256sum-Format"},
      {digest + "  b.sh", "a.sh", "SHA-256-Dateiname passt nicht: 'b.sh' != 'a.sh'"},
      {digest + "  a.sh\xC3\xA4", "a.sh", "SHA-256-Datei ist nicht ASCII-codiert"},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string error = error_of([&] { got = _parse_sha256_sidecar(c.content, c.expected_name); });
    // One comparison serves both kinds of row: got stays empty when the reader throws, and error
    // stays empty when it returns.
    EXPECT_EQ(error.empty() ? got : error, c.result) << c.content;
  }
}

TEST(UpdatePayload, LengthIsCheckedBeforeTheDigestUnlessTheBodyWasEncoded) {
  const std::string body = "<?php echo 1; ?>";
  const std::string digest = digest_of(body);
  struct Case {
    HttpFields headers;
    std::string expected_digest;
    std::string error;
  };
  // The body is 16 bytes long. The row with digest "00" is wrong in both respects and must report
  // the length, which proves the order of the two checks. "16x" and "-16" are refused as a whole
  // instead of being read up to the first odd character. The header names appear in both spellings
  // because the lookup must ignore case.
  const std::vector<Case> cases = {
      {{{"Content-Length", std::to_string(body.size())}}, digest, ""},
      {{}, digest, ""},
      // A decoded body is longer than what came over the wire: the digest alone judges it.
      {{{"content-encoding", "gzip"}, {"Content-Length", "3"}}, digest, ""},
      {{{"content-length", "999"}}, digest, "Downloadlaenge stimmt nicht: erwartet 999, empfangen 16 Bytes"},
      {{{"Content-Length", "999"}}, "00", "Downloadlaenge stimmt nicht: erwartet 999, empfangen 16 Bytes"},
      {{{"Content-Length", "16x"}}, digest, "Ungueltiger Content-Length Header: '16x'"},
      {{{"Content-Length", "-16"}}, digest, "Ungueltiger Content-Length Header: '-16'"},
      {{{"Content-Length", "16"}}, digest_of("other"),
       "SHA-256 stimmt nicht: erwartet " + digest_of("other") + ", empfangen " + digest},
  };
  for (const Case& c : cases) {
    HttpResponse response{200, body, c.headers};
    EXPECT_EQ(error_of([&] { _validate_update_payload(response, body, c.expected_digest); }), c.error)
        << (c.headers.empty() ? "" : c.headers.front().second);
  }
}

TEST(ProgramNameChain, FollowsReleaseKernelWidthAndBoard) {
  struct Case {
    const char* model;
    const char* distribution;
    const char* architecture;
    std::vector<std::string> chain;
  };
  // Each chain runs from the most specific name to the plain damvexkern.sh. For release 13 the
  // Zero W tries 13.6, then 12.6, then 12.7, while the Zero 2 W starts with 13.7 and 12.7 and
  // takes the .6 names after them. On release 12 the Zero 2 W gets no .6 name. A 64-bit system,
  // another board, release 11 or 14, or an empty distribution leaves the plain name alone.
  const std::vector<Case> cases = {
      {"Raspberry Pi Zero W Rev 1.1", "Debian GNU/Linux 12 (bookworm)", "armv6l 32-bit",
       {"damvexkern.12.6.sh", "damvexkern.12.7.sh", "damvexkern.sh"}},
      {"Raspberry Pi Zero 2 W Rev 1.0", "Debian GNU/Linux 12 (bookworm)", "armv7l 32-bit",
       {"damvexkern.12.7.sh", "damvexkern.sh"}},
      {"Raspberry Pi Zero W", "13", "32", {"damvexkern.13.6.sh", "damvexkern.12.6.sh", "damvexkern.12.7.sh", "damvexkern.sh"}},
      {"RASPBERRY PI ZERO 2W", "Debian 13 (trixie)", "armhf 32",
       {"damvexkern.13.7.sh", "damvexkern.12.7.sh", "damvexkern.13.6.sh", "damvexkern.12.6.sh", "damvexkern.sh"}},
      {"Raspberry Pi Zero 2 W", "Debian GNU/Linux 12 (bookworm)", "aarch64 64-bit", {"damvexkern.sh"}},
      {"Raspberry Pi 4 Model B", "Debian GNU/Linux 12 (bookworm)", "armv7l 32-bit", {"damvexkern.sh"}},
      {"Raspberry Pi Zero W", "Debian GNU/Linux 11 (bullseye)", "armv6l 32-bit", {"damvexkern.sh"}},
      {"Raspberry Pi Zero 2 W", "Debian GNU/Linux 14 (forky)", "armv7l 32-bit", {"damvexkern.sh"}},
      // "v12" is no word of digits; the release is the first whole number.
      {"Raspberry Pi Zero W", "v12 Debian 13", "32", {"damvexkern.13.6.sh", "damvexkern.12.6.sh", "damvexkern.12.7.sh", "damvexkern.sh"}},
      {"Raspberry Pi Zero W", "", "32", {"damvexkern.sh"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_damvex_binary_name_chain("damvexkern", c.model, c.distribution, c.architecture), c.chain)
        << c.model << " / " << c.distribution << " / " << c.architecture;
    // The single name must be the head of the chain, so the two functions cannot drift apart.
    // front() needs a chain that is not empty, which each row provides.
    EXPECT_EQ(build_damvex_binary_name("damvexkern", c.model, c.distribution, c.architecture), c.chain.front());
  }
}

TEST(LastModified, OnlyTheFixedEnglishFormInGmt) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::optional<sys_seconds> instant;
  };
  // The expected instant is put together from calendar parts and not by the parser under test; a
  // sys_days value counts from the epoch in UTC, which matches GMT in the header.
  const sys_seconds nov_6 = date::sys_days{date::year{1994} / date::November / 6} + hours{8} + minutes{49} + seconds{37};
  // A refused text gives nullopt, not an exception. German day and month names fail, as does the
  // older form with a full weekday and a two-digit year. 31 Feb and hour 24 have the right shape
  // but no valid value, so the ranges are checked besides the pattern.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov_6},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"So, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Okt 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Mär 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_last_modified(c.text), c.instant) << c.text;
  }
}

TEST(UpdateInstructions, ThreeFieldRowsAfterTheHeaderAtMost99) {
  // The lambda returns by value, so the rows outlive the temporary result they are taken from.
  const auto actions = [](std::string_view csv) { return parse_update_instructions(csv).actions; };
  using Rows = std::vector<UpdateInstruction>;
  EXPECT_EQ(actions("online,lokal,aktion\nneu.php,,new\n,alt.php,delete\n"),
            (Rows{{"neu.php", "", "new"}, {"", "alt.php", "delete"}}));
  // The header is the first row of three fields; rows of 2 or 4 fields are passed over.
  EXPECT_EQ(actions("a,b\nonline,lokal,aktion\nx.php,y,new,extra\nz.js,,new\n"), (Rows{{"z.js", "", "new"}}));
  // Quoting, a quoted line end, CRLF, and the online name trimmed of Unicode white space.
  EXPECT_EQ(actions("h1,h2,h3\r\n\"\xC2\xA0 a,b.php \",\"x\ny\",new\r\n\"q\"\"t.js\",,new\r\n"),
            (Rows{{"a,b.php", "x\ny", "new"}, {"q\"t.js", "", "new"}}));
  // Undecodable bytes do not end the reading.
  EXPECT_EQ(actions("h,h,h\nb\xFF.php,,new\n"), (Rows{{"b.php", "", "new"}}));

  // 150 rows against a limit of 99: the surplus is cut off and flagged, not treated as an error.
  // That the last row kept is f99.js shows that the first 99 in file order survive.
  std::string many = "online,lokal,aktion\n";
  for (int i = 1; i <= 150; ++i) {
    many += "f" + std::to_string(i) + ".js,,new\n";
  }
  const UpdateInstructions parsed = parse_update_instructions(many);
  EXPECT_TRUE(parsed.too_many);
  // This has to be an ASSERT, because back() on an empty vector in the next check would be
  // undefined.
  ASSERT_EQ(parsed.actions.size(), 99U);
  EXPECT_EQ(parsed.actions.back().online_name, "f99.js");
  EXPECT_FALSE(parse_update_instructions("h,h,h\n" + std::string("a,,new\n")).too_many);
}

TEST(UpdateNames, BareNamesOnlyAndServerNames) {
  for (const char* bad : {"../x.php", "/etc/x", "a/b.php", "a\\b.php", ".", "..", ""}) {
    EXPECT_FALSE(is_bare_update_name(bad)) << bad;
  }
  // The length is given explicitly: built from the bare literal, the view would end at the zero
  // byte and the test would check the name "a" instead.
  EXPECT_FALSE(is_bare_update_name(std::string_view("a\0.php", 6)));
  // A star is allowed, and so are two leading dots when more follows: "..x.js" is an ordinary
  // name, unlike ".." itself.
  for (const char* good : {"index.php", "*.png", "..x.js", "damvexkern.sh"}) {
    EXPECT_TRUE(is_bare_update_name(good)) << good;
  }
  struct Case {
    const char* name;
    const char* extension;
    const char* server_name;
  };
  // Only the .php and .html rows gain an underscore on the server. The extension is lowered for
  // the comparison, but the server name keeps its case, so Index.HTML becomes Index.HTML_. A
  // leading dot alone starts no extension, and of several suffixes the last one counts.
  for (const Case& c : std::vector<Case>{{"damvex_action.php", ".php", "damvex_action.php_"},
                                         {"Index.HTML", ".html", "Index.HTML_"},
                                         {"app.js", ".js", "app.js"},
                                         {".htaccess", "", ".htaccess"},
                                         {"archiv.tar.gz", ".gz", "archiv.tar.gz"},
                                         {"kein_punkt", "", "kein_punkt"}}) {
    EXPECT_EQ(update_file_extension(c.name), c.extension) << c.name;
    EXPECT_EQ(update_server_name(c.name), c.server_name) << c.name;
  }
  // The host comes back in lower case, without its port and, for IPv6, without the brackets.
  EXPECT_EQ(url_hostname("https://Download.Example.test:8443/download/"), "download.example.test");
  EXPECT_EQ(url_hostname("https://127.0.0.1:4711/download/"), "127.0.0.1");
  EXPECT_EQ(url_hostname("http://[::1]:80/x"), "::1");
}

TEST(FileToWatch, WatchPathFirstThenTheStartMode) {
  struct Case {
    StartMode mode;
    std::optional<std::string> watch_path;
    std::string expected;
  };
  // A relative watch path is joined to the base directory and an absolute one is taken as it
  // stands. Without a watch path, MANUAL_SCRIPT selects the second file name and the other two
  // modes shown select the first.
  for (const Case& c : std::vector<Case>{{StartMode::MANUAL_BIN_SH, std::nullopt, "/home/pi/damvexkern.sh"},
                                         {StartMode::OTHER, std::nullopt, "/home/pi/damvexkern.sh"},
                                         {StartMode::MANUAL_SCRIPT, std::nullopt, "/home/pi/damvexkernbeta.sh"},
                                         {StartMode::MANUAL_SCRIPT, "damvexkernbeta2.sh", "/home/pi/damvexkernbeta2.sh"},
                                         {StartMode::AUTOSTART_AFTER_POWERCYCLE, "/opt/x.sh", "/opt/x.sh"}}) {
    StartInfo info;
    info.mode = c.mode;
    info.watch_path = c.watch_path;
    EXPECT_EQ(determine_file_to_watch(info, "/home/pi", "damvexkern.sh", "damvexkernbeta.sh"), c.expected);
  }
}

}  // namespace
}  // namespace damvex
