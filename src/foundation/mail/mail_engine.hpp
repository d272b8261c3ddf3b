#pragma once

#include <atomic>

namespace damvex {

// The mail engine: the only consumer of the mail queue. Once the internet check reports a
// connection it sends the queue through the owner's SMTP server, oldest mail first, one at a
// time; a failed delivery keeps the mail first in line and is retried 120 s later. While mail is
// not configured or switched off, queued mails are deleted each round.

extern std::atomic<bool> sendmail_engine_thread_running;

// The engine thread's body (heartbeat key `sendmail_engine_thread`, time-out 180 s); runs while
// `ausfuehrung_hauptprogramm` is set. An error escaping a round ends it, and the missing
// heartbeat then leads to the watchdog's reboot.
void sendmail_engine_thread();

// The WLAN LED, lit while a delivery uses the network. The controller's LED is registered at
// start-up; until then a delivery shows nothing.
void set_mail_activity_led(void (*led)(bool on));

// True when one of the mail account's settings still holds its built-in placeholder.
bool mail_settings_unconfigured();

}  // namespace damvex
