/*
 * Keeps watch on the two devices next to this one in a ring ordered by IPv4 address, and logs and
 * mails when one is lost, returns, or has a main program that stops responding. `select_neighbors`
 * works out who the neighbours should be now, while the `NeighborRing` holds who is committed and
 * the timers of each direction. `monitor_neighbors` is meant to be called repeatedly and sends
 * each direction into one of four cases, which compare the committed device with what is visible.
 * Nothing here locks the ring, so its caller must keep access to it in one thread at a time.
 */
#include "network/ring_neighbours.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <source_location>
#include <memory>
#include <utility>

#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/html_text.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

constexpr NeighborDirection both_directions[] = {NeighborDirection::lower, NeighborDirection::upper};
// Shown in place of a name when a direction has no neighbour; the missing identity, not this text,
// is what the code tests.
constexpr std::string_view no_neighbor = "127.0.0.1";
// The date library and the system clock count in nanoseconds; a peer's heartbeat beyond about
// the year 2255 cannot be shown as a date and counts as unreadable.
constexpr std::int64_t heartbeat_shown_limit_s = 9'000'000'000;

// The default argument is evaluated at the call, so the log entry carries the caller's position
// rather than this helper's.
void ring_verbose(std::string_view text, std::source_location where = std::source_location::current()) {
  attach_verboselog("[discover_network_thread]: " + std::string(text), where);
}

// Whole seconds from `since` to `now`, cut toward zero.
std::int64_t whole_seconds_between(double now, double since) {
  return static_cast<std::int64_t>(std::trunc(now - since));
}

std::string whole_seconds_text(std::int64_t s) { return std::to_string(s); }

// The committed neighbour as a record, for checks and mails while mDNS does not show it.
PeerRecord probe_record(const CommittedNeighbor& neighbor) {
  // The committed neighbour keeps no version, so `device_text` shows an empty last field for this
  // record.
  return PeerRecord{neighbor.identity.value_or(""), neighbor.ip.value_or(""), neighbor.display, "",
                    neighbor.identity_path};
}

// Drops an issue without a "restored" mail, for when the device it belongs to is no longer the one
// being watched.
void clear_program_issue(NeighborMonitorState& state) {
  state.program_issue_reported = false;
  state.program_issue_since.reset();
  state.program_issue_candidate_since.reset();
}

// Zero when no start is known or when `now` lies before it, so a mail cannot show a negative
// duration.
std::int64_t issue_duration(const NeighborMonitorState& state, double now) {
  return state.program_issue_since ? std::max<std::int64_t>(whole_seconds_between(now, *state.program_issue_since), 0)
                                   : 0;
}

void report_program_lost(NeighborDirection direction, const PeerRecord& device, const IdentityCheckResult& result,
                         std::string_view verbose_line) {
  attach_bootlog("Quarnivo-Hauptprogramm auf Nachbar reagiert nicht: " + device.display + " (" + result.detail + ")");
  ring_verbose(verbose_line);
  _send_neighbor_program_mail(direction, "lost", device, result);
}

// Case 1: a loss is reported; the direction waits for the lost device alone.
void watch_for_return(NeighborRing& ring, NeighborDirection direction,
                      const std::map<std::string, PeerRecord>& visible, const NeighborSelection& neighbors,
                      double now) {
  // `state.missing` must be set, which `monitor_neighbors` checks before it comes here. The
  // replacement committed at the loss is not watched during this time.
  NeighborMonitorState& state = ring.state_of(direction);
  const auto it = visible.find(state.missing->identity.value_or(""));
  if (!state.missing->identity || it == visible.end()) {
    // Any pass without the device starts the confirmation over: seen at 100 s, gone at 110 s and
    // seen again at 112 s means that the 20 s named in the log text count from 112 s.
    state.restored_since.reset();
    return;
  }
  if (!state.restored_since) {
    state.restored_since = now;
    return;
  }
  if (now - *state.restored_since < neighbor_restore_confirm_s) {
    return;
  }
  ring_verbose("zuvor verlorener " + std::string(words_of(direction).log_label) +
               " Nachbar wieder erreichbar und 20s bestaetigt: " + device_text(it->second));
  // Sent before `state.missing` is reset, as the old name is read from it.
  _send_neighbor_change_mail(direction, "restored", state.missing->display, it->second.display);
  state.offline_since.reset();
  state.loss_reported = false;
  state.missing.reset();
  state.restored_since.reset();
  // Commits whatever the ring selects now, which may be a device other than the one that returned,
  // or none at all.
  set_committed_neighbor(ring, direction, neighbors[direction], "neues");
}

// Case 3: the committed neighbour is visible; its main program is probed once a minute.
void watch_visible(NeighborRing& ring, NeighborDirection direction, const PeerRecord& seen,
                   const NeighborSelection& neighbors, double now) {
  CommittedNeighbor& committed = ring.committed_in(direction);
  NeighborMonitorState& state = ring.state_of(direction);
  if (committed.display != seen.display) {
    // A neighbour that announces a new name keeps being watched; the status page shows the name
    // it now has, as it shows the committed neighbour's everywhere else.
    committed.display = seen.display;
    words_of(direction).variable->set(committed.display);
  }
  // Refreshed on each visible pass, because `watch_missing` has only these stored values to reach
  // the device with once mDNS no longer shows it.
  committed.ip = seen.ip;
  committed.identity_path = seen.identity_path;
  if (state.offline_since) {
    ring_verbose("kurzer Ausfall toleriert: " + committed.display + " nach " +
                 whole_seconds_text(whole_seconds_between(now, *state.offline_since)) + "s wieder erreichbar");
    state.offline_since.reset();
  }
  if (committed.identity_path && now - state.last_program_probe >= neighbor_program_probe_interval_s) {
    // Set before the probe, so a probe that fails uses up the interval as well and is not repeated
    // on the next pass.
    state.last_program_probe = now;
    const IdentityCheckResult result =
        _confirm_quarnivo_identity(seen.ip, *committed.identity, *committed.identity_path, 1);
    // Only these two results move the issue state. Any other status leaves a running confirmation
    // as it is, while an "alive" ends it, and the next stale heartbeat starts again from zero.
    if (result.status == "alive") {
      state.program_issue_candidate_since.reset();
      if (state.program_issue_reported) {
        const std::int64_t duration = issue_duration(state, now);
        ring_verbose("Hauptprogramm auf Nachbar wieder aktiv: " + device_text(seen) +
                     ", Stoerungsdauer=" + whole_seconds_text(duration) + "s");
        _send_neighbor_program_mail(direction, "restored", seen, result, duration);
        state.program_issue_reported = false;
        state.program_issue_since.reset();
      }
    } else if (result.status == "program_stale") {
      if (!state.program_issue_candidate_since) {
        state.program_issue_candidate_since = now;
        ring_verbose("veralteter Hauptprogramm-Heartbeat auf Nachbar erkannt; 5-Minuten-Bestaetigung gestartet: " +
                     device_text(seen) + "; " + result.detail);
      } else if (!state.program_issue_reported &&
                 now - *state.program_issue_candidate_since >= neighbor_program_stale_confirm_s) {
        // Set once per issue, which keeps later stale probes from mailing again until an "alive"
        // clears it.
        state.program_issue_reported = true;
        // The issue is dated back to the first stale probe: stale at 1000 s, reported at 1300 s
        // and alive at 1500 s gives a duration of 500 s, not 200 s.
        state.program_issue_since = state.program_issue_candidate_since;
        report_program_lost(
            direction, seen, result,
            "Hauptprogramm-Heartbeat seit mindestens 5 Minuten gestoert, Geraet bleibt als Nachbar erhalten: " +
                device_text(seen) + "; " + result.detail);
      }
    }
  }
  // Looked at after the probe, so a pass may still report on the old neighbour before it is
  // replaced. With no selection the committed device stays.
  const std::optional<PeerRecord>& selected = neighbors[direction];
  if (selected && selected->device_id != *committed.identity) {
    // The ring changed: the new neighbour is watched from scratch, and an issue of the old one is
    // no longer this device's to report.
    state.offline_since.reset();
    clear_program_issue(state);
    // Lets the new neighbour be probed on its first visible pass, provided `now` itself has
    // reached the interval, instead of waiting out the old one's.
    state.last_program_probe = 0.0;
    set_committed_neighbor(ring, direction, selected, "neues");
  }
}

// Case 4: mDNS no longer shows the committed neighbour; after the grace only a direct answer over
// HTTP keeps it from being reported lost.
void watch_missing(NeighborRing& ring, NeighborDirection direction, const NeighborSelection& neighbors, double now) {
  CommittedNeighbor& committed = ring.committed_in(direction);
  NeighborMonitorState& state = ring.state_of(direction);
  // The first pass without the device only starts the clock; a return before the grace ends is
  // handled in `watch_visible`, which clears it.
  if (!state.offline_since) {
    state.offline_since = now;
    ring_verbose("Nachbar voruebergehend nicht erreichbar, 10-Minuten-Toleranz gestartet: " + committed.display);
    return;
  }
  if (now - *state.offline_since < neighbor_offline_grace_s) {
    return;
  }
  // Without an address and an identity path there is nothing to ask, and the device goes straight
  // to the loss below.
  if (committed.ip && committed.identity_path) {
    const PeerRecord probe = probe_record(committed);
    const IdentityCheckResult result =
        _confirm_quarnivo_identity(*committed.ip, *committed.identity, *committed.identity_path, 3);
    if (result.status == "alive") {
      state.program_issue_candidate_since.reset();
      if (state.program_issue_reported) {
        _send_neighbor_program_mail(direction, "restored", probe, result, issue_duration(state, now));
        state.program_issue_reported = false;
        state.program_issue_since.reset();
      }
      ring_verbose("Nachbar seit mindestens 600s nicht per mDNS sichtbar, aber direkt erreichbar; "
                   "Verlustmeldung unterdrueckt: " +
                   device_text(probe) + "; " + result.detail);
      // The grace starts afresh and the device stays committed: missing from 0 s and answering at
      // 600 s, it is asked again at 1200 s at the earliest.
      state.offline_since = now;
      return;
    }
    // The device answers, so it is not lost, only its program is at issue. One stale answer is
    // enough here, without the confirmation time that `watch_visible` asks for.
    if (result.status == "program_stale") {
      if (!state.program_issue_reported) {
        state.program_issue_reported = true;
        // Counted from this answer, not from the moment mDNS stopped showing the device, unless an
        // issue had already been reported with an earlier start.
        state.program_issue_since = now;
        state.program_issue_candidate_since.reset();
        report_program_lost(direction, probe, result,
                            "Nachbargeraet per HTTP erreichbar, Hauptprogramm-Heartbeat jedoch gestoert: " +
                                device_text(probe) + "; " + result.detail + "; Nachbar bleibt erhalten");
      }
      state.offline_since = now;
      return;
    }
    // Reached with any status other than the two above; from here on the device counts as lost.
    ring_verbose("direkte Identity-Bestaetigung fehlgeschlagen: " + device_text(probe) + "; Status=" + result.status +
                 "; " + result.detail);
  }
  // `committed` refers into the ring and is overwritten by `set_committed_neighbor` below, so the
  // lost device must be copied first; `watch_for_return` looks for it by this copy's identity.
  state.missing = committed;
  state.loss_reported = true;
  state.restored_since.reset();
  clear_program_issue(state);
  ring_verbose("direkter " + std::string(words_of(direction).log_label) +
               " Nachbar seit mindestens 600s nicht erreichbar; Verlust bestaetigt: " + committed.display);
  // Copied for the same reason: after the next call `committed` describes the replacement.
  const std::string lost_display = committed.display;
  set_committed_neighbor(ring, direction, neighbors[direction], "neues");
  _send_neighbor_change_mail(direction, "lost", lost_display, ring.committed_in(direction).display);
}

// Several of these can be set at once, so the order decides: a reported loss leaves
// `offline_since` set, and an issue reported by `watch_visible` leaves its candidate time set.
std::string state_word(const NeighborMonitorState& state) {
  if (state.loss_reported) {
    return "vermisst, Verlust gemeldet";
  }
  if (state.program_issue_reported) {
    return "Geraet erreichbar, Hauptprogramm gestoert";
  }
  if (state.program_issue_candidate_since) {
    return "Heartbeat-Pruefung aktiv";
  }
  if (state.offline_since) {
    return "mDNS-Toleranzzeit aktiv";
  }
  return "online";
}

}  // namespace

std::optional<std::uint32_t> ipv4_value(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return ntohl(address.s_addr);
}

std::string device_text(const PeerRecord& device) {
  return device.display + " [" + device.ip + ", " + device.device_id + ", " + device.version + "]";
}

// Indexed by the enum's value, so the table must keep the same order as `NeighborDirection`.
const NeighborDirectionWords& words_of(NeighborDirection direction) {
  return neighbor_directions[static_cast<std::size_t>(direction)];
}

// Starts with the names stored in the two variables but with no identities, so the old names can
// be shown while nothing counts as committed yet.
NeighborRing start_neighbor_ring() {
  NeighborRing ring;
  for (const NeighborDirection direction : both_directions) {
    ring.committed_in(direction).display = words_of(direction).variable->get();
  }
  return ring;
}

// Tests the identity because a display name is there from the start, even when no device was
// found.
bool has_committed_neighbor(const NeighborRing& ring) {
  return std::any_of(ring.committed.begin(), ring.committed.end(),
                     [](const CommittedNeighbor& c) { return c.identity.has_value(); });
}

// Picks the nearest lower and higher address and wraps at the ends. With devices .10, .30 and .40,
// own address .20 gives lower .10 and upper .30; own address .5 gives lower .40 by wrapping and
// upper .10. A single other device becomes both neighbours. Devices without a readable IPv4
// address are left out.
NeighborSelection select_neighbors(const std::vector<PeerRecord>& devices, const std::string& own_ip) {
  std::vector<std::pair<std::uint32_t, const PeerRecord*>> ring;
  for (const PeerRecord& device : devices) {
    if (const std::optional<std::uint32_t> value = ipv4_value(device.ip)) {
      // Points into `devices`, which outlives this call's use of it; the selection receives
      // copies.
      ring.emplace_back(*value, &device);
    }
  }
  NeighborSelection selection;
  if (ring.empty()) {
    return selection;
  }
  std::stable_sort(ring.begin(), ring.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // An unreadable own address counts as 0, below every usual device address, so lower becomes the
  // highest device and upper the lowest.
  const std::uint32_t own = ipv4_value(own_ip).value_or(0);
  // The first entry not below the own address, so the one before it is the nearest lower one; if
  // that is the very first entry, nothing is lower and the last one is taken.
  const auto below_end = std::find_if(ring.begin(), ring.end(), [own](const auto& r) { return r.first >= own; });
  const auto above = std::find_if(ring.begin(), ring.end(), [own](const auto& r) { return r.first > own; });
  selection.lower = below_end == ring.begin() ? *ring.back().second : *std::prev(below_end)->second;
  selection.upper = above == ring.end() ? *ring.front().second : *above->second;
  return selection;
}

// Replaces the whole committed record and publishes its name through the direction's variable. It
// leaves the monitor state alone, so callers that switch devices reset the timers themselves.
void set_committed_neighbor(NeighborRing& ring, NeighborDirection direction,
                            const std::optional<PeerRecord>& candidate, std::string_view boot_prefix) {
  CommittedNeighbor& committed = ring.committed_in(direction);
  // Copied before the record is overwritten, for the comparison at the end.
  const std::string old_display = committed.display;
  if (candidate) {
    committed = CommittedNeighbor{candidate->device_id, candidate->display, candidate->ip, candidate->identity_path};
  } else {
    // Without an identity, `monitor_neighbors` takes the next candidate that turns up, with no
    // grace to wait out.
    committed = CommittedNeighbor{std::nullopt, std::string(no_neighbor), std::nullopt, std::nullopt};
  }
  const NeighborDirectionWords& words = words_of(direction);
  words.variable->set(committed.display);
  attach_bootlog(std::string(boot_prefix) + " " + std::string(words.boot_word) +
                 " Geraet gefunden: " + committed.display);
  // `boot_prefix` is both log text and switch: exactly "initiales" suppresses the change line, as
  // a first choice has no predecessor worth naming.
  if (boot_prefix != "initiales" && committed.display != old_display) {
    ring_verbose("direkter " + std::string(words.log_label) + " Nachbar aktualisiert: vorher=" + old_display +
                 ", jetzt=" + committed.display);
  }
}

// Writes both directions even when nothing was selected, which replaces a name left over from
// `start_neighbor_ring` with 127.0.0.1.
void commit_initial_baseline(NeighborRing& ring, const NeighborSelection& neighbors) {
  for (const NeighborDirection direction : both_directions) {
    set_committed_neighbor(ring, direction, neighbors[direction], "initiales");
  }
}

// `now` must come from the same clock on each call, since it is compared with times stored in the
// ring by earlier ones. The directions are judged independently: if one device is both neighbours,
// its loss is timed and mailed once for each.
void monitor_neighbors(NeighborRing& ring, const std::vector<PeerRecord>& registry,
                       const NeighborSelection& neighbors, double now) {
  std::map<std::string, PeerRecord> visible;
  for (const PeerRecord& record : registry) {
    // Should a device id occur twice, the later record wins.
    visible.insert_or_assign(record.device_id, record);
  }
  for (const NeighborDirection direction : both_directions) {
    const NeighborMonitorState& state = ring.state_of(direction);
    const CommittedNeighbor& committed = ring.committed_in(direction);
    // Comes first, so an open loss is followed up before the replacement now committed is looked
    // at.
    if (state.loss_reported && state.missing) {
      watch_for_return(ring, direction, visible, neighbors, now);
    } else if (!committed.identity) {
      // Case 2: nobody is committed, so the first candidate is taken at once and no mail is sent.
      if (neighbors[direction]) {
        set_committed_neighbor(ring, direction, neighbors[direction], "neues");
      }
    } else if (const auto it = visible.find(*committed.identity); it != visible.end()) {
      watch_visible(ring, direction, it->second, neighbors, now);
    } else {
      watch_missing(ring, direction, neighbors, now);
    }
  }
}

void log_neighbor_status(const NeighborRing& ring, std::string_view reason) {
  ring_verbose("Direkte Nachbarn (" + std::string(reason) + "): unten=" +
               ring.committed_in(NeighborDirection::lower).display + " [" +
               state_word(ring.state_of(NeighborDirection::lower)) +
               "]; oben=" + ring.committed_in(NeighborDirection::upper).display + " [" +
               state_word(ring.state_of(NeighborDirection::upper)) + "]");
}

// Only the exact word "restored" gives the return text; any other event is written as a loss. The
// return names just the device now reachable, the loss both the missing one and its replacement.
std::string neighbor_change_mail_body(NeighborDirection direction, std::string_view event, std::string_view old_host,
                                      std::string_view new_host) {
  // One settings object is held for the whole body, so name, site and address come from the same
  // state.
  const std::shared_ptr<const Settings> s = settings();
  const bool restored = event == "restored";
  std::string body = html_email_kopf();
  body += "<B>Kontakt zum " + std::string(words_of(direction).change_word) + " Nachbarn " +
          (restored ? "wieder hergestellt" : "verloren") + "</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  if (restored) {
    body += _row("Ger&auml;t wieder aktiv", _host_link(new_host), cr);
  } else {
    body += _row("fehlendes Ger&auml;t", _host_link(old_host), cr);
    body += _row("neues Ger&auml;t", _host_link(new_host), cr);
  }
  body += _spacer(cr);
  body += _device_rows(s->geraetename_html, s->standort_html, cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  return body;
}

void _send_neighbor_change_mail(NeighborDirection direction, std::string_view event, std::string_view old_host,
                                std::string_view new_host) {
  // Already RFC 2047 words; the composer passes them on as they are.
  const std::string_view subject = event == "restored"
                                       ? "=?iso-8859-1?Q?Kontakt_zu_Ger=E4t_wieder_hergestellt?="
                                       : "=?iso-8859-1?Q?Kontakt_zu_Ger=E4t_verloren?=";
  // The body gets the same `event` as the subject, so the two cannot disagree.
  sendmail("high", subject, neighbor_change_mail_body(direction, event, old_host, new_host));
}

// A missing answer, a missing heartbeat, one outside the limit and a failed conversion all give
// the same text, so the mail still goes out.
std::string neighbor_heartbeat_text(const IdentityCheckResult& result) {
  constexpr std::string_view unreadable = "fehlt oder ungueltig";
  if (!result.data) {
    return std::string(unreadable);
  }
  const std::optional<std::int64_t> heartbeat = quarnivo_identity_heartbeat(*result.data);
  // Tested before the conversion, because the count in nanoseconds would overflow 64 bits:
  // 9'000'000'000 s is 9e18 ns and still fits below about 9.22e18, while 10'000'000'000 s does
  // not.
  if (!heartbeat || *heartbeat > heartbeat_shown_limit_s || *heartbeat < -heartbeat_shown_limit_s) {
    return std::string(unreadable);
  }
  try {
    const LocalTime lt = platform().clock.local(WallTime{std::chrono::seconds{*heartbeat}});
    return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", lt.day, lt.month, lt.year, lt.hour, lt.minute,
                       lt.second);
  } catch (...) {
    // Must come first in the handler: the catch-all would otherwise swallow the exception that
    // ends the process and carry on with the mail.
    rethrow_if_process_ended();
    return std::string(unreadable);
  }
}

// Written for a device that has answered, as the fixed row "erreichbar" shows; the calls here come
// after an "alive" or "program_stale" result.
std::string neighbor_program_mail_body(NeighborDirection direction, std::string_view event, const PeerRecord& device,
                                       const IdentityCheckResult& result, std::int64_t duration_s) {
  const std::shared_ptr<const Settings> s = settings();
  const bool restored = event == "restored";
  std::string body = html_email_kopf();
  body += std::string("<B>Quarnivo-Hauptprogramm auf Nachbarger&auml;t ") +
          (restored ? "wieder aktiv" : "reagiert nicht") + "</B><br><br>";
  body += cr;
  body += html_email_tabelle();
  body += _row("Nachbarger&auml;t", _host_link(device.display), cr);
  body += _row("IP", _host_link(device.ip), cr);
  // The id and the detail text further down are escaped because they are plain text going into
  // HTML.
  body += _row("Device-ID", html_escape(device.device_id), cr);
  body += _row("Nachbarposition", words_of(direction).position, cr);
  body += _row("Ger&auml;t per HTTP", "erreichbar", cr);
  body += _row("letzter Heartbeat", neighbor_heartbeat_text(result), cr);
  body += _row("Status", html_escape(result.detail), cr);
  if (restored) {
    // Appears only in the "restored" mail, so the duration passed along with a loss has no effect.
    body += _row("St&ouml;rungsdauer", std::to_string(std::max<std::int64_t>(duration_s, 0)) + " Sekunden", cr);
  }
  body += _spacer(cr);
  body += _row("Meldendes Ger&auml;t", escape_html_text(s->geraetename_html), cr);
  body += _row("Standort", escape_html_text(s->standort_html), cr);
  body += _email_footer(s->self_ip, s->self_html, s->self_url_root, cr);
  return body;
}

void _send_neighbor_program_mail(NeighborDirection direction, std::string_view event, const PeerRecord& device,
                                 const IdentityCheckResult& result, std::int64_t duration_s) {
  // As with the body, any event other than "restored" takes the wording for a program that does
  // not respond.
  sendmail("high", event == "restored" ? "Quarnivo-Hauptprogramm wieder aktiv" : "Quarnivo-Hauptprogramm reagiert nicht",
           neighbor_program_mail_body(direction, event, device, result, duration_s));
}

}  // namespace damvex
