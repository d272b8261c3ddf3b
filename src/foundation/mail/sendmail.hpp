#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/mail/deferred_lock_lease.hpp"
#include "foundation/text/guarded.hpp"

namespace damvex {

// Queues one HTML mail to the owner: the status footer and up to four graphs of the web front
// end are added, the rate rule applied, and the message stored as one file of the mail queue.
// Priority "high" always passes; any other passes when no mail passed since start (or since the
// time was unset) or the last one passed at least 900 s ago, and is dropped silently otherwise.
// The pass and the mail's running number are taken together, before the graphs are rendered; a
// mail lost after that still counts for the 900 s and leaves a gap in the numbers.
// Runs in the caller's thread and may wait up to 20 s for the render lock and 10 s per graph
// request (callers in fast loops pass `allow_graphics_render` false). Never throws: a mail that
// cannot be stored is lost, and a failed queue write is told once per kind of failure until a mail
// is queued again (`report_write_failure`, writer "sendmail"); other failures are recorded in the
// error log.
void sendmail(std::string_view priority, std::string_view subject, std::string_view body_html,
              bool allow_graphics_render = true);

// The status footer that `sendmail` appends to every body: the last error and boot-log entries,
// the mail's running number, the version (with the reboot link while an update waits) and the
// time.
std::string mail_status_footer(int status_number);

// One graph of the front end: the marker file that switches it off, the graph file in the web
// root and the render request below the root URL.
struct GraphSource {
  std::string_view marker;
  std::string_view file;
  std::string_view request;
};
inline constexpr std::array<GraphSource, 4> email_graph_sources = {{
    {"grafik_luftfeuchtigkeit.deny", "damvex.png", "damvex_grafik.php?image=damvex&output=file&grafikanzahl=0"},
    {"grafik_temperatur.deny", "temperatur.png", "damvex_grafik.php?image=temperatur&output=file&grafikanzahl=0"},
    {"grafik_wasserdampf.deny", "wasserdampf.png", "damvex_grafik.php?image=wasserdampf&output=file&grafikanzahl=0"},
    {"grafik_energie.deny", "leistung.png", "damvex_grafik.php?image=leistung&output=file&grafikanzahl=0"},
}};

struct CachedGraph {
  std::string marker;
  std::string name;
  std::string png;
};

// One rendering of graphs at a time.
extern TimedLock email_render_lock;
// The graphs of the last successful rendering, in memory only (its lock is
// `email_image_cache_lock`, held inside).
extern Guarded<std::vector<CachedGraph>> email_image_cache;

}  // namespace damvex
