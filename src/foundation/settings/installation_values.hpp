#pragma once

#include <string>
#include <vector>

namespace damvex {

// One row of the known-networks table: the passphrase from which NetworkManager's raw 64-digit
// key of a network came, so that the key can be shown as the passphrase.
struct KnownWifiKey {
  std::string ssid;
  std::string psk_hex;  // lower case
  std::string passphrase;
  bool operator==(const KnownWifiKey&) const = default;
};

// The values that the device must not carry built in: service addresses and access keys. They
// come from the root-only file /etc/damvex/installation.json (one JSON object, a member per
// value); a value the file lacks, or a file that is missing or unreadable, keeps its default.
// None of them is ever written to a log, a status file or a mail.
struct InstallationValues {
  // Base URL of the maker's portal; its pages `createdeviceqr.php` and `deviceregistration.php`
  // lie below it.
  std::string portal_url_damvexkern = "https://portal.perlato.invalid/";

  // Base URLs (scheme and host, optionally a port) of the public-address services, in the order
  // they are asked.
  std::string public_ip_httpbin_url = "http://httpbin.org";
  std::string public_ip_ipify_url = "https://api.ipify.org";
  std::string public_ip_amazon_url = "https://checkip.amazonaws.com";
  std::string public_ip_ipinfo_url = "https://ipinfo.io";

  // Base URLs and access keys of the geolocation services.
  std::string ipgeolocation_url = "https://api.ipgeolocation.io";
  std::string ipgeolocation_api_key;
  std::string ipinfo_url = "https://ipinfo.io";
  std::string ipinfo_api_key;
  std::string ip2location_url = "https://api.ip2location.io";
  std::string ip2location_api_key;

  // Base URL of the remote-access client's package server; the signing key and the package
  // source list lie below it under `stable/debian/`.
  std::string tailscale_package_url = "https://pkgs.tailscale.com";
  // Base URL of the OpenWeather service, whose current-weather path `/data/2.5/weather` lies
  // below it, and its access key (32 lower-case hexadecimal characters; empty until installed).
  std::string openweather_url = "https://api.openweathermap.org";
  std::string openweather_apikey;

  // Base URL of the maker's download server, which the self-update appends every download name
  // to; only https:// addresses are asked.
  std::string update_url_damvexkern = "https://download.perlato.invalid/download/";
  // The maker's Ed25519 public key (PEM) for the self-update's detached signatures; empty: no
  // signature is asked for, and the SHA-256 sidecars alone vouch for a download.
  std::string update_signing_key;

  // The maker's support address: the support request's mails go there, and the mail engine
  // delivers to no other address than this one and the owner's.
  std::string support_email_empfaenger = "support@perlato.invalid";
  // The password of the support archive (24 characters), which the maker's support opens it
  // with; empty until installed, and then no archive is made: a request asking for one fails.
  std::string passwort_supportfile;

  // The passkey the WiFi weather station sends with its uploads; empty accepts every upload.
  std::string messdaten_passkey;

  // The PIN of a SEM6000 plug on delivery and after a PIN reset: four ASCII digits. Another value
  // keeps the default, with one journal warning naming the member.
  std::string sem6000_factory_pin = "7391";

  // The roll-out WLAN that a reset installs. The device carries no passphrase built in: without
  // one in the file the reset refuses to install the network.
  std::string default_wlan_ssid = "DovarIvozUvu";
  std::string default_wlan_psk;

  // The known-networks table: a JSON array of objects with the texts `ssid`, `psk_hex` and
  // `passphrase`; an entry of another shape is skipped.
  std::vector<KnownWifiKey> known_wifi_keys;
};

// The installation file below the file-system root.
std::string dateiname_installation_values();

// Once at start: a boot-log line when the file (it holds passwords and access keys) can be read by
// its group or by others; deploy/ installs it 0600.
void check_installation_values_mode();

// The values as the file holds them now; read on every call, so a changed file counts at once.
// A file that is no JSON object leaves one journal warning (naming the file, never its content)
// and the defaults. A bad `sem6000_factory_pin` is warned about once, until a read finds it good
// or gone again.
InstallationValues installation_values();

}  // namespace damvex
