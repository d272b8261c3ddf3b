/*
 * Checks small HTML helpers by comparing the text each returns with a literal: document head,
 * table rows, spacers, numbers, clock times, host links and the mail footer. The helpers run while
 * the table is built, so the loop only compares finished strings.
 */
#include "foundation/mail/mail_html.hpp"

#include <gtest/gtest.h>

namespace damvex {
namespace {

TEST(MailHtmlTest, BuildingBlocks) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // `_clock_hhmm` takes minutes since midnight: 605 is 10 * 60 + 5, so 10:05, and 1439 is the last
  // minute of the day. `_fmt1` rounds to one decimal and pads on the left to four characters,
  // which gives 5.0 a leading blank while -10.3 already has five.
  const Case cases[] = {
      {html_email_kopf(),
       "<!DOCTYPE html>\n<html lang=\"de\" xmlns=\"http://www.w3.org/1999/xhtml\" prefix=\"og: http://ogp.me/ns#\">\n"},
      {html_email_tabelle(), "<table border=\"0\" cellspacing=\"1\" cellpadding=\"1\">\n"},
      {_row("Ger&auml;t", "Keller", cr), "<tr><td>Ger&auml;t:</td><td align=\"right\">Keller</td></tr>\n"},
      {_row("Fehler", "x", "<br>", true), "<tr><td><b>Fehler:</td><td align=\"right\">x</b></td></tr><br>"},
      {_hr(cr), "<tr><td colspan=\"2\"><hr></td></tr>\n"},
      {_spacer(cr), "<tr><td colspan=\"2\">&nbsp;</td></tr>\n"},
      {_spacer(cr, true), "<tr><td colspan=\"2\">&nbsp;<br></td></tr>\n"},
      {_fmt1(5.0), " 5.0"},
      {_fmt1(-10.26), "-10.3"},
      {_fmt1(123.45), "123.5"},
      {_clock_hhmm(0), "00:00 Uhr"},
      {_clock_hhmm(1439), "23:59 Uhr"},
      {_clock_hhmm(605), "10:05 Uhr"},
      {_host_link("keller.local"), "<a href=\"http://keller.local/\">http://keller.local</a>"},
      // A name from the network never carries markup into a mail.
      {_host_link("x\"><script>"),
       "<a href=\"http://x&quot;&gt;&lt;script&gt;/\">http://x&quot;&gt;&lt;script&gt;</a>"},
      {_email_footer("192.168.1.20", "http://quarnivo.local/damvexkern.php", "http://quarnivo.local/", cr),
       "</table>\n<br><br>\nIP:&nbsp;&nbsp;<a href=\"http://192.168.1.20/\">http://192.168.1.20/</a><br>\n"
       "DNS:&nbsp;<a href=\"http://quarnivo.local/damvexkern.php\">http://quarnivo.local/</a><br>\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.expected);
  }
}

}  // namespace
}  // namespace damvex
