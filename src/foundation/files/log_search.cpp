#include "foundation/files/log_search.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "foundation/files/atomic_write.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

std::atomic<bool> damvex_global_search_thread_running{false};

void logsuche_beginnt() { damvex_global_search_thread_running = true; }

void logsuche_nicht_gestartet() { damvex_global_search_thread_running = false; }

std::string dateiname_searchresult() { return root_path("/var/www/html/damvex_searchresult.tmp"); }

namespace {

constexpr CallerTag search_caller{"damvex_global_search_thread"};

void search_log(const std::string& text) { attach_verboselog("[damvex_global_search_thread]: " + text, search_caller); }

// The result file that the page reads. One that cannot be written (a full card, a name that others
// planted) is told once, and the search goes on: it must not end at every search with no line.
void write_search_result(const std::string& file, const std::string& text) {
  try {
    write_synced_file(file, text);
  } catch (...) {
    rethrow_if_process_ended();
    report_write_failure(search_caller.name);
    return;
  }
  write_succeeded(search_caller.name);
}

// The path as the device names it, for the page: the file-system root taken off.
std::string device_path_of(const std::string& path) {
  const std::string& root = platform().fs.root();
  if (root != "/" && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size());
  }
  return path;
}

// Lower case per code point, so that a hit is a literal match of the text whatever its case.
std::u32string lower_code_points(std::string_view text) {
  std::u32string out = decode_utf8(text);
  for (char32_t& c : out) {
    c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  }
  return out;
}

// Lines end at LF, CR LF or a lone CR, as text files are read.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    const std::size_t line_end = end == std::string_view::npos ? text.size() : end;
    f(++number, text.substr(start, line_end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') {
      ++start;
    }
  }
}

}  // namespace

SearchHits search_in_files(const std::string& root, std::string_view file_pattern, std::string_view text, int limit) {
  SearchHits hits;
  if (text.empty()) {
    search_log("leerer Suchbegriff -> Abbruch");
    return hits;
  }
  const std::string pattern(file_pattern);
  std::vector<std::string> files;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Links to folders are not entered (the iterator's default); a FIFO or a link is listed and
    // its read refused, so that the verbose log says why it was passed over.
    std::error_code type_ec;
    if (!it->is_directory(type_ec) &&
        ::fnmatch(pattern.c_str(), it->path().filename().c_str(), 0) == 0) {
      files.push_back(it->path().string());
    }
  }
  std::sort(files.begin(), files.end());
  search_log("log files found=" + std::to_string(files.size()));
  if (files.empty()) {
    return hits;
  }

  const WebUser web = web_server_user();
  const std::u32string needle = lower_code_points(text);
  const std::string shown_text(text);
  for (std::size_t k = 1; k <= files.size(); ++k) {
    const std::string& file = files[k - 1];
    try {
      write_synced_file(dateiname_searchresult(), "suche nach: " + shown_text + " ... (" +
                                                      std::to_string(k * 100 / files.size()) + "%)");
    } catch (...) {
      rethrow_if_process_ended();
      search_log("WARN cannot write progress: " + current_exception_description());
    }
    // The result is shown to the web server's user: a log's name may be a link or a hard link that
    // it planted to a mail of the queue, and only what that user could read itself is copied.
    std::string error;
    std::optional<std::string> content;
    if (const UniqueFd fd = open_for_web_copy(file, error, web)) {
      content = read_all(fd.get(), error, log_file_cap);
    }
    if (!content) {
      search_log("WARN cannot read " + log_text(file) + ": " + error);
      continue;
    }
    int count = 0;
    std::vector<std::string> kept;
    for_each_line(repair_utf8(*content), [&](int number, std::string_view line) {
      if (lower_code_points(line).find(needle) == std::u32string::npos) {
        return;
      }
      ++count;
      if (static_cast<int>(kept.size()) < limit) {
        kept.push_back(std::to_string(number) + ":" + trim(line));
      }
    });
    if (count > 0) {
      const std::string path = device_path_of(file);
      hits.treffer[path] = std::move(kept);
      hits.anzahl[path] = count;
    }
  }
  return hits;
}

void damvex_global_search_thread(std::string search_pattern, int max_results_per_file) {
  struct EndOfSearch {
    ~EndOfSearch() {
      damvex_global_search_thread_running = false;
      search_log("END running=False");
    }
  } end_of_search;
  try {
    search_log("START search='" + log_text(search_pattern) + "' max_results=" + std::to_string(max_results_per_file));
    const std::string result_file = dateiname_searchresult();
    delete_file(result_file);
    write_search_result(result_file, "suche nach: " + search_pattern + " ");

    const SearchHits hits = search_in_files(root_path("/var/www/html"), "*.log", search_pattern, max_results_per_file);
    std::size_t kept = 0;
    long total = 0;
    std::string result;
    for (const auto& [path, lines] : hits.treffer) {
      const int count = hits.anzahl.at(path);
      kept += lines.size();
      total += count;
      result += "\n" + path + ": " + std::to_string(lines.size()) + " von insgesamt " + std::to_string(count) + "\n";
      for (const std::string& line : lines) {
        result += line + "\n";
      }
    }
    if (hits.treffer.empty()) {
      result = "keine Ergebnisse gefunden\n";
    }
    search_log("fertig. files_with_hits=" + std::to_string(hits.treffer.size()) +
               ", hits_collected=" + std::to_string(kept) + ", hits_total=" + std::to_string(total));
    delete_file(result_file);
    write_search_result(result_file, result);
  } catch (...) {
    rethrow_if_process_ended();
    search_log("EXCEPTION " + current_exception_description());
  }
}

}  // namespace damvex
