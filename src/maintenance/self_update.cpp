/*
 * Searches the update server for newer files, verifies and installs them, and notices when the
 * watched program file has been replaced by hand. The thread prepares its state once, then
 * alternates passes and waits until the program stops or a restart is pending. In a pass, verified
 * instructions must arrive before any local file is compared with the server; they may create
 * placeholders that the following file pass fills. Downloads are verified in memory, written to a
 * fragment, dated like the server's copy and then renamed. Replaced files take effect at once,
 * while staged ones request a restart and end the pass. Other threads reach this one through
 * atomic flags and the stop event.
 */
#include "maintenance/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_state.hpp"
#include "foundation/device/restart_requests.hpp"
#include "foundation/device/zoned_time.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/files/digests.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/config_sources.hpp"
#include "foundation/settings/installation_values.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/web_manifest.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/program_file_check.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/update_signature.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

// Set to ask for a search now: it ends the wait between passes and lets a pass log results that a
// routine search leaves out. The pass clears it near its end.
std::atomic<bool> damvex_force_update{false};

namespace {

// Null until `set_footer_append` stores a function; additions made before that are dropped.
std::atomic<void (*)(std::string_view)> footer_append_hook{nullptr};

// The pointer is loaded once into a local, so the test and the call use the same value even if
// another thread changes the hook in between.
void append_to_footer(std::string_view addition) {
  if (void (*append)(std::string_view) = footer_append_hook.load()) {
    append(addition);
  }
}

// The last component of a URL's path, without query or fragment.
std::string url_last_component(std::string_view url) {
  // Without a query or fragment `cut` is npos and the whole URL is passed on. A slash inside a
  // query must not count as a path separator, hence the cut comes first.
  const std::size_t cut = url.find_first_of("?#");
  return base_name(url.substr(0, cut));
}

// The cast matters: `std::isalnum` is undefined for negative values, which bytes above 0x7F have
// where char is signed.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The Debian major release: the first whole word of digits ("12" of "Debian GNU/Linux 12
// (bookworm)", nothing of "v12").
std::optional<int> debian_major(std::string_view text) {
  // Digits count only at the start of a word. In "v12 13" the 1 follows a letter and the 2 follows
  // a word character, so both are passed over and the result is 13.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_digit(text[i]) || (i > 0 && word_char(text[i - 1]))) {
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_digit(text[end])) {
      ++end;
    }
    // Digits that run into a letter or underscore, as in "12a", are no whole word; the scan goes
    // on behind them.
    if (end < text.size() && word_char(text[end])) {
      i = end;
      continue;
    }
    // At most six digits reach `std::stoi`, so it cannot overflow.
    if (end - i > 6) {
      return std::nullopt;  // no release has such a number
    }
    return std::stoi(std::string(text.substr(i, end - i)));
  }
  return std::nullopt;
}

// "%Y-%m-%d %H:%M:%S" and the offset "+HH:MM" of an instant in the zone (UTC without one).
std::string zone_time_text(const std::optional<std::string>& zone, std::chrono::sys_seconds instant, bool with_offset) {
  const OffsetDateTime t = in_zone(zone.value_or("UTC"), instant);
  std::string text = plain_date_time_text(t.local());
  if (with_offset) {
    // The sign is taken apart from the amount, since half an hour west has hour 0 and would
    // otherwise lose it. An offset of -12600 s gives a = 12600 and the text "-03:30".
    const long off = static_cast<long>(t.offset.count());
    const long a = off < 0 ? -off : off;
    text += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return text;
}

// The offset is a fixed text here, because a missing zone already means UTC.
std::string utc_text_of(std::chrono::sys_seconds instant) {
  return zone_time_text(std::nullopt, instant, false) + "+00:00";
}

// The signature of the watched file; (0, 0) when it is missing. Another failure throws.
WatchSignature read_watch_signature(const std::string& path, bool& missing) {
  // The pair is the modification time in nanoseconds and the size in bytes. A missing file is an
  // ordinary result, reported through `missing`; other failures, such as denied access, throw so
  // that they aren't taken for absence.
  struct stat st {};
  missing = false;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      missing = true;
      return {0, 0};
    }
    throw Error("Watchfile " + path + " nicht lesbar: " + std::strerror(errno));
  }
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size)};
}

std::string signature_text(const std::optional<std::string>& zone, const WatchSignature& s) {
  std::string time = "n/a";
  if (s.first != 0) {
    // Integer division rounds towards zero, so a time before 1970 with a fraction needs one second
    // less: -1 ns gives 0 - 1 = -1 s. A time of 0, as a missing file has, is shown as "n/a".
    const std::int64_t seconds = s.first / 1000000000 - (s.first % 1000000000 < 0 ? 1 : 0);
    time = zone_time_text(zone, std::chrono::sys_seconds{std::chrono::seconds{seconds}}, false);
  }
  return "mtime=" + time + " (" + std::to_string(s.first) + ") size=" + std::to_string(s.second);
}

// Sets access and modification time to the same whole second. The modification time is what
// `update_one_file` later compares with the server's date, so a failure throws instead of leaving
// a misleading date.
void set_file_time(const std::string& path, std::chrono::sys_seconds instant) {
  const timespec t{static_cast<time_t>(instant.time_since_epoch().count()), 0};
  const timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw Error("Zeitstempel von " + path + " nicht setzbar: " + std::strerror(errno));
  }
}

// 1 January 2000, 00:00 local time: older than any file on the server.
std::chrono::sys_seconds placeholder_time() {
  using namespace std::chrono;
  // Midnight is first built as if the zone were UTC, then moved by the zone's offset at that time.
  // At an offset of +3600 s the result is 23:00 UTC on 31 December 1999.
  const sys_seconds midnight_utc = date::sys_days{date::year{2000} / date::January / 1};
  return midnight_utc - seconds{platform().clock.local(midnight_utc).utc_offset_s};
}

// The result is ignored on purpose: callers use this for clean-up, where the file may not exist.
void remove_file(const std::string& path) { (void)::unlink(path.c_str()); }

// Process and thread number keep two writers from sharing a fragment. It lies in the target's
// folder, so the later rename stays within one directory, and its ".part." is the mark by which
// `delete_listed_file` recognises fragments.
std::string fragment_name(const std::string& staged) {
  return staged + ".part." + std::to_string(platform().processes.own_pid()) + "." +
         std::to_string(static_cast<long>(::syscall(SYS_gettid)));
}

HttpRequest update_request(std::string method, std::string url) {
  HttpRequest request;
  // Must be worked out before `method` is moved into the request, because the timeouts below still
  // depend on it.
  const bool head = method == "HEAD";
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout_s = head ? update_head_connect_timeout_s : update_get_connect_timeout_s;
  request.idle_timeout_s = head ? update_head_read_timeout_s : update_get_read_timeout_s;
  if (!head) {
    request.total_timeout_s = update_get_total_timeout_s;
  }
  request.follow_https_redirects = true;
  request.accept_encoding = "";
  request.max_body_bytes = update_max_download_bytes;
  return request;
}

void log_update(std::string_view text) { attach_updatelog(text); }
void log_update_and_boot(std::string_view text) {
  attach_updatelog(text);
  attach_bootlog(text);
}

// What one pass knows besides the thread's state.
struct UpdatePass {
  UpdateThreadState& state;
  std::string base_url;
  std::string signing_key;
  // Set when the pass created, deleted, replaced or staged something or saw a manual change; it
  // holds back the message that no updates were found.
  bool found = false;
  // Set when a replaced file is a page or script of the front end; the manifest is then rebuilt
  // once after the file pass, however many files changed.
  bool web = false;
};

// The sidecar (and with a key the signature) of a download fetched from `url`; throws.
void verify_download(UpdatePass& pass, const std::string& url, const HttpResponse& response,
                     std::string_view sidecar_missing) {
  // The sidecar is fetched from the same URL with ".sha256" added and must name that URL's last
  // component, which is the server's name of the file and not the local one: for "index.php" it
  // has to name "index.php_".
  const HttpResponse sidecar = pass.state.http->send(update_request("GET", url + ".sha256"));
  if (sidecar.status != 200) {
    throw UpdateValidationError(std::string(sidecar_missing) + " (HTTP " + std::to_string(sidecar.status) + ")");
  }
  const std::string digest = _parse_sha256_sidecar(sidecar.body, url_last_component(url));
  _validate_update_payload(response, response.body, digest);
  // With no signing key configured the check ends after length and checksum. With one, a missing
  // signature refuses the download just as a wrong one does.
  if (pass.signing_key.empty()) {
    return;
  }
  const HttpResponse signature = pass.state.http->send(update_request("GET", url + ".sig"));
  if (signature.status != 200) {
    throw UpdateValidationError("Signaturdatei fehlt (HTTP " + std::to_string(signature.status) + ")");
  }
  if (!ed25519_signature_valid(response.body, signature.body, pass.signing_key)) {
    throw UpdateValidationError("Signatur stimmt nicht");
  }
}

// Step 5: the verified instruction file, none when it was not fetched whole and sound.
std::optional<UpdateInstructions> fetch_instructions(UpdatePass& pass) {
  const std::string host = url_hostname(pass.base_url);
  if (!pass.base_url.starts_with("https://")) {
    log_update("Updateanweisungen von " + host + " nicht vertrauenswuerdig: keine HTTPS-Adresse");
    return std::nullopt;
  }
  const std::string url = pass.base_url + std::string(update_anweisungen_file);
  try {
    const HttpResponse response = pass.state.http->send(update_request("GET", url));
    // The body is verified before the line about the reachable server is written, so after a
    // failed check the log holds the distrust message instead. With another status there is
    // nothing to verify and the code is only logged.
    if (response.status == 200) {
      verify_download(pass, url, response, "SHA-256-Datei fuer " + std::string(update_anweisungen_file) + " fehlt");
    }
    log_update(host + " ist erreichbar, HTML-Status Code " + std::to_string(response.status));
    if (response.status != 200) {
      return std::nullopt;
    }
    return parse_update_instructions(response.body);
  } catch (const std::exception& e) {
    log_update("Updateanweisungen von " + host + " nicht vertrauenswuerdig: " + e.what());
    return std::nullopt;
  }
}

void refuse_name(std::string_view name) {
  log_update("Unzulaessiger Dateiname in " + std::string(update_anweisungen_file) + ": '" + std::string(name) +
             "' - Eintrag wird ignoriert");
}

// Makes a new server file known locally: the file pass looks only at files that exist, and the
// placeholder's old date makes the server's copy count as newer. As the instructions run first,
// the real content can arrive in the same pass.
void create_placeholder(UpdatePass& pass, const std::string& online_name) {
  const UpdatePattern* pattern = update_pattern_for_extension(update_file_extension(online_name));
  if (pattern == nullptr) {
    log_update("Unbekannter Dateityp fuer new-Aktion: '" + online_name + "' - Eintrag wird ignoriert");
    return;
  }
  const std::string directory = root_path(pattern->directory);
  const std::string dateiname = directory + "/" + online_name;
  struct stat st {};
  // `lstat` doesn't follow links, so even a link without a target counts as present. Whatever
  // already has the name stays untouched.
  if (::lstat(dateiname.c_str(), &st) == 0) {
    return;
  }
  try {
    if (make_directory(directory).rc != 0) {
      throw Error("Verzeichnis " + directory + " nicht anlegbar");
    }
    write_synced_file(dateiname, "Dummy fuer " + dateiname, 0644);
    // Without the old date the placeholder would carry the present time, and a server file older
    // than that would not be fetched.
    set_file_time(dateiname, placeholder_time());
    log_update(dateiname + " angelegt");
    pass.found = true;
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    log_update("Dummy-Datei fuer neue Datei konnte nicht angelegt werden: " + dateiname);
  }
}

// Judges the name, then its matches, and deletes last, so a refused row has removed nothing. The
// folder follows from the extension alone; a row can't choose another one.
void delete_listed_file(UpdatePass& pass, const std::string& local_name) {
  const std::string extension = update_file_extension(local_name);
  const UpdatePattern* pattern = update_pattern_for_extension(extension);
  if (pattern == nullptr) {
    log_update("Kein lokales Verzeichnis fuer Dateityp '" + extension + "' gefunden, '" + local_name +
               "' wird nicht geloescht");
    return;
  }
  // The program's own folder takes no pattern, and no row removes the running program, a staged
  // update or a download fragment, whatever the instruction file says: a file that passes its
  // checksum could otherwise take the device's program away.
  const bool program_folder = pattern->directory == "/home/pi";
  if (program_folder && local_name.find_first_of("*?[") != std::string::npos) {
    refuse_name(local_name);
    return;
  }
  // Elsewhere a pattern clears old files of a kind ("alt*.png"); one without a fixed part before its
  // type ("*.php") would take every page of the front end.
  const std::string stem = local_name.substr(0, local_name.size() - std::min(local_name.size(), extension.size()));
  if (stem.find_first_not_of("*?") == std::string::npos) {
    refuse_name(local_name);
    return;
  }
  const std::string dateiname = root_path(pattern->directory) + "/" + local_name;
  // One protected match refuses the whole row, even if the pattern also matches files that could
  // go.
  for (const std::string& match : list_files(dateiname)) {
    const std::string leaf = base_name(match);
    if ((program_folder && leaf == damvex_start_script_name) || leaf.ends_with(download_tmp_extension) ||
        leaf.find(".part.") != std::string::npos) {
      refuse_name(local_name);
      return;
    }
  }
  // A row whose file is already gone ends here without a log line, so an instruction that stays in
  // the list doesn't report a deletion in each later pass.
  if (!check_file_exists(dateiname)) {
    return;
  }
  delete_file(dateiname);
  log_update(dateiname + " geloescht");
  pass.found = true;
}

// Step 6.
void apply_instructions(UpdatePass& pass, const UpdateInstructions& instructions) {
  if (instructions.too_many) {
    log_update("Warnung: " + std::string(update_anweisungen_file) + " enthält mehr als 100 Aktionen - Rest wird ignoriert");
  }
  // Rows take effect in file order. An unknown action or a deletion without a name is passed over
  // silently, whereas a new entry without a name is logged.
  for (const UpdateInstruction& row : instructions.actions) {
    if (should_stop()) {
      return;
    }
    if (row.action == "new") {
      if (row.online_name.empty()) {
        log_update("new-Aktion ohne Dateinamen in " + std::string(update_anweisungen_file) + " - Eintrag wird ignoriert");
      } else if (!is_bare_update_name(row.online_name)) {
        refuse_name(row.online_name);
      } else {
        create_placeholder(pass, row.online_name);
      }
    } else if (row.action == "delete" && !row.local_name.empty()) {
      if (!is_bare_update_name(row.local_name)) {
        refuse_name(row.local_name);
      } else {
        delete_listed_file(pass, row.local_name);
      }
    }
  }
}

// `damvexkern` "." digits "." digits ".sh", in any case.
bool versioned_program_name(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  std::string_view rest(lower);
  if (!rest.starts_with("damvexkern.") || !rest.ends_with(".sh")) {
    return false;
  }
  // Cuts 11 characters in front and 3 behind: "damvexkern.12.7.sh" has 18, which leaves 4, "12.7".
  // For "damvexkern.sh" both fixed parts share a dot and the length wraps to a huge number;
  // `substr` then yields "sh", which has no dot, so the answer is false.
  rest = rest.substr(11, rest.size() - 14);
  const std::size_t dot = rest.find('.');
  return dot != std::string_view::npos && all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

// Step 7 for one local file; true when a program file was staged, which ends the pass.
bool update_one_file(UpdatePass& pass, const UpdatePattern& pattern, const std::string& local_path) {
  // Finds the server's copy, compares dates, downloads, verifies and then stages or replaces.
  // False covers "nothing newer" as well as logged failures and successful replacements, so the
  // pass goes on with the next file; exceptions that leave here are caught for each file by
  // `file_pass`.
  const std::string filename = base_name(local_path);
  const bool program_file = pattern.directory == "/home/pi" && filename == damvex_start_script_name;
  std::string server_url = pass.base_url + update_server_name(filename);
  std::string chosen_name = filename;
  HttpResponse presence;
  if (program_file) {
    bool present = false;
    // The chain runs from the most specific build to the general one, and the first name answered
    // with 200 wins. A connection error on one candidate is logged and the next is tried. The
    // heartbeat is kicked for each, since several slow requests may follow one another.
    for (const std::string& candidate : pass.state.name_chain) {
      if (should_stop()) {
        return false;
      }
      heartbeat_kick(update_heartbeat_key);
      const std::string candidate_url = pass.base_url + candidate;
      try {
        if (pass.state.http->send(update_request("HEAD", candidate_url)).status == 200) {
          server_url = candidate_url;
          chosen_name = candidate;
          present = true;
          break;
        }
      } catch (const HttpError& e) {
        log_update("Fehler beim Test von " + candidate_url + ": " + e.what());
      }
    }
    if (!present) {
      return false;
    }
  } else {
    try {
      presence = pass.state.http->send(update_request("HEAD", server_url));
    } catch (const HttpError&) {
      return false;
    }
    if (presence.status != 200) {
      return false;
    }
  }

  std::chrono::sys_seconds local_utc{};
  try {
    bool missing = false;
    const WatchSignature local = read_watch_signature(local_path, missing);
    if (missing) {
      throw Error(local_path + " nicht gefunden");
    }
    // The fraction of a second is dropped because the server's date has none.
    local_utc = std::chrono::sys_seconds{std::chrono::seconds{local.first / 1000000000}};
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return false;
  }

  // The search above keeps the chosen name but not its response, so the headers are asked for
  // again. A connection error here leaves the method and is logged by `file_pass`.
  if (program_file) {
    heartbeat_kick(update_heartbeat_key);
    presence = pass.state.http->send(update_request("HEAD", server_url));
  }
  if (presence.status >= 400) {
    return false;
  }
  const std::optional<std::string> last_modified = presence.header("Last-Modified");
  // Without a date no comparison is possible and the file stays as it is. This is logged just in a
  // requested search, which keeps routine passes from repeating it.
  if (!last_modified) {
    if (damvex_force_update.load()) {
      log_update("Kein Last-Modified Header fuer " + filename + " - Zeitstempelvergleich nicht moeglich");
    }
    return false;
  }
  const std::optional<std::chrono::sys_seconds> remote_utc = parse_last_modified(*last_modified);
  if (!remote_utc) {
    throw Error("Last-Modified von " + filename + " nicht lesbar: " + *last_modified);
  }
  // Equal dates mean up to date. This works because a replaced file takes the server's date: once
  // both say 10:00:00, the next pass finds nothing newer, whenever the download took place.
  if (!(local_utc < *remote_utc)) {
    return false;
  }
  log_update("Es liegt eine neue Programmversion von " + filename + " online vor.");
  log_update("online " + utc_text_of(*remote_utc) + " > " + utc_text_of(local_utc) + " lokal (UTC)");

  if (should_stop()) {
    return false;
  }
  heartbeat_kick(update_heartbeat_key);
  HttpResponse download;
  try {
    download = pass.state.http->send(update_request("GET", server_url));
  } catch (const HttpError& e) {
    log_update("Download von " + server_url + " nicht erfolgreich (Verbindungsfehler: " + e.what() + ")");
    return false;
  }
  if (download.status != 200) {
    log_update("Download von " + server_url + " nicht erfolgreich");
    return false;
  }

  const std::string staged = local_path + std::string(download_tmp_extension);
  const std::string fragment = fragment_name(staged);
  // Clears what an earlier attempt with the same process and thread number may have left under
  // this name.
  remove_file(fragment);
  try {
    heartbeat_kick(update_heartbeat_key);
    // Nothing is written before the checks pass, so the fragment holds verified content. The
    // program file has to pass a further check as a file on disk, which is why that one follows
    // the write.
    verify_download(pass, server_url, download, "SHA-256-Datei fehlt");
    _write_verified_update_file(fragment, download.body);
    if (program_file) {
      check_program_file(fragment);
    }
  } catch (...) {
    rethrow_if_process_ended();
    remove_file(fragment);
    log_update("Update von " + filename + " verworfen: " + current_exception_description());
    return false;
  }
  try {
    // The date is set before the rename, so the file never appears under its final name with the
    // download time as its date.
    set_file_time(fragment, *remote_utc);
  } catch (...) {
    remove_file(fragment);
    throw;
  }

  // A file that isn't replaced directly is only laid beside the local one under the download
  // extension; the local file keeps its content and date. The staged name comes from the local
  // path, not from the candidate chosen on the server.
  if (pattern.handling != UpdateHandling::replace) {
    const CommandResult moved = os_replace_file(fragment, staged);
    if (moved.rc != 0) {
      log_update("Atomische Update-Bereitstellung fehlgeschlagen: " + fragment + " -> " + staged + " (rc=" +
                 std::to_string(moved.rc) + ") " + moved.err);
      remove_file(fragment);
      return false;
    }
    (void)sync_directory(root_path(pattern.directory));
    // The directory is synced before the restart is requested; the other way round, a restart
    // could come before the new name is on disk.
    neustart_nach_programmupdate_anfordern();
    if (versioned_program_name(chosen_name)) {
      log_update_and_boot("neue Programmversion von damvexkern.sh fuer " + raspberry_model.get() + " auf Debian v" +
                          distribution_version.get() + " online geladen - bitte System neu starten");
    } else {
      log_update_and_boot("neue Programmversion von " + filename + " online geladen - bitte System neu starten");
    }
    pass.found = true;
    return true;
  }

  // The fragment is moved over the local file as a whole, so a failed move leaves the old file in
  // place and only the fragment has to be removed.
  const CommandResult replaced = os_replace_file(fragment, local_path);
  if (replaced.rc != 0) {
    log_update("Atomisches Update fehlgeschlagen: " + fragment + " -> " + local_path + " (rc=" +
               std::to_string(replaced.rc) + ") " + replaced.err);
    remove_file(fragment);
    return false;
  }
  log_update_and_boot("neue Programmversion von " + local_path + " [" +
                      zone_time_text(pass.state.zone, *remote_utc, true) + "] online geladen");
  pass.found = true;
  const std::string extension = update_file_extension(filename);
  if (extension == ".php" || extension == ".html" || extension == ".js") {
    pass.web = true;
  }
  return false;
}

// Step 7.
void file_pass(UpdatePass& pass) {
  // Stops at the first staged program file, as the restart it needs comes before further updates.
  // Local files drive the search: a file known only to the server needs a placeholder from the
  // instructions first.
  for (const UpdatePattern& pattern : update_verzeichnisnamen) {
    if (should_stop()) {
      return;
    }
    if (pattern.extension.empty()) {
      continue;
    }
    for (const std::string& local_path : list_files(root_path(pattern.directory) + "/*" + std::string(pattern.extension))) {
      if (should_stop()) {
        return;
      }
      // A kick per file: a pass over many files on a slow server must not outlast the heartbeat.
      heartbeat_kick(update_heartbeat_key);
      // A failure stays with its file: it is logged and the loop goes on with the next one.
      try {
        if (update_one_file(pass, pattern, local_path)) {
          return;
        }
      } catch (...) {
        rethrow_if_process_ended();
        attach_exception();
        log_update("Fehler bei Updatepruefung.");
      }
    }
  }
}

}  // namespace

// Compares exactly, so callers pass the lower-case result of `update_file_extension`. The first
// matching row decides the folder. The pointer refers into the table and isn't owned by the
// caller.
const UpdatePattern* update_pattern_for_extension(std::string_view extension) {
  if (extension.empty()) {
    return nullptr;
  }
  for (const UpdatePattern& pattern : update_verzeichnisnamen) {
    if (pattern.extension == extension) {
      return &pattern;
    }
  }
  return nullptr;
}

// Looks at the last path component alone and treats leading dots as part of the name: "a/b.tar.GZ"
// gives ".gz", while ".bashrc" and "dir.d/file" give an empty text.
std::string update_file_extension(std::string_view name) {
  const std::size_t slash = name.find_last_of("/");
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot < start) {
    return "";
  }
  const std::size_t first_non_dot = name.find_first_not_of('.', start);
  if (first_non_dot == std::string_view::npos || first_non_dot >= dot) {
    return "";
  }
  return to_lower_ascii(name.substr(dot));
}

// Lists the names to try on the server, best match first. A Zero W on Debian 13 with a 32-bit
// kernel gets the suffixes ".13.6", ".12.6", ".12.7" and then none; a device outside the listed
// cases gets the plain name alone.
std::vector<std::string> build_damvex_binary_name_chain(std::string_view base_name, std::string_view raspberry_model,
                                                        std::string_view distribution_version,
                                                        std::string_view kernel_architektur) {
  const std::string model = to_lower_ascii(raspberry_model);
  const bool zero_2w = model.find("zero 2 w") != std::string::npos || model.find("zero 2w") != std::string::npos;
  // "zero" is also part of "zero 2 w", so the newer board has to be ruled out first or it would be
  // offered the older board's builds.
  const bool older_zero = !zero_2w && model.find("zero") != std::string::npos;
  const bool kernel_32 = kernel_architektur.find("32") != std::string_view::npos;
  const std::optional<int> major = debian_major(distribution_version);
  std::vector<std::string_view> suffixes;
  if (kernel_32 && major == 12 && older_zero) {
    suffixes = {".12.6", ".12.7"};
  } else if (kernel_32 && major == 12 && zero_2w) {
    suffixes = {".12.7"};
  } else if (kernel_32 && major == 13 && older_zero) {
    suffixes = {".13.6", ".12.6", ".12.7"};
  } else if (kernel_32 && major == 13 && zero_2w) {
    suffixes = {".13.7", ".12.7", ".13.6", ".12.6"};
  }
  // The plain name ends each chain, so the list is never empty and `build_damvex_binary_name` can
  // take its front without a test.
  suffixes.push_back("");
  std::vector<std::string> names;
  for (const std::string_view suffix : suffixes) {
    names.push_back(std::string(base_name) + std::string(suffix) + ".sh");
  }
  return names;
}

std::string build_damvex_binary_name(std::string_view base_name, std::string_view raspberry_model,
                                     std::string_view distribution_version, std::string_view kernel_architektur) {
  return build_damvex_binary_name_chain(base_name, raspberry_model, distribution_version, kernel_architektur).front();
}

std::string determine_file_to_watch(const StartInfo& info, std::string_view base_dir, std::string_view manual_sh_name,
                                    std::string_view manual_script_name) {
  std::string base(base_dir);
  if (!base.empty() && base.back() != '/') {
    base += '/';
  }
  // An absolute watch path is used as it is; a relative one is placed below the base directory, so
  // "x.sh" with the base "/home/pi" gives "/home/pi/x.sh".
  if (info.watch_path && !info.watch_path->empty()) {
    return info.watch_path->front() == '/' ? *info.watch_path : base + *info.watch_path;
  }
  // Without a watch path the running script's own path is not known here, so a script start
  // watches the script's name in the base directory.
  return base + std::string(info.mode == StartMode::MANUAL_SCRIPT ? manual_script_name : manual_sh_name);
}

// Accepts exactly one entry of digest and file name. A second line or a name with a blank yields
// more than two fields and is refused, so it is never open which digest applies.
std::string _parse_sha256_sidecar(std::string_view sidecar_content, std::string_view expected_filename) {
  if (std::any_of(sidecar_content.begin(), sidecar_content.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    throw UpdateValidationError("SHA-256-Datei ist nicht ASCII-codiert");
  }
  std::vector<std::string> fields;
  std::string field;
  for (const char c : sidecar_content) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!field.empty()) {
        fields.push_back(std::move(field));
        // A moved-from string has an unspecified value; clearing it gives the next field an empty
        // start.
        field.clear();
      }
    } else {
      field += c;
    }
  }
  if (!field.empty()) {
    fields.push_back(std::move(field));
  }
  const auto hex = [](const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  };
  if (fields.size() != 2 || !hex(fields[0])) {
    throw UpdateValidationError("SHA-256-Datei hat kein gueltiges sha256sum-Format");
  }
  // sha256sum puts "*" before the name of a file read in binary mode, so leading stars are dropped
  // before the names are compared. A field of stars alone becomes an empty name.
  const std::string named = base_name(std::string_view(fields[1]).substr(fields[1].find_first_not_of('*') == std::string::npos
                                                                                    ? fields[1].size()
                                                                                    : fields[1].find_first_not_of('*')));
  const std::string expected = base_name(expected_filename);
  if (named != expected) {
    throw UpdateValidationError("SHA-256-Dateiname passt nicht: '" + named + "' != '" + expected + "'");
  }
  return to_lower_ascii(fields[0]);
}

void _validate_update_payload(const HttpResponse& response, std::string_view payload, std::string_view expected_sha256) {
  const std::optional<std::string> length = response.header("Content-Length");
  // Content-Length counts the bytes as sent, so under a Content-Encoding it can't be held against
  // the decoded body. The digest below is checked in either case.
  if (!response.header("Content-Encoding") && length) {
    const std::string value = trim(*length);
    // Eighteen digits stay below 10^18 and fit into 64 bits, so `std::stoull` can't throw for
    // range.
    const bool number = !value.empty() && value.size() <= 18 &&
                        std::all_of(value.begin(), value.end(), is_digit);
    if (!number) {
      throw UpdateValidationError("Ungueltiger Content-Length Header: '" + *length + "'");
    }
    if (std::stoull(value) != payload.size()) {
      throw UpdateValidationError("Downloadlaenge stimmt nicht: erwartet " + value + ", empfangen " +
                                  std::to_string(payload.size()) + " Bytes");
    }
  }
  const std::string actual = sha256_hex(payload);
  if (!digests_equal(actual, expected_sha256)) {
    throw UpdateValidationError("SHA-256 stimmt nicht: erwartet " + std::string(expected_sha256) + ", empfangen " + actual);
  }
}

void _write_verified_update_file(const std::string& path, std::string_view payload) {
  write_temporary_file(path, payload, 0644);
}

UpdateInstructions parse_update_instructions(std::string_view csv_bytes) {
  UpdateInstructions out;
  std::size_t counted = 0;
  for (std::vector<std::string>& row : read_csv_rows(repair_utf8(csv_bytes))) {
    // Rows without exactly three fields are skipped before counting, so they neither use up the
    // limit nor stand in for the header.
    if (row.size() != 3) {
      continue;
    }
    // The count includes the header. With a limit of 3, the header and two actions are taken, and
    // a fourth three-field row sets `too_many`.
    if (counted == update_max_instruction_rows) {
      out.too_many = true;
      break;
    }
    if (counted++ == 0) {
      continue;  // the header
    }
    // Only the action word is trimmed. The names stay as written, so blanks around a name belong
    // to it.
    out.actions.push_back({trim(row[0]), std::move(row[1]), std::move(row[2])});
  }
  return out;
}

bool is_bare_update_name(std::string_view name) {
  // Accepted names are appended to a folder, so separators and the two dot names are ruled out.
  // The explicit length of 3 is needed because the set contains a NUL, at which a plain literal
  // would end. Wildcards pass here and are judged by `delete_listed_file`.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::chrono::sys_seconds> parse_last_modified(std::string_view value) {
  static constexpr std::array<std::string_view, 7> weekdays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110, IMF-fixdate).
  if (value.size() != 29 || value.substr(3, 2) != ", " || value[7] != ' ' || value[11] != ' ' || value[16] != ' ' ||
      value[19] != ':' || value[22] != ':' || value.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The weekday must be a known abbreviation but isn't compared with the date.
  if (std::find(weekdays.begin(), weekdays.end(), value.substr(0, 3)) == weekdays.end()) {
    return std::nullopt;
  }
  const auto month = std::find(months.begin(), months.end(), value.substr(8, 3));
  if (month == months.end()) {
    return std::nullopt;
  }
  // Returns -1 as soon as a character isn't a digit; the range tests below then refuse the value,
  // so signs and blanks can't slip in.
  const auto number = [&](std::size_t at, std::size_t width) -> int {
    int n = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (value[i] < '0' || value[i] > '9') {
        return -1;
      }
      n = n * 10 + (value[i] - '0');
    }
    return n;
  };
  const int day = number(5, 2);
  const int year = number(12, 4);
  const int hour = number(17, 2);
  const int minute = number(20, 2);
  const int second = number(23, 2);
  // No upper limit for the day is needed here: `ymd.ok()` refuses dates such as 31 February.
  // Second 60 is let through for leap seconds and becomes 59 in the result.
  if (day < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month - months.begin() + 1)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const sys_seconds midnight = date::sys_days{ymd};
  return midnight + hours{hour} + minutes{minute} + seconds{std::min(second, 59)};
}

// Pages have an underscore added on the server: "index.php" is requested as "index.php_", and its
// sidecar and signature follow that name. Other files keep theirs.
std::string update_server_name(std::string_view local_name) {
  const std::string extension = update_file_extension(local_name);
  return std::string(local_name) + (extension == ".php" || extension == ".html" ? "_" : "");
}

std::string url_hostname(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.find_last_of('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  // A bracketed host contains colons itself, so the split at the port's colon would cut it short.
  // In "[a:b]:80" the closing bracket is at 4, which gives a length of 3 and "a:b".
  if (rest.starts_with("[")) {
    return to_lower_ascii(
        rest.substr(1, rest.find(']') == std::string_view::npos ? std::string_view::npos : rest.find(']') - 1));
  }
  return to_lower_ascii(rest.substr(0, rest.find(':')));
}

// Asked between requests and files, so a stop takes effect after the current step. A pending
// restart counts as a stop too.
bool should_stop() {
  return programm_update_stop_event.is_set() || !ausfuehrung_hauptprogramm.load() || restart_request_pending();
}

UpdateThreadState prepare_update_thread() {
  UpdateThreadState state;
  StartInfo info;
  try {
    info = detect_damvex_start_mode(damvex_unit_name, boot_autostart_window_seconds, damvex_start_script_name,
                                    damvex_script_prefix);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    // When the start mode can't be found out, the thread still runs: the fallback has no watch
    // path, so the script's default name is watched.
    info = StartInfo{};
    info.mode = StartMode::OTHER;
    info.details = "Startmodus konnte nicht ermittelt werden (Exception)";
    info.manual_start = true;
  }
  state.watch_path = determine_file_to_watch(info, root_path("/home/pi/"), damvex_start_script_name, damvex_start_script_name);
  attach_verboselog("[update-thread] überwache Datei: " + state.watch_path + " (" + to_upper(start_mode_value(info.mode)) + ")");
  try {
    bool missing = false;
    // This is the baseline against which each pass recognises a file replaced by hand. A missing
    // file gives (0, 0), so its later appearance counts as a new version.
    state.start_signature = read_watch_signature(state.watch_path, missing);
    if (missing) {
      log_update("[update-thread] WARN: Watchfile nicht gefunden: " + state.watch_path);
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    state.start_signature = {0, 0};
  }
  state.name_chain = build_damvex_binary_name_chain(damvex_script_prefix, raspberry_model.get(),
                                                    distribution_version.get(), kernel_architektur.get());
  state.zone = device_off_zone(gmt_zeitzone_string, "[zeitzone]: ");
  state.http = platform().http.open_session();
  return state;
}

void programm_update_pass(UpdateThreadState& state) {
  UpdatePass pass{state, {}, {}};
  log_update("pruefe auf Softwareaktualisierungen");

  WatchSignature current{0, 0};
  // A failed reading is logged and leaves `current` at (0, 0), which the comparison below takes as
  // no finding. A file that is absent for a moment during a copy therefore triggers nothing.
  run_logged([&] {
    bool missing = false;
    current = read_watch_signature(state.watch_path, missing);
  });
  attach_verboselog("[update-thread] watchfile start: " + signature_text(state.zone, state.start_signature) +
                    " | aktuell: " + signature_text(state.zone, current));
  if (current != WatchSignature{0, 0} && current != state.start_signature) {
    neustart_nach_programmupdate_anfordern();
    log_update_and_boot("Neue Programmversion manuell geladen - bitte System neu starten");
    pass.found = true;
  }

  // Once `programm_update_flag` is set the server isn't asked again. The address and key are
  // fetched inside the pass, not kept in the thread's state.
  if (!programm_update_flag.load() && !wlan_down.load() && !should_stop()) {
    const InstallationValues values = installation_values();
    pass.base_url = values.update_url_damvexkern;
    pass.signing_key = values.update_signing_key;
    heartbeat_kick(update_heartbeat_key);
    // Without verified instructions the file pass is left out as well, so an untrusted or
    // unreachable server leads to no file request.
    if (const std::optional<UpdateInstructions> instructions = fetch_instructions(pass)) {
      apply_instructions(pass, *instructions);
      file_pass(pass);
    }
  }

  // The hook appends text, so a second call would show the restart link twice; the mark in the
  // thread's state outlives the pass and prevents that.
  if (programm_update_flag.load() && !state.footer_appended) {
    append_to_footer("</a><a href=\"damvex_action.php?action=system_reboot&amp;direct=software_update\">");
    append_to_footer(" <font color=\"#FF0000\"><b>(Neustart f&uuml;r Aktualisierung)</b></font>");
    state.footer_appended = true;
  }
  if (pass.web) {
    log_update(create_manifest_json(settings()->geraetename_html)
                   ? "manifest.json wurde nach Webdatei-Update neu erstellt"
                   : "manifest.json konnte nach Webdatei-Update nicht neu erstellt werden");
  }
  // `exchange` stands first so that the request is cleared even when something was found; in the
  // other order it would stay set and end the next wait at once.
  if (damvex_force_update.exchange(false) && !pass.found) {
    log_update("keine Aktualisierungen gefunden");
  }
  try {
    // This time is only for the log. The wait itself measures the monotonic clock, and a requested
    // search may come earlier; a failure in the zone arithmetic costs just the date in the text.
    const auto next = std::chrono::floor<std::chrono::seconds>(platform().clock.wall()) +
                      std::chrono::seconds{static_cast<long>(updatecheck_internet_intervall_pruefung)};
    const OffsetDateTime t = in_zone(state.zone.value_or("UTC"), next);
    const LocalDateTime local = t.local();
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> tod{std::chrono::floor<std::chrono::seconds>(local - day)};
    log_update(fmt::format("Updatesuche beendet. Nächste Suche am {:02d}.{:02d}.{:04d} um {:02d}:{:02d}:{:02d}",
                           static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                           static_cast<int>(ymd.year()), tod.hours().count(), tod.minutes().count(),
                           tod.seconds().count()));
  } catch (const std::exception&) {
    log_update("Updatesuche beendet. Nächste Suche: n/a");
  }
}

void wait_for_next_update_pass() {
  Clock& clock = platform().clock;
  // The monotonic clock keeps the interval right when the system time is set during the wait.
  const double start = clock.monotonic();
  for (;;) {
    heartbeat_kick(update_heartbeat_key);
    if (should_stop() || damvex_force_update.load()) {
      return;
    }
    const double left = updatecheck_internet_intervall_pruefung - (clock.monotonic() - start);
    // A rest below a millisecond may round to no wait at all, which would never reach the end.
    if (left < 0.001) {
      return;
    }
    // Waits in short steps so that the heartbeat is kicked and a requested search is noticed in
    // time; the last step is cut to what is left of the interval.
    programm_update_stop_event.wait(std::min(update_wait_step_s, left));
  }
}

void programm_update_thread() {
  // Lives as long as the function, so the running mark is tied to the thread's scope and not to
  // one particular way out.
  RunningFlagScope running(programm_update_thread_running);
  try {
    delete_file(root_path("/home/pi/dummy.dummy"));
    UpdateThreadState state = prepare_update_thread();
    while (ausfuehrung_hauptprogramm.load() && !restart_request_pending()) {
      heartbeat_kick(update_heartbeat_key);
      if (should_stop()) {
        break;
      }
      // A pass that fails (a download on a full card, a name that others planted) is told once,
      // and the next search comes at its time.
      run_thread_round("programm_update_thread", [&] { programm_update_pass(state); });
      wait_for_next_update_pass();
    }
    if (restart_request_pending()) {
      log_update("Updatesuche gestoppt - warte auf Systemaktualisierung durch Neustart");
      // With a restart pending the thread stays and keeps its heartbeat alive until the main
      // program ends; returning earlier would let the heartbeat go stale while the program still
      // runs.
      while (ausfuehrung_hauptprogramm.load()) {
        heartbeat_kick(update_heartbeat_key);
        pause(update_wait_step_s);
      }
    }
  } catch (...) {
    // Failures inside a pass are handled by `run_thread_round`; what arrives here comes from
    // outside it, for instance from the preparation, and ends the search until the thread is
    // started again.
    rethrow_if_process_ended();
    attach_verboselog("[programm_update_thread]: exception " + current_failure_text());
    attach_exception();
    log_update("Updatesuche gestoppt - interner Systemfehler");
  }
}

// The function is called from the update thread, so it must be usable there and remain valid while
// it is stored. Null switches the additions off.
void set_footer_append(void (*append)(std::string_view addition)) { footer_append_hook.store(append); }

// Only sets the flag and returns at once; a waiting update thread notices it after at most one
// wait step.
void programm_update_pruefung_anfordern() { damvex_force_update = true; }


}  // namespace damvex
