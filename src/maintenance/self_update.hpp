#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/startup/startup_control.hpp"
#include "platform/http_client.hpp"

// The self-update: the thread that keeps the program file and the web files current from the
// maker's download server. Every download is checked against its SHA-256 sidecar (and, with a
// signing key installed, its Ed25519 signature) before a byte of it reaches a target; web files
// replace their targets at once, program files are staged beside theirs for the next reboot.

namespace damvex {

inline constexpr std::string_view update_anweisungen_file = "update_anweisungen.csv";
inline constexpr std::string_view download_tmp_extension = ".~update";
inline constexpr double updatecheck_internet_intervall_pruefung = 21600.0;
inline constexpr double update_head_connect_timeout_s = 3.0;
inline constexpr double update_head_read_timeout_s = 6.0;
inline constexpr double update_get_connect_timeout_s = 3.0;
inline constexpr double update_get_read_timeout_s = 10.0;
// A download of the largest file at a slow WLAN's pace; within it the read time-out still ends a
// server that falls silent.
inline constexpr double update_get_total_timeout_s = 900.0;
// Far above any program or web file; a server that sends more is not the download server.
inline constexpr std::size_t update_max_download_bytes = std::size_t{64} << 20;
// Every wait of the thread is a wait of this length on `programm_update_stop_event`, so that a
// forced check starts within it.
inline constexpr double update_wait_step_s = 3.0;
// Counted instruction rows held, the header included.
inline constexpr std::size_t update_max_instruction_rows = 100;
inline constexpr std::string_view update_heartbeat_key = "programm_update_thread";

// Set by the web command `update_check_force`; cleared by the update thread at the end of the next
// pass.
extern std::atomic<bool> damvex_force_update;
// The owner asks for a look for updates now (web command `update_check_force`).
void programm_update_pruefung_anfordern();

// What a newer download does to its target.
enum class UpdateHandling {
  check_and_stage,  // a program script: checked, then staged
  stage,            // staged beside the target for the next reboot
  replace,          // replaces the target at once
};

// One update pattern: the files of `extension` (lower case, with its dot) in `directory` (a
// device path). A pattern without extension matches no file and takes no instruction.
struct UpdatePattern {
  std::string_view directory;
  std::string_view extension;
  UpdateHandling handling;
};

// The update patterns in the order of the file pass. The program is one compiled file, so the
// row of the program scripts keeps its place but matches nothing; `.sh` files are staged.
inline constexpr std::array<UpdatePattern, 7> update_verzeichnisnamen{{
    {"/home/pi", "", UpdateHandling::check_and_stage},
    {"/home/pi", ".sh", UpdateHandling::stage},
    {"/var/www/html", ".php", UpdateHandling::replace},
    {"/var/www/html", ".html", UpdateHandling::replace},
    {"/var/www/html/images", ".png", UpdateHandling::replace},
    {"/var/www/html/images", ".svg", UpdateHandling::replace},
    {"/var/www/html/js", ".js", UpdateHandling::replace},
}};

// The pattern that `extension` (lower case, with its dot) maps to; none when no pattern has it.
const UpdatePattern* update_pattern_for_extension(std::string_view extension);
// The extension of a file name as the patterns compare it: from the last dot on, lower case; empty
// when the name has none (or only leading dots, ".htaccess").
std::string update_file_extension(std::string_view name);

// The program file's download names, preferred first, by Debian release, kernel width and board;
// the plain name always last.
std::vector<std::string> build_damvex_binary_name_chain(std::string_view base_name, std::string_view raspberry_model,
                                                        std::string_view distribution_version,
                                                        std::string_view kernel_architektur);
std::string build_damvex_binary_name(std::string_view base_name, std::string_view raspberry_model,
                                     std::string_view distribution_version, std::string_view kernel_architektur);

// The file whose change means that the program was replaced by hand.
std::string determine_file_to_watch(const StartInfo& info, std::string_view base_dir, std::string_view manual_sh_name,
                                    std::string_view manual_script_name);

// A download that failed its verification; the text is German and goes into the update log.
class UpdateValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The digest of a `sha256sum` line naming `expected_filename` (compared by last path component),
// in lower case; throws `UpdateValidationError`.
std::string _parse_sha256_sidecar(std::string_view sidecar_content, std::string_view expected_filename);
// The body against the reply's `Content-Length` (unless it came with a `Content-Encoding`) and
// the expected digest; throws `UpdateValidationError`.
void _validate_update_payload(const HttpResponse& response, std::string_view payload, std::string_view expected_sha256);
// Writes the bytes (mode 0644) and syncs them to disk; file errors pass to the caller.
void _write_verified_update_file(const std::string& path, std::string_view payload);

// One row of the instruction file.
struct UpdateInstruction {
  std::string online_name;  // trimmed of white space
  std::string local_name;
  std::string action;
  bool operator==(const UpdateInstruction&) const = default;
};
struct UpdateInstructions {
  std::vector<UpdateInstruction> actions;  // the rows after the header, at most 99
  bool too_many = false;                   // a 101st counted row came; it and the rest are ignored
};
// The instruction file's bytes as its rules read them: UTF-8 repaired, CSV, rows of exactly three
// fields counted, the first of them the header.
UpdateInstructions parse_update_instructions(std::string_view csv_bytes);

// A name an instruction may act on: a bare file name (no "/" or "\", not "." or "..", no NUL),
// so that the server cannot reach outside the pattern's directory.
bool is_bare_update_name(std::string_view name);

// `Last-Modified` in the form "%a, %d %b %Y %H:%M:%S GMT" with English names, as UTC; none for
// anything else.
std::optional<std::chrono::sys_seconds> parse_last_modified(std::string_view value);

// The name under which the server offers a local file: ".php" and ".html" get a trailing "_".
std::string update_server_name(std::string_view local_name);
// The host name of a URL, lower case, without port or brackets; empty when there is none.
std::string url_hostname(std::string_view url);

// (modification time in nanoseconds, size in bytes) of the watched program file.
using WatchSignature = std::pair<std::int64_t, std::int64_t>;

// The stop test of the pass: stop event set, run flag cleared or a restart requested.
bool should_stop();

// What the update thread keeps from pass to pass.
struct UpdateThreadState {
  std::string watch_path;
  WatchSignature start_signature{0, 0};
  std::vector<std::string> name_chain;
  std::optional<std::string> zone;  // none: times in UTC
  std::unique_ptr<HttpSession> http;
  bool footer_appended = false;
};

// The thread's preparation: file to watch, start signature, name chain, zone and HTTP session.
UpdateThreadState prepare_update_thread();
// One pass (steps up to the closing "Updatesuche beendet" line).
void programm_update_pass(UpdateThreadState& state);
// The wait after a pass: 3 s steps on the stop event, each kicking the heartbeat, until the
// interval has passed or a stop, a restart request or a forced check ends it.
void wait_for_next_update_pass();

// The self-update thread; ends on the run flag or on `programm_update_stop_event`.
void programm_update_thread();

// The web page's footer, which the status file above this layer keeps: a staged update appends its
// restart link to it. `bind_subsystems` registers the footer's append.
void set_footer_append(void (*append)(std::string_view addition));

}  // namespace damvex
