/*
 * Gathers the fakes into one Platform and swaps single facilities for replacements on request.
 * Each use_ method stores a pointer and calls rebuild, which picks the replacement or the fake for
 * each replaceable facility and makes a new Platform. The pointers are not owned, so a replacement
 * must outlive its use here. A rebuild destroys the previous Platform, so a reference to it must
 * not be kept across a use_ call.
 */
#include "platform/fake/fake_platform.hpp"

#include <memory>

namespace damvex {

// Members are built in the order the class declares them: fs and clock come before processes,
// which takes the root and both addresses. rebuild runs last because it binds all the fakes.
FakePlatform::FakePlatform(std::string root)
    : fs(root), processes(fs.root(), &clock, &fs), gpio(clock), i2c(clock), ble(clock), datagram(clock), mdns(clock), tcp_listening(clock) {
  rebuild();
}

FakePlatform::~FakePlatform() {
  // Uninstalls only its own Platform, so one that was installed later by another object stays in
  // place.
  if (&platform() == platform_.get()) {
    install_platform(nullptr);
  }
}

void FakePlatform::install() { install_platform(platform_.get()); }

void FakePlatform::use_http_client(HttpClient* client) {
  http_override_ = client;
  rebuild();
}

void FakePlatform::use_network_manager(NetworkManager* client) {
  network_manager_override_ = client;
  rebuild();
}

void FakePlatform::use_ble(Ble* replacement) {
  ble_override_ = replacement;
  rebuild();
}

void FakePlatform::use_datagram(Datagram* replacement) {
  datagram_override_ = replacement;
  rebuild();
}

void FakePlatform::use_sftp_client(SftpClient* client) {
  sftp_override_ = client;
  rebuild();
}

void FakePlatform::use_ftp_client(FtpClient* client) {
  ftp_override_ = client;
  rebuild();
}

void FakePlatform::use_mdns(Mdns* replacement) {
  mdns_override_ = replacement;
  rebuild();
}

void FakePlatform::use_folder_watches(FolderWatches* watches) {
  folder_watches_override_ = watches;
  rebuild();
}

void FakePlatform::use_tcp_listening(TcpListening* listening) {
  tcp_listening_override_ = listening;
  rebuild();
}

void FakePlatform::rebuild() {
  // Has to be found out before platform_ changes. In the constructor platform_ is still null, so
  // platform() is not called.
  const bool installed = platform_ != nullptr && &platform() == platform_.get();
  HttpClient& chosen_http = http_override_ != nullptr ? *http_override_ : static_cast<HttpClient&>(http);
  NetworkManager& chosen_network_manager = network_manager_override_ != nullptr
                                               ? *network_manager_override_
                                               : static_cast<NetworkManager&>(network_manager);
  Ble& chosen_ble = ble_override_ != nullptr ? *ble_override_ : static_cast<Ble&>(ble);
  Datagram& chosen_datagram = datagram_override_ != nullptr ? *datagram_override_ : static_cast<Datagram&>(datagram);
  auto replaced = std::make_unique<Platform>(Platform{fs, processes, clock, gpio, i2c, system_bus, chosen_http, smtp,
                                                      resolver, routing, random, random_source, chosen_ble, chosen_network_manager,
                                                      chosen_datagram,
                                                      mdns_override_ != nullptr ? *mdns_override_ : static_cast<Mdns&>(mdns),
                                                      sftp_override_ != nullptr ? *sftp_override_ : static_cast<SftpClient&>(sftp),
                                                      ftp_override_ != nullptr ? *ftp_override_ : static_cast<FtpClient&>(ftp),
                                                      folder_watches_override_ != nullptr
                                                          ? *folder_watches_override_
                                                          : static_cast<FolderWatches&>(folder_watches),
                                                      tcp_listening_override_ != nullptr
                                                          ? *tcp_listening_override_
                                                          : static_cast<TcpListening&>(tcp_listening)});
  // The new Platform is installed before the assignment below destroys the old one; the other way
  // round, the installed pointer would dangle in between.
  if (installed) {
    install_platform(replaced.get());
  }
  platform_ = std::move(replaced);
}

}  // namespace damvex
