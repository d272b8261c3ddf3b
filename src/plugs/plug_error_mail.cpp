#include "plugs/plug_error_mail.hpp"

#include <memory>
#include <string>

#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace damvex {

void ble_device_error_mail(std::string_view priority, std::string_view action, const BleDeviceInfo* plug) {
  try {
    const std::shared_ptr<const Settings> s = settings();
    const std::string mac = plug != nullptr ? to_upper(trim(plug->address)) : std::string();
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
