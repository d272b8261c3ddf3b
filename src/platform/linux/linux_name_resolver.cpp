/*
 * Turns a host name into numeric address texts, IPv4 and IPv6 together in the order getaddrinfo
 * returns them. A name without addresses gives an empty list; a system error or lack of memory
 * throws.
 */
#include "platform/linux/linux_name_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace damvex {

namespace {

struct FreeAddrinfo {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  } else {
    return {};
  }
  if (inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

}  // namespace

std::vector<std::string> LinuxNameResolver::resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo would list an address once per type, such as stream and
  // datagram.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Frees the list on the throws and returns below; a null `raw` never reaches freeaddrinfo.
  std::unique_ptr<addrinfo, FreeAddrinfo> list(raw);
  if (rc == EAI_SYSTEM) {
    throw std::system_error(errno, std::generic_category(), "getaddrinfo " + host);
  }
  if (rc == EAI_MEMORY) {
    throw std::runtime_error("getaddrinfo " + host + ": " + gai_strerror(rc));
  }
  std::vector<std::string> addresses;
  if (rc != 0) {
    return addresses;
  }
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    std::string text = address_text(a->ai_addr);
    // An entry that has no text counts as seen and is dropped; a repeated address keeps its first
    // place.
    bool seen = text.empty();
    for (const std::string& known : addresses) {
      seen = seen || known == text;
    }
    if (!seen) {
      addresses.push_back(std::move(text));
    }
  }
  return addresses;
}

}  // namespace damvex
