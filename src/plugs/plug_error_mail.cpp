#include "plugs/plug_error_mail.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/guarded.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "plugs/plug_registry.hpp"

namespace damvex {

namespace {

// When each plug's last error mail was queued (monotonic), by address; a plug without one is a
// first mail. Callers run on several threads.
Guarded<std::map<std::string, double>>& error_mails_sent() {
  static auto* sent = new Guarded<std::map<std::string, double>>();
  return *sent;
}

}  // namespace

void _ble_device_error_mails_clear() { error_mails_sent().set({}); }

void ble_device_error_mail(std::string_view priority, std::string_view action, const BleDeviceInfo* plug) {
  try {
    const std::shared_ptr<const Settings> s = settings();
    const std::string mac = plug != nullptr ? to_upper(trim(plug->address)) : std::string();
    // One plug that stays away must not flood the owner: its failures are one cause, told once an
    // hour, and pressing only the first time.
    const double now = platform().clock.monotonic();
    const std::optional<bool> first = error_mails_sent().with([&](std::map<std::string, double>& sent) {
      const auto it = sent.find(mac);
      if (it != sent.end() && now - it->second < ble_device_error_mail_interval_s) {
        return std::optional<bool>();
      }
      const bool never = it == sent.end();
      sent.insert_or_assign(mac, now);
      return std::optional<bool>(never);
    });
    if (!first) {
      attach_verboselog("[ble_device_error_mail]: Mail fuer " + (mac.empty() ? std::string("(unbekannt)") : _plug_text_for_log(mac)) +
                        " unterdrueckt (hoechstens eine je Stunde)");
      return;
    }
    if (!*first) {
      priority = "normal";
    }
    std::string body = html_email_kopf();
    body += "<b>St&ouml;rung bei der Kommunikation mit SEM-6000 Energiekosten-Messger&auml;t</b><br><br>";
    body += cr;
    body += html_email_tabelle();
    body += _row("Ger&auml;t", s->geraetename_html, cr);
    body += _row("Standort", s->standort_html, cr);
    body += _row("Aktion", action, cr);
    // The address may come from the device file, which the web configuration writes.
    body += _row("BLE MAC", mac.empty() ? std::string("(unbekannt)") : html_escape(mac), cr);
    body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
    sendmail(priority, "Fehler Bluetooth Kommunikation", body, false);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
  }
}

}  // namespace damvex
