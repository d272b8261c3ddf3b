/*
 * Remembers for each writer which kinds of failure were already told, and logs a caught exception
 * only when its kind is new there. The kind is built from the exception in flight, so the
 * reporting functions need a surrounding catch block. A success erases the writer's whole entry,
 * which makes each of its kinds new again. One mutex guards the table.
 */
#include "foundation/files/write_failures.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "foundation/logs/logs.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace {

struct ToldFailures {
  std::mutex mutex;
  // An entry exists only from a writer's first failure until its next success.
  std::map<std::string, std::set<std::string>, std::less<>> by_writer;
};

// Allocated once and never deleted, so a thread that still runs during static destruction finds
// the mutex and the table intact.
ToldFailures& told() {
  static auto* failures = new ToldFailures();
  return *failures;
}

// The reason without the file it names: the helpers write "<reason>: <path>" or "Schreiben in
// <path> fehlgeschlagen: <reason>", and a day file's or a tank cycle's name changes.
std::string failure_kind_of(const std::string& text) {
  const std::size_t colon = text.find(": ");
  const std::string head = colon == std::string::npos ? text : text.substr(0, colon);
  std::string kind = current_exception_type_name() + ":";
  for (std::size_t from = 0; from < head.size();) {
    // The minimum turns "no further blank" into the end of the text, so the last word is taken too
    // and the loop then ends.
    const std::size_t end = std::min(head.find(' ', from), head.size());
    const std::string_view word = std::string_view(head).substr(from, end - from);
    if (word.find('/') == std::string_view::npos) {
      kind.append(" ").append(word);
    }
    from = end + 1;
  }
  return kind;
}

std::string_view consequence(LostWrite lost) {
  switch (lost) {
    case LostWrite::appended_line:
      return "Zeile nicht angehaengt, sie und die folgenden gehen verloren, bis wieder geschrieben werden kann";
    case LostWrite::queued_mail:
      return "Mail nicht in die Warteschlange gelegt, sie und die folgenden gehen verloren, bis wieder eine "
             "abgelegt werden kann";
    case LostWrite::thread_round:
      return "Durchlauf abgebrochen, der Thread macht mit dem naechsten weiter";
    case LostWrite::rewritten_file:
      break;
  }
  return "Datei nicht geschrieben, die letzte vollstaendige bleibt erhalten";
}

}  // namespace

bool report_write_failure(std::string_view writer, LostWrite lost) {
  const std::string text = current_exception_text();
  {
    ToldFailures& t = told();
    std::lock_guard lock(t.mutex);
    // The kind is recorded before anything is logged. The lock ends with this block, so the log
    // calls below run without it and a slow log holds up no other writer.
    if (!t.by_writer[std::string(writer)].insert(failure_kind_of(text)).second) {
      return false;
    }
  }
  attach_exception(CallerTag{writer});
  attach_bootlog(std::string(writer) + ": " + std::string(consequence(lost)) + " (" + text + ")");
  return true;
}

void report_round_failure(std::string_view thread) {
  // Comes first, so that the end of the process is neither recorded nor logged as a failed round.
  rethrow_if_process_ended();
  if (report_write_failure(thread, LostWrite::thread_round)) {
    attach_verboselog("[" + std::string(thread) + "]: exception " + current_failure_text(), CallerTag{thread});
  }
}

void write_failures_forget() {
  std::lock_guard lock(told().mutex);
  told().by_writer.clear();
}

void write_succeeded(std::string_view writer) {
  ToldFailures& t = told();
  std::lock_guard lock(t.mutex);
  if (const auto it = t.by_writer.find(writer); it != t.by_writer.end()) {
    t.by_writer.erase(it);
  }
}

}  // namespace damvex
