/*
 * Tests that a setting's text survives the way in and out. read_wert takes a text, cleans it for
 * the catalogue row of the given number and stores it in a Settings record; wert_text gives the
 * text back as it would be saved. Built-in defaults have to pass through their own reader
 * unchanged, and a saved text has to read back as itself. derive_config_values then fills the
 * links, flags and durations that follow from the settings. Records are local to a test, but
 * verbose_log_flag and the reset without an argument reach shared state.
 */
#include "foundation/settings/settings_catalogue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "foundation/logs/logs.hpp"
#include "foundation/settings/setting_sanitizers.hpp"
#include "foundation/text/numbers.hpp"

namespace damvex {

namespace {

// An unknown name is reported by EXPECT, because gtest's ASSERT macros need a function that
// returns void. The test then goes on with 0, which is no catalogue number: catalogue_entry(0)
// throws.
int number_of(std::string_view name) {
  const SettingEntry* e = find_catalogue_entry(name);
  EXPECT_NE(e, nullptr) << name;
  return e == nullptr ? 0 : e->nummer;
}

TEST(ConfigCatalogue, RowsNamesAndSecrets) {
  std::set<std::string_view> names;
  for (const SettingEntry& e : config_catalogue) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_FALSE(e.beschreibung.empty()) << e.name;
    // Addresses are compared, not contents: the lookups by number and by name must both lead to
    // this very row and not to a copy of it.
    EXPECT_EQ(&catalogue_entry(e.nummer), &e);
    EXPECT_EQ(find_catalogue_entry(e.name), &e);
  }
  EXPECT_EQ(find_catalogue_entry("no_such_setting"), nullptr);
  EXPECT_THROW(catalogue_entry(0), std::out_of_range);
  EXPECT_THROW(catalogue_entry(57), std::out_of_range);
  EXPECT_EQ(config_key(7), "config_variable_007");
  EXPECT_EQ(config_key(56), "config_variable_056");

  std::set<int> secrets;
  for (const SettingEntry& e : config_catalogue) {
    if (e.geheim) secrets.insert(e.nummer);
  }
  // The whole set is compared, so a lost secret mark fails as much as one added to another row.
  EXPECT_EQ(secrets, (std::set<int>{6, 43, 51}));
}

// The built-in defaults are what the record starts with, and each reads back as itself through
// its own Read as: a placeholder of the mail account can never look configured once read.
TEST(ConfigCatalogue, EveryDefaultPassesItsReadAsUnchanged) {
  const Settings defaults;
  for (const SettingEntry& e : config_catalogue) {
    if (e.nummer == 8 || e.nummer == 9) {
      continue;  // the OpenWeather place, written as country and postal code
    }
    // A default exists twice, as text in default_wert and as a field of Settings. The texts are
    // compared here; the switch sends the text through the row's reader and compares numbers with
    // the field itself.
    EXPECT_EQ(wert_text(defaults, e.nummer), e.default_wert) << e.name;
    switch (e.read_as) {
      case ReadAs::whole:
        EXPECT_EQ(make_integer(e.default_wert, static_cast<std::int64_t>(e.minimum),
                               static_cast<std::int64_t>(e.maximum)),
                  defaults.*e.ganzzahl)
            << e.name;
        break;
      case ReadAs::decimal:
        EXPECT_EQ(make_float(e.default_wert, e.minimum, e.maximum), defaults.*e.dezimal) << e.name;
        break;
      case ReadAs::yes_no:
        EXPECT_EQ(check_boolean(e.default_wert), e.default_wert) << e.name;
        break;
      case ReadAs::text:
        EXPECT_EQ(e.sanitizer(e.default_wert), e.default_wert) << e.name;
        break;
    }
  }
  // Reducing the root URL default to its host must give hostname_default, so these two constants
  // have to change together.
  EXPECT_EQ(check_hostname(self_url_root_default), hostname_default);
  EXPECT_EQ(check_plz(openweather_zip_default), openweather_zip_default);
  EXPECT_EQ(check_city(openweather_cityname_default), openweather_cityname_default);
  EXPECT_EQ(wert_text(defaults, 8), "DE");
  EXPECT_EQ(wert_text(defaults, 9), openweather_zip_default);
}

TEST(ReadWert, ThroughTheCatalogue) {
  struct Case {
    std::string_view name, text, wert;
  };
  // Decimal commas become points, -11,5 is held at the lower limit -10.0, and 25 is not accepted
  // as a sensor type and falls back to 22. The duration 1:30 is one day and 30 hours; the 30 hours
  // carry over as one day and 6 hours, which gives 02:06:00. In the wlan_psk row the comma and the
  // tilde are dropped and double quotes become single ones.
  const Case cases[] = {
      {"maximale_luftfeuchtigkeit", "150", "2"},  // out of range gives the minimum
      {"maximale_luftfeuchtigkeit", "60 %", "60"},
      {"dhtSensorTyp", "25", "22"},
      {"dhtSensorTyp", "29", "29"},
      {"dhtSensorTyp", "abc", "22"},  // 0 is no sensor type
      {"korrektur_luftfeuchtigkeit", "-11,5", "-10.0"},
      {"minimaler_taupunkt", "4,55", "4.55"},
      {"messdaten_dateianzahl_max", "0", "1"},
      {"email_smtp_port", "587", "587"},
      {"email_smtp_ssl", "Yes", "ja"},
      {"email_benachrichtigung", "nein", "nein"},
      {"tailscale_remote_zeit", "1:30", "02:06:00"},
      {"ntp_server_ip", " Pool.NTP.org:123 ", "pool.ntp.org"},
      {"self_ip", "10.0.0", "10.0.0.0"},
      {"email_empfaenger", "Max <max@Example.COM>", "Maxmax@example.com"},
      {"self_url_root", "geraet1.lan", "http://geraet1.lan/"},
      {"wlan_psk", "geheim,~\"1\"", "geheim'1'"},
      {"remote_luftentfeuchter_hostname", " ", ""},
  };
  for (const Case& c : cases) {
    Settings s;
    read_wert(s, number_of(c.name), c.text);
    EXPECT_EQ(wert_text(s, number_of(c.name)), c.wert) << c.name << " " << c.text;
  }
  // read_wert keeps the flags beside the texts current by itself: no derive_config_values stands
  // between a read and its check.
  Settings s;
  read_wert(s, 45, "Yes");
  EXPECT_TRUE(s.email_smtp_ssl_flag);
  read_wert(s, 38, "nein");
  EXPECT_FALSE(s.email_benachrichtigung_flag);
  EXPECT_EQ(s.korrektur_luftfeuchtigkeit, 0.0);
  read_wert(s, 13, "-11,5");
  EXPECT_EQ(s.korrektur_luftfeuchtigkeit, -10.0);
}

// 008 and 009 share the outdoor-value source; what a read makes of them, a save writes back.
TEST(ReadWert, OutdoorSourceReadAndWrittenBack) {
  struct Case {
    std::string entry_008, entry_009;
    int port;
    std::string url, country, zip, city, wert_008, wert_009;
  };
  // Entry 009 decides the kind of source. With a URL, port 4001 stays and the place falls back to
  // its defaults; with Kiel, the same 4001 gives way to port 1 and country DE. Postal codes are
  // filled to five digits, so 1010 Wien becomes 01010 without a town, while a town alone is stored
  // with 00001. The code 00000 is written back as an empty text.
  const Case cases[] = {
      {"DE", "12345", 1, "", "DE", "12345", "", "DE", "12345"},
      {"4001", "http://192.168.0.20/", 4001, "http://192.168.0.20/", "", openweather_zip_default,
       openweather_cityname_default, "4001", "http://192.168.0.20/"},
      {"4001", "Kiel", 1, "", "DE", "00001", "Kiel", "DE", "Kiel"},
      {"at", "1010 Wien", 1, "", "AT", "01010", "", "AT", "01010"},
      {"DE", "00000", 1, "", "DE", "00000", "", "DE", ""},
      // "8Y" would be port 8 on the next read.
      {"1x8y", "12345", 1, "", "DE", "12345", "", "DE", "12345"},
      // Saved as "I+111", the city would read back as the postal code 00111.
      {"DE", "I+1,11", 1, "", "DE", "00111", "", "DE", "00111"},
      // Decoded, the "ã" is a character the next read drops; so is it now.
      {"DE", "S&atilde;o Paulo", 1, "", "DE", "00001", "So Paulo", "DE", "So Paulo"},
      // "&amp;lt;" decodes to "&lt;", capitalised "&Lt;", which is "≪", which a read drops.
      {"DE", "&amp;lt;Ort", 1, "", "DE", "00001", "Ort", "DE", "Ort"},
  };
  for (const Case& c : cases) {
    Settings s;
    read_wert(s, 8, c.entry_008);
    read_wert(s, 9, c.entry_009);
    EXPECT_EQ(s.messdaten_tcp_port, c.port) << c.entry_008 << " " << c.entry_009;
    EXPECT_EQ(s.webserver_outdoor, c.url) << c.entry_009;
    EXPECT_EQ(s.openweather_countrycode, c.country) << c.entry_008;
    EXPECT_EQ(s.openweather_zip, c.zip) << c.entry_009;
    EXPECT_EQ(s.openweather_cityname, c.city) << c.entry_009;
    // url_outdoor has to be current right after the reads, without a derivation; with an empty
    // webserver_outdoor it is the bare file name.
    EXPECT_EQ(s.url_outdoor, c.url + "aktualwerte_outdoor.dat") << c.entry_009;
    EXPECT_EQ(wert_text(s, 8), c.wert_008) << c.entry_008;
    EXPECT_EQ(wert_text(s, 9), c.wert_009) << c.entry_009;

    // The written texts read back into the same source.
    Settings again = s;
    // The copy starts from the finished state, so a save followed by a read may change neither
    // text, even where 009 was written empty.
    read_wert(again, 8, wert_text(s, 8));
    read_wert(again, 9, wert_text(s, 9));
    EXPECT_EQ(wert_text(again, 8), c.wert_008);
    EXPECT_EQ(wert_text(again, 9), c.wert_009);
  }
}

// What the file holds for a setting reads back into the same setting, so an empty entry can keep
// the current value through its text.
TEST(WertText, ReadsBackAsTheSameSetting) {
  Settings s;
  const std::pair<int, std::string> changes[] = {
      {1, "Keller"}, {3, "http://geraet1.lan/"}, {6, "pass wort"}, {7, "192.168.0.1"}, {8, "4001"},
      {9, "http://192.168.0.20/"}, {12, "31"}, {13, "-2,25"}, {14, "70"}, {19, "2.5"}, {38, "nein"},
      {41, "mail.example.org"}, {45, "ja"}, {47, "[fe80::1]:22"}, {54, "3:4:5"},
  };
  for (const auto& [nummer, text] : changes) {
    read_wert(s, nummer, text);
  }
  for (const SettingEntry& e : config_catalogue) {
    // An unread decimal still shows its default text, such as 45, and a read may turn it into
    // 45.0. Reading the decimals once gives the round trip below a settled text.
    if (e.read_as == ReadAs::decimal) {
      read_wert(s, e.nummer, wert_text(s, e.nummer));
    }
  }
  for (const SettingEntry& e : config_catalogue) {
    const std::string before = wert_text(s, e.nummer);
    Settings again = s;
    read_wert(again, e.nummer, before);
    EXPECT_EQ(wert_text(again, e.nummer), before) << e.name;
  }
}

TEST(WertText, DecimalsKeepTheirDefaultTextUntilRead) {
  Settings s;
  EXPECT_EQ(wert_text(s, 19), "4");
  EXPECT_EQ(wert_text(s, 26), "45");
  EXPECT_EQ(wert_text(s, 13), "0.0");
  // The number is 4 before and after this read, yet its text goes from 4 to 4.0, so the text does
  // not follow from the number alone.
  read_wert(s, 19, "4");
  EXPECT_EQ(wert_text(s, 19), "4.0");
  EXPECT_EQ(wert_text(s, 26), "45");

  // A value a component changed without a read is written as what it is.
  Settings changed;
  changed.maximale_temperatur_alarm = 40.5;
  EXPECT_EQ(wert_text(changed, 26), "40.5");

  // The value is capped at 5 and written with one or two decimals. The double nearest to 2.675
  // lies slightly below it and would print as 2.67, so 2.68 rules out plain two-digit formatting.
  const std::pair<std::string, std::string> texts[] = {
      {"0,02", "0.02"}, {"2.675", "2.68"}, {"6", "5.0"}, {"abc", "0.0"}, {"3", "3.0"},
  };
  for (const auto& [in, out] : texts) {
    Settings t;
    read_wert(t, 22, in);
    EXPECT_EQ(wert_text(t, 22), out) << in;
  }
  Settings negative;
  // The sign survives rounding to zero. As numbers, -0.0 and 0.0 compare equal, so the difference
  // shows in the text alone.
  read_wert(negative, 13, "-0,001");
  EXPECT_EQ(wert_text(negative, 13), "-0.0");
}

TEST(Positions, DefaultsAndReset) {
  Settings s;
  for (int n = 1; n <= setting_count; ++n) {
    EXPECT_EQ(s.position(n), n);
  }
  // position returns a reference, so it can be assigned to. The reset has to restore both the
  // order and the count, here from 59 to 56.
  s.position(3) = 40;
  s.anzahl_config_variablen = 59;
  set_default_config_positionen(s);
  EXPECT_EQ(s.position(3), 3);
  EXPECT_EQ(s.anzahl_config_variablen, 56);

  // The reset without an argument works on the shared record; its result is read from a new
  // snapshot, since an older one would not show it.
  change_settings([](Settings& t) { t.position(1) = 2; });
  set_default_config_positionen();
  EXPECT_EQ(settings()->position(1), 1);
}

TEST(DeriveConfigValues, LinksFromTheRootUrl) {
  Settings s;
  read_wert(s, 3, "http://geraet1.lan/");
  derive_config_values(s);
  // The root URL ends in a slash and the page names are appended directly; without the slash, host
  // and page would run together.
  EXPECT_EQ(s.self_html, "http://geraet1.lan/damvexkern.php");
  EXPECT_EQ(s.self_html_damvex_png, "http://geraet1.lan/damvex_grafik.php?image=damvex&output=file&grafikanzahl=0");
  EXPECT_EQ(s.self_html_temperatur_png,
            "http://geraet1.lan/damvex_grafik.php?image=temperatur&output=file&grafikanzahl=0");
  EXPECT_EQ(s.self_html_wasserdampf_png,
            "http://geraet1.lan/damvex_grafik.php?image=wasserdampf&output=file&grafikanzahl=0");
  EXPECT_EQ(s.self_html_leistung_png,
            "http://geraet1.lan/damvex_grafik.php?image=leistung&output=file&grafikanzahl=0");
  EXPECT_EQ(s.ProgrammErrLogFileLink, "http://geraet1.lan/damvex_logviewer.php?file=damvex_err.log");
  EXPECT_EQ(s.BootLogFileLink, "http://geraet1.lan/damvex_logviewer.php?file=bootlog.log");
}

// Before the first read the derived values are those of the defaults.
TEST(DeriveConfigValues, DefaultsAreAlreadyDerived) {
  const Settings defaults;
  Settings derived;
  derive_config_values(derived);
  EXPECT_EQ(derived.self_html, defaults.self_html);
  EXPECT_EQ(derived.self_html_damvex_png, defaults.self_html_damvex_png);
  EXPECT_EQ(derived.self_html_temperatur_png, defaults.self_html_temperatur_png);
  EXPECT_EQ(derived.self_html_wasserdampf_png, defaults.self_html_wasserdampf_png);
  EXPECT_EQ(derived.self_html_leistung_png, defaults.self_html_leistung_png);
  EXPECT_EQ(derived.ProgrammErrLogFileLink, defaults.ProgrammErrLogFileLink);
  EXPECT_EQ(derived.BootLogFileLink, defaults.BootLogFileLink);
  EXPECT_EQ(derived.url_outdoor, defaults.url_outdoor);
  EXPECT_EQ(derived.leistungsaufnahme_entfeuchter_watt_html, defaults.leistungsaufnahme_entfeuchter_watt_html);
  EXPECT_EQ(derived.tailscale_remotedauer_tage, defaults.tailscale_remotedauer_tage);
  EXPECT_EQ(derived.tailscale_remotedauer_stunden, defaults.tailscale_remotedauer_stunden);
  EXPECT_EQ(derived.tailscale_remotedauer_minuten, defaults.tailscale_remotedauer_minuten);
  EXPECT_EQ(derived.email_benachrichtigung_flag, defaults.email_benachrichtigung_flag);
  EXPECT_EQ(derived.email_smtp_ssl_flag, defaults.email_smtp_ssl_flag);
  EXPECT_EQ(derived.backup_host_active_flag, defaults.backup_host_active_flag);
  EXPECT_EQ(derived.backup_delete_remote_files_flag, defaults.backup_delete_remote_files_flag);
  EXPECT_EQ(derived.led_dark_mode_flag, defaults.led_dark_mode_flag);
}

TEST(DeriveConfigValues, OutdoorUrlPowerTailscaleAndTwins) {
  Settings neighbour;
  read_wert(neighbour, 9, "http://nachbar.lan/");
  derive_config_values(neighbour);
  EXPECT_EQ(neighbour.url_outdoor, "http://nachbar.lan/aktualwerte_outdoor.dat");

  Settings openweather;
  read_wert(openweather, 9, "12345");
  derive_config_values(openweather);
  EXPECT_EQ(openweather.url_outdoor, "aktualwerte_outdoor.dat");

  Settings s;
  read_wert(s, 11, "0");
  read_wert(s, 54, "1:30");
  read_wert(s, 46, "ja");
  read_wert(s, 55, "yes");
  s.email_benachrichtigung = "nein";  // a twin follows its text on every derivation
  derive_config_values(s);
  EXPECT_EQ(s.leistungsaufnahme_entfeuchter_watt_html, "0.0");
  EXPECT_EQ(s.tailscale_remotedauer_tage, 2);
  EXPECT_EQ(s.tailscale_remotedauer_stunden, 6);
  EXPECT_EQ(s.tailscale_remotedauer_minuten, 0);
  EXPECT_TRUE(s.backup_host_active_flag);
  EXPECT_TRUE(s.led_dark_mode_flag);
  EXPECT_FALSE(s.email_benachrichtigung_flag);
}

TEST(DeriveConfigValues, VerboseLogFlagFollowsTheSettingUnlessForced) {
  Settings s;
  read_wert(s, 56, "ja");
  derive_config_values(s);
  // The flag lives outside Settings, so deriving even a local record changes it for the whole
  // process.
  EXPECT_TRUE(verbose_log_flag.load());
  read_wert(s, 56, "nein");
  derive_config_values(s);
  EXPECT_FALSE(verbose_log_flag.load());
  // The setting still says nein here, so a true flag can come from the override alone.
  s.verbose_log_flag_override = true;
  derive_config_values(s);
  EXPECT_TRUE(verbose_log_flag.load());
}

}  // namespace
}  // namespace damvex
