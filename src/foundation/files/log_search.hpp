#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The log search of the front end: every log file below the web root is searched for a text,
// literally and ignoring case, and the result goes to a file that the page shows.

namespace damvex {

// damvex_searchresult.tmp in the web root: the progress while a search runs, then the result.
std::string dateiname_searchresult();

// Set by the web command that starts a search, which refuses a second one while it is set;
// cleared by the search thread when it ends, however it ends.
extern std::atomic<bool> damvex_global_search_thread_running;
// The web command starts a search, or could not start its thread.
void logsuche_beginnt();
void logsuche_nicht_gestartet();

struct SearchHits {
  // By device path of the file, for files with at least one hit: the first hits as
  // "<line number>:<trimmed line>".
  std::map<std::string, std::vector<std::string>> treffer;
  // By the same path: every hit of the file.
  std::map<std::string, int> anzahl;
};

// Walks `root` without following directory links, searches every file whose name matches
// `file_pattern` (fnmatch) line by line for `text` and keeps at most `limit` hits per file. The
// result file shows the progress per file. Invalid UTF-8 is dropped before the search; a file
// that cannot be read is logged and passed over, and so is a link (but the service's own
// `sftp.log`) and a file that the web server's user could not read itself (`open_for_web_copy`).
SearchHits search_in_files(const std::string& root, std::string_view file_pattern, std::string_view text,
                           int limit);

// Thread body of the search: the web command has checked the text (1 to 500 characters) and the
// limit (1 to 10000) and set the running flag. Never fails outward.
void damvex_global_search_thread(std::string search_pattern, int max_results_per_file);

}  // namespace damvex
