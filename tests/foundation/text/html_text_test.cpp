#include "foundation/text/html_text.hpp"

#include <gtest/gtest.h>

#include "foundation/text/html_entities.hpp"

namespace damvex {
namespace {

TEST(HtmlEscape, FiveCharactersBecomeReferences) {
  EXPECT_EQ(html_escape("<a href=\"x\">'Tom & Jerry'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#x27;Tom &amp; Jerry&#x27;&lt;/a&gt;");
  EXPECT_EQ(html_escape("Größe / 5 €"), "Größe / 5 €");
  EXPECT_EQ(html_unescape(html_escape("&lt; \"x\" 'y' &")), "&lt; \"x\" 'y' &");
}

TEST(EscapeHtmlText, MarkupBecomesTextWhileCharacterReferencesStay) {
  struct Case {
    const char* text;
    const char* html;
  };
  const Case cases[] = {
      {"<img src=x>", "&lt;img src=x&gt;"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;"},
      {"K&uuml;che \"oben\"", "K&uuml;che &quot;oben&quot;"},
      {"&#252; &#xFC; &#XfC; &amp;", "&#252; &#xFC; &#XfC; &amp;"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"&uuml &unbekannt; &#; &#x; &#123456789; &", "&amp;uuml &amp;unbekannt; &amp;#; &amp;#x; &amp;#123456789; &amp;"},
      {"&lt;b&gt;", "&lt;b&gt;"},  // the front end's own escape reads as it did
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_html_text(c.text), c.html) << c.text;
    EXPECT_EQ(escape_html_text(c.html), c.html) << c.text;  // once is enough
  }
}

TEST(HtmlUnescape, AsAnHtml5Parser) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Nachbarger&auml;t", "Nachbargerät"},
      {"&amp", "&"},                        // a legacy name without ";"
      {"&AMP;&lt&gt;", "&<>"},
      {"&notit;", "¬it;"},                  // the longest legacy name at the start
      {"&ampx;", "&x;"},
      {"&notin;", "∉"},
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&foo;", "&foo;"},                   // unknown names stay as written
      {"&Auml", "Ä"},
      {"&nbsp;x", "\u00a0x"},
      {"&#44;", ","},
      {"&#x7e;", "~"},
      {"&#X7E", "~"},
      {"&#65", "A"},
      {"&#128;", "€"},                      // Windows-1252
      {"&#x9f;", "Ÿ"},
      {"&#129;", "\u0081"},                 // a place that code page leaves empty
      {"&#13;", "\r"},
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#x110000;", "\uFFFD"},
      {"&#99999999999999999999999999;", "\uFFFD"},
      {"a&#1;b&#x0B;c&#x7F;d", "abcd"},     // controls give nothing
      {"&#xFDD0;&#xFFFE;&#x10FFFF;", ""},   // and so do noncharacters
      {"&#x1F600;", "😀"},
      {"&#;&#x;&;&", "&#;&#x;&;&"},
      {"a & b", "a & b"},
      {"&&amp;", "&&"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(html_unescape(in), out) << in;
  }
}

TEST(HtmlUnescape, NamesEndAfterThirtyTwoCharacters) {
  const std::string long_name = "&" + std::string(40, 'a') + ";";
  EXPECT_EQ(html_unescape(long_name), long_name);
  EXPECT_EQ(html_unescape("&" + std::string(32, 'a') + "amp;"), "&" + std::string(32, 'a') + "amp;");
}

TEST(HtmlUnescape, FullWhatwgTable) {
  const auto table = html5_named_references();
  EXPECT_EQ(table.size(), 2231U);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const HtmlEntity& a, const HtmlEntity& b) { return a.name < b.name; }));
  // Every name decodes to its text (with ";" a reference cannot run into the next one).
  for (const HtmlEntity& e : table) {
    if (e.name.back() == ';') {
      EXPECT_EQ(html_unescape("&" + std::string(e.name)), e.text) << e.name;
    }
  }
}

}  // namespace
}  // namespace damvex
