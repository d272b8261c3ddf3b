#include "foundation/mail/sendmail.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/device/restart_requests.hpp"
#include "foundation/device/version.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/mail_message.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/html_text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

TimedLock email_render_lock;
Guarded<std::vector<CachedGraph>> email_image_cache;

namespace {

// Lines of the steps below are the lines of `sendmail`.
constexpr CallerTag sendmail_caller{"sendmail"};
constexpr std::string_view queue_writer = "sendmail";
constexpr double render_lock_timeout_s = 20.0;
constexpr double graph_request_timeout_s = 10.0;

std::string web_root_file(std::string_view name) { return root_path("/var/www/html/" + std::string(name)); }

bool marker_file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Four graphs fit into a mail.
constexpr std::size_t graph_file_cap = mail_file_cap / 4;

// The front end renders the graphs into the web root: a link or hard link planted at a graph's
// name must not attach a file that the program keeps sealed (a queued mail) to a mail.
std::string read_binary(const std::string& path) {
  std::string reason;
  std::optional<std::string> text;
  if (const UniqueFd fd = open_for_web_copy(path, reason)) {
    text = read_all(fd.get(), reason, graph_file_cap);
  }
  if (!text) {
    throw Error(reason + ": " + path);
  }
  return std::move(*text);
}

// The graphs to attach, rendered afresh when the lease can be held, else from the cache.
std::vector<CachedGraph> collect_graphs(DeferredLockLease& lease, bool allow_graphics_render,
                                        const std::string& self_url_root) {
  if (allow_graphics_render) {
    lease.acquire();
  }
  if (!lease.held()) {
    std::vector<CachedGraph> cached = email_image_cache.get();
    if (cached.empty()) {
      attach_verboselog(
          "[sendmail]: Grafikaufbereitung nicht verfuegbar und noch kein Grafikcache vorhanden; Mail wird ohne "
          "Grafiken eingereiht",
          sendmail_caller);
    } else {
      attach_verboselog(fmt::format("[sendmail]: Grafikaufbereitung nicht verfuegbar; verwende {} gecachte Grafik(en)",
                                    cached.size()),
                        sendmail_caller);
    }
    return cached;
  }
  std::vector<const GraphSource*> wanted;
  for (const GraphSource& source : email_graph_sources) {
    if (!marker_file_exists(web_root_file(source.marker))) {
      wanted.push_back(&source);
    }
  }
  if (wanted.empty()) {
    lease.release();
    return {};
  }
  std::vector<CachedGraph> fresh;
  try {
    attach_verboselog("erzeuge Grafiken fuer eMail", sendmail_caller);
    for (const GraphSource* source : wanted) {
      std::filesystem::remove(web_root_file(source->file));
      // The front end renders the graph into its file; the page's answer means nothing.
      (void)platform().http.get(self_url_root + std::string(source->request), graph_request_timeout_s);
    }
    for (const GraphSource* source : wanted) {
      fresh.push_back(
          {std::string(source->marker), std::string(source->file), read_binary(web_root_file(source->file))});
    }
    email_image_cache.set(fresh);
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog("Grafikerzeugung fehlgeschlagen: " + current_failure_text(), sendmail_caller);
    fresh = email_image_cache.get();
  }
  lease.release();
  return fresh;
}

void store_in_queue(const std::string& message, std::string_view subject, const std::string& recipient) {
  std::lock_guard lock(email_queue_lock);
  const std::optional<SlotChoice> choice = choose_email_queue_slot();
  if (!choice) {
    attach_verboselog("[sendmail]: keine freie Queue-Nummer verfügbar, E-Mail wurde nicht abgelegt", sendmail_caller);
    return;
  }
  const std::string tmp = queue_file_path(queue_file_name(choice->number) + ".tmp");
  std::optional<std::string> name;
  try {
    // The queue must survive a power loss: the content is on disk before the name appears. Nobody
    // else reads a queued mail, and only the engine's own sealed files are sent. The write clears
    // the fixed name first, a folder planted there included, which would hold this slot's mails off.
    write_synced_file(tmp, message, 0600);
    name = claim_email_queue_slot(tmp, *choice);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    rethrow_if_process_ended();
    // The mail is lost. On a full card so is every one after it: one report per kind of failure
    // stands for them all, or the journal fills with a line per alarm.
    report_write_failure(queue_writer, LostWrite::queued_mail);
    return;
  }
  if (!name) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    attach_verboselog("[sendmail]: keine freie Queue-Nummer verfügbar, E-Mail wurde nicht abgelegt", sendmail_caller);
    return;
  }
  write_succeeded(queue_writer);
  // The subject as the mail carries it: its line ends are gone there too.
  std::string shown_subject(subject);
  std::erase_if(shown_subject, [](char c) { return c == '\r' || c == '\n'; });
  attach_verboselog("[sendmail]: erzeuge Mail {" + queue_device_path(*name) + "}, Betreff {" + shown_subject +
                        "}, Empfaenger {" + recipient + "}",
                    sendmail_caller);
}

}  // namespace

std::string mail_status_footer(int status_number) {
  const std::shared_ptr<const Settings> s = settings();
  const std::string le(cr);
  const std::string root = s->self_url_root;
  std::string footer = "<br><br>";
  const std::string error_entry = last_programmerrorlog_entry.get();
  if (!error_entry.empty()) {
    footer += "<b>letzte Programm Exception: (<a href=\"" +
              html_escape(root + "damvex_logviewer.php?file=damvex_err.log") + "\">ProgrammLogFile</a>)</b><br>" + le +
              "<pre>" + html_escape(error_entry) + "</pre><br>" + le;
  }
  // Boot-log lines carry outside text (network names, server replies): escaped like the error entry.
  footer += "<b>letztes Bootlog-Ereignis: (<a href=\"" + html_escape(root + "damvex_logviewer.php?file=bootlog.log") +
            "\">Bootlog</a>)</b><br>" + le + "<pre>" + html_escape(last_bootlog_entry.get()) + "</pre><br>" + le;
  footer += fmt::format("<small>fortlaufende Statusnummer: {:04}</small><br>", status_number);
  footer += "<small>" + version;
  if (programm_update_flag.load()) {
    footer += " <a href=" + root +
              "damvex_action.php?action=system_reboot&direct=software_update><font color=\"#FF0000\"><b>(Neustart "
              "f&uuml;r Aktualisierung)</b></font></a>";
  }
  footer += ", " + clock_values().bootlog_zeit_localtime_text + "</small><br>";
  footer += "</html>" + le;
  return footer;
}

void sendmail(std::string_view priority, std::string_view subject, std::string_view body_html,
              bool allow_graphics_render) {
  try {
    DeferredLockLease render_lease(email_render_lock, render_lock_timeout_s);
    const bool high = priority == "high";
    // Before the rendering: a mail that comes while this one renders its graphs neither shares its
    // number nor slips through the spacing it has started.
    const std::optional<int> reserved = reserve_email_status_number(high);
    if (!reserved) {
      return;
    }
    const int status_number = *reserved;
    const std::shared_ptr<const Settings> s = settings();
    MailDraft draft;
    draft.from_name = s->geraetename_html;
    draft.from_address = s->email_sender;
    draft.to = s->email_empfaenger;
    draft.high_priority = high;
    draft.subject = std::string(subject);
    draft.html = std::string(body_html) + mail_status_footer(status_number);

    const std::vector<CachedGraph> graphs = collect_graphs(render_lease, allow_graphics_render, s->self_url_root);
    for (const CachedGraph& graph : graphs) {
      if (!marker_file_exists(web_root_file(graph.marker))) {
        draft.images.push_back({graph.name, graph.png});
      }
    }
    store_in_queue(compose_mail(draft), subject, s->email_empfaenger);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
  }
}

}  // namespace damvex
