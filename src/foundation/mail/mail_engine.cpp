#include "foundation/mail/mail_engine.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "foundation/device/network_state.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/mail/mail_message.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/mail/mail_status.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> sendmail_engine_thread_running{false};

namespace {

std::atomic<void (*)(bool)> mail_activity_led_hook{nullptr};

void mail_activity_led(bool on) {
  if (void (*led)(bool) = mail_activity_led_hook.load()) {
    led(on);
  }
}

// Lines of the steps below are the lines of the engine thread.
constexpr CallerTag engine_caller{"sendmail_engine_thread"};
constexpr std::string_view engine_heartbeat_key = "sendmail_engine_thread";
constexpr std::string_view engine_thread_name = "sendmail_engine_thread";
constexpr double round_pause_s = 10.0;
constexpr double offline_first_wait_s = 50.0;
constexpr double offline_second_wait_s = 250.0;
constexpr double retry_wait_s = 110.0;
constexpr double wait_step_s = 10.0;
constexpr double smtp_step_timeout_s = 30.0;

// Long waits in steps, each followed by a kick, so the watchdog sees the thread alive.
void engine_wait(double seconds) {
  double left = seconds;
  while (left > 0 && ausfuehrung_hauptprogramm.load()) {
    const double step = std::min(wait_step_s, left);
    pause(step);
    left -= step;
    heartbeat_kick(engine_heartbeat_key);
  }
}

// The queue lies in the web root: a planted link is refused, and so is a file that another user
// put in the place of the reserved one (checked on the open descriptor, so it is the one read).
std::string read_text(const std::string& path) {
  std::string reason;
  const UniqueFd fd = open_for_reading(path, reason);
  std::optional<std::string> text;
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !sealed_own_file(st)) {
      reason = "keine eigene Mail-Datei";
    } else {
      text = read_all(fd.get(), reason, mail_file_cap);
    }
  }
  if (!text) {
    throw Error("Mail-Datei nicht lesbar: " + path + ": " + reason);
  }
  return std::move(*text);
}

// The addresses of the To field that the system never mails itself (only the owner's address and
// the support address are its own), so that a queued file cannot make the owner's account send
// elsewhere.
std::vector<std::string> foreign_recipients(const std::vector<std::string>& recipients, const Settings& s) {
  const std::string own[] = {to_lower_ascii(trim(s.email_empfaenger)),
                             to_lower_ascii(trim(installation_values().support_email_empfaenger))};
  std::vector<std::string> foreign;
  for (const std::string& r : recipients) {
    const std::string address = to_lower_ascii(r);
    if (address.empty() || std::find(std::begin(own), std::end(own), address) == std::end(own)) {
      foreign.push_back(r);
    }
  }
  return foreign;
}

std::string reply_text(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += ", ";
    } else {
      out += c;
    }
  }
  return out;
}

// The dialogue steps whose replies the verbose log shows; the intermediate 3xx replies of the
// login only prompt for the next base64 line.
bool logged_reply(const SmtpReply& reply) {
  const bool step = reply.step == "EHLO" || reply.step == "STARTTLS" || reply.step == "LOGIN" || reply.step == "QUIT";
  return step && reply.code / 100 != 3;
}

// Resolves the server name; the address to connect to, or empty when the mail counts as not sent.
std::string resolve_server(const std::string& server) {
  std::string address;
  try {
    const std::vector<std::string> addresses = platform().resolver.resolve(server);
    if (addresses.empty()) {
      set_realtime_mailstatus("error", "fehlgeschlagen");
      attach_verboselog("[sendmail_thread]: Fehler - Namensaufloesung fuer Mailserver <" + server + "> fehlgeschlagen",
                        engine_caller);
    } else {
      attach_verboselog("[sendmail_thread]: Namensaufloesung fuer Mailserver <" + server + "> erfolgreich",
                        engine_caller);
      address = addresses.front();
    }
  } catch (...) {
    rethrow_if_process_ended();
    set_realtime_mailstatus("error", "fehlgeschlagen");
    attach_verboselog(
        "[sendmail_thread]: allgemeiner Fehler bei Pruefung Mailserver <" + server + ">: " + current_failure_text(),
        engine_caller);
  }
  heartbeat_kick(engine_heartbeat_key);
  return address;
}

enum class Delivery { sent, failed, refused };

// Steps 2 to 6 of one delivery: sent when the server took the mail for every recipient, refused
// when the mail names a recipient the system does not mail.
Delivery deliver(const ReservedMail& mail) {
  set_realtime_mailstatus("testing", "Sendevorgang...");
  attach_verboselog("[sendmail_thread]: bearbeite eMail {" + queue_device_path(mail.sending_name) + "}", engine_caller);
  const std::string message = read_text(queue_file_path(mail.sending_name));
  mail_activity_led(true);

  const std::shared_ptr<const Settings> s = settings();
  const std::vector<std::string> recipients = message_header_addresses(message, "To");
  if (recipients.empty()) {
    throw Error("keine Empfaengeradresse im To-Feld");
  }
  if (const std::vector<std::string> foreign = foreign_recipients(recipients, *s); !foreign.empty()) {
    std::string shown;
    for (const std::string& r : foreign) {
      shown += (shown.empty() ? "" : ", ") + r;
    }
    set_realtime_mailstatus("error", "fehlgeschlagen");
    attach_verboselog("[sendmail_thread]: Mail an fremde Empfaenger wird verworfen: {" +
                          queue_device_path(mail.sending_name) + "}, Empfaenger {" + shown + "}",
                      engine_caller);
    return Delivery::refused;
  }
  const std::string address = resolve_server(s->email_smtp_server);
  if (address.empty()) {
    return Delivery::failed;
  }
  SmtpSubmission submission;
  submission.host = s->email_smtp_server;
  submission.port = s->email_smtp_port;
  submission.implicit_tls = s->email_smtp_ssl_flag;
  // The address just checked is the one used; the certificate is still checked against the name.
  submission.pinned_address = address;
  submission.user = s->email_sender_user;
  submission.password = s->email_sender_password;
  submission.envelope_from = s->email_sender;
  submission.recipients = recipients;
  submission.message = to_crlf(message);
  submission.step_timeout_s = smtp_step_timeout_s;

  const SmtpOutcome outcome = platform().smtp.send(submission, [](const SmtpReply& reply) {
    if (logged_reply(reply)) {
      attach_verboselog(fmt::format("[sendmail_thread]: {} response {{Status: {} -- {}}}", reply.step, reply.code,
                                    reply_text(reply.text)),
                        engine_caller);
    }
    heartbeat_kick(engine_heartbeat_key);
  });
  heartbeat_kick(engine_heartbeat_key);
  if (!outcome.refused.empty()) {
    std::string refused;
    for (const std::string& r : outcome.refused) {
      refused += (refused.empty() ? "" : ", ") + r;
    }
    attach_verboselog("[sendmail_thread]: SENDMAIL response {Empfaenger abgelehnt: " + refused + "}", engine_caller);
    set_realtime_mailstatus("error", "fehlgeschlagen");
    return Delivery::failed;
  }
  attach_verboselog("[sendmail_thread]: SENDMAIL response {success}", engine_caller);
  return Delivery::sent;
}

void delivery_loop() {
  while (ausfuehrung_hauptprogramm.load()) {
    const std::optional<ReservedMail> mail = reserve_next_email_for_sending();
    if (!mail) {
      return;
    }
    Delivery outcome = Delivery::failed;
    try {
      outcome = deliver(*mail);
    } catch (...) {
      rethrow_if_process_ended();
      set_realtime_mailstatus("error", "fehlgeschlagen");
      attach_verboselog("[sendmail_thread]: Error beim Versand: " + current_failure_text(), engine_caller);
    }
    mail_activity_led(false);
    const bool sent = outcome == Delivery::sent;
    {
      std::lock_guard lock(email_queue_lock);
      if (sent) {
        delete_sent_email(*mail);
        set_realtime_mailstatus("success", "erfolgreich");
      } else if (outcome == Delivery::refused) {
        // Sending it later would not change its recipients; it would only hold back the queue.
        delete_sent_email(*mail);
        continue;
      } else if (const std::optional<std::string> back = return_email_to_queue(*mail)) {
        attach_verboselog(
            "[sendmail_thread]: Mail fuer erneuten Versand zurueck in Queue gelegt: {" + queue_device_path(*back) + "}",
            engine_caller);
      }
    }
    if (!sent) {
      attach_verboselog("[sendmail_thread]: Versand fehlgeschlagen, Retry in 120 Sekunden", engine_caller);
      engine_wait(retry_wait_s);
      return;
    }
  }
}

void engine_round() {
  heartbeat_kick(engine_heartbeat_key);
  if (queued_emails_exist()) {
    const std::shared_ptr<const Settings> s = settings();
    if (mail_settings_unconfigured()) {
      set_realtime_mailstatus("error", "unkonfiguriert");
      delete_queued_emails();
    } else if (!s->email_benachrichtigung_flag) {
      set_realtime_mailstatus("error", "eMail Modul deaktiviert");
      delete_queued_emails();
    } else {
      if (!internet_connectivity.load()) {
        set_realtime_mailstatus("error", "warte auf Internetverbindung...");
        attach_verboselog("[sendmail_thread]: fehlende Internetverbindung, neuer Versuch in 50 Sekunden",
                          engine_caller);
        engine_wait(offline_first_wait_s);
      }
      if (internet_connectivity.load()) {
        delivery_loop();
      } else {
        attach_verboselog("[sendmail_thread]: fehlende Internetverbindung, neuer Versuch in 250 Sekunden",
                          engine_caller);
        engine_wait(offline_second_wait_s);
      }
    }
  }
  pause(round_pause_s);
}

}  // namespace

void set_mail_activity_led(void (*led)(bool on)) { mail_activity_led_hook.store(led); }

bool mail_settings_unconfigured() {
  const std::shared_ptr<const Settings> s = settings();
  return s->email_empfaenger == email_empfaenger_default || s->email_sender == email_sender_default ||
         s->email_smtp_server == email_smtp_server_default || s->email_sender_user == email_sender_user_default ||
         s->email_sender_password == email_sender_password_default;
}

void sendmail_engine_thread() {
  sendmail_engine_thread_running = true;
  struct ClearRunning {
    ~ClearRunning() { sendmail_engine_thread_running = false; }
  } clear_running;
  // A round that fails (a claim or a return of a mail that a full card refuses) is told once and
  // the engine rests as after any round: an ended engine would leave every later mail unsent.
  run_thread_round(engine_thread_name, recover_sending_emails);
  while (ausfuehrung_hauptprogramm.load()) {
    if (!run_thread_round(engine_thread_name, engine_round)) {
      pause(round_pause_s);
    }
  }
}

}  // namespace damvex
