#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/guarded.hpp"

namespace damvex {

// Remote access through the Tailscale client, limited in time: the client is installed when it is
// missing, its state is shown to the front end in two text files, and a stop thread logs it out
// when the end time has passed or the owner stops the access.

// Access is active: set by the start-up's status check, cleared by the stop thread that logs out
// (the one that clears it is the one that logs out).
extern std::atomic<bool> tailscale_status_active;
// Set by the web command `tailscale_stop`; the stop thread logs out at its next pass and clears it.
extern std::atomic<bool> tailscale_force_stop;
// The start-up's look at the client: `tailscale_status_active` from `check_tailscale_status`.
void tailscale_status_einlesen();
// The owner ends the remote access (web command `tailscale_stop`).
void tailscale_stopp_anfordern();

// Running flags of the installation and stop threads; several threads of one name may run, and
// the flag stays set while any of them runs.
extern std::atomic<bool> tailscale_install_thread_running;
extern std::atomic<bool> tailscale_stop_thread_running;

// The client's addresses, the end of the access period ("YYYY-MM-DD HH:MM:SS" Berlin wall time)
// and its log-in link; empty texts (none for the link) when there is none.
struct TailscaleState {
  std::string tailscale_ipv4;
  std::string tailscale_ipv6;
  std::string tailscale_stop_zeit;
  std::optional<std::string> tailscale_url;

  bool operator==(const TailscaleState&) const = default;
};
extern Guarded<TailscaleState> tailscale_state;

// The status text, the end-time file and the installation commands' output, in the web root.
std::string dateiname_tailscale_daten();
std::string dateiname_tailscale_lock();
std::string dateiname_tailscale_install_log();

// The client is installed (its command is found); leaves the boot log's status line.
bool check_tailscale_is_installed();
// Access is active; keeps the status file, the end-time file and `tailscale_state` in step, and
// writes an end time (now plus the setting) when access is active and none is set.
bool check_tailscale_status();
// Installs the client from its package source; the success lines need `apt install` rc 0 and a
// passing installed check.
void install_tailscale();

// The thread bodies, started as "tailscale_install_thread" and "tailscale_stop_thread".
void tailscale_install_thread();
void tailscale_stop_thread();

// Readers of outside input: the output of `tailscale ip` and the status file in the web root.

// The addresses that `tailscale ip` printed: a word holding ':' fills the IPv6 slot, any other
// the IPv4 slot, each only with a valid address of its kind (else it empties the slot); a later
// word of a kind replaces an earlier one. `rejected` holds the words that were no address.
struct TailscaleAddresses {
  std::string ipv4;
  std::string ipv6;
  std::vector<std::string> rejected;
};
TailscaleAddresses parse_tailscale_ip(std::string_view output);

// What the status file says: "Status: verbunden" marks it connected; the "IPv4:" and "IPv6:"
// lines give its addresses (none when absent or empty). Reading ends at the first other line.
struct TailscaleStatusFile {
  bool connected = false;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};
TailscaleStatusFile parse_tailscale_status_file(std::string_view text);

// The codename of the package source for a distribution text: "trixie" or "bookworm".
std::string tailscale_codename(std::string_view distribution);

}  // namespace damvex
