#pragma once

#include <string>

namespace damvex {

// The credentials of the active WiFi connection; empty texts for what could not be read.
struct WifiCredentials {
  std::string ssid;
  std::string psk;  // secret: never logged
  std::string connection_id;
};

// The active WiFi connection's credentials from NetworkManager. Until the NetworkManager D-Bus
// client is built nothing can be read: all three are empty.
WifiCredentials get_wifi_credentials();

// Deletes every NetworkManager connection that `nmcli c` lists (by its UUID). Does nothing when
// the list is empty or its header lacks a column; a failing delete is skipped. Installing the
// roll-out WLAN afterwards needs the NetworkManager D-Bus client, which is not part of the
// program yet.
void reset_nmcli_wifi();

// Gives the system a new host name: the cloud-init configuration is made to keep it,
// /etc/hostname and the 127.0.1.1 line of /etc/hosts are written (previous contents kept as
// .bak) and `hostnamectl set-hostname` runs. A name that is no valid host name becomes
// `hostname_default`. False, with nothing written, when the system already has that name; true
// otherwise, also when `hostnamectl` fails (a boot-log line then). File errors pass to the
// caller. The name takes full effect with the next reboot.
bool change_hostname(const std::string& new_hostname);

}  // namespace damvex
