#include "platform/mdns.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/malloc.h>

namespace damvex {

namespace {

// A text for a C call: none when it holds a NUL byte, which would cut it short there.
std::optional<std::string> c_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

std::string_view without_final_dot(std::string_view name) {
  if (name.empty() || name.back() != '.') {
    return name;
  }
  // A dot after an odd number of backslashes is escaped and belongs to the label.
  std::size_t backslashes = 0;
  while (backslashes + 1 < name.size() && name[name.size() - 2 - backslashes] == '\\') {
    ++backslashes;
  }
  if (backslashes % 2 == 0) {
    name.remove_suffix(1);
  }
  return name;
}

}  // namespace

MdnsTxtEntry mdns_txt_entry(std::string_view raw) {
  const std::size_t eq = raw.find('=');
  if (eq == std::string_view::npos) {
    return MdnsTxtEntry{.key = std::string(raw), .value = std::nullopt};
  }
  return MdnsTxtEntry{.key = std::string(raw.substr(0, eq)), .value = std::string(raw.substr(eq + 1))};
}

std::optional<std::pair<std::string, std::string>> mdns_split_type(std::string_view type_with_domain) {
  const std::optional<std::string> text = c_text(without_final_dot(type_with_domain));
  if (!text) {
    return std::nullopt;
  }
  for (const std::string_view protocol : {"._tcp.", "._udp."}) {
    const std::size_t at = text->find(protocol);
    if (at == std::string::npos) {
      continue;
    }
    std::string type = text->substr(0, at + protocol.size() - 1);
    std::string domain = text->substr(at + protocol.size());
    if (domain.empty() || avahi_is_valid_service_type_strict(type.c_str()) == 0 ||
        avahi_is_valid_domain_name(domain.c_str()) == 0) {
      return std::nullopt;
    }
    return std::pair{std::move(type), std::move(domain)};
  }
  return std::nullopt;
}

std::optional<std::string> mdns_full_name(std::string_view instance, std::string_view type_with_domain) {
  const std::optional<std::string> name = c_text(instance);
  const auto type = mdns_split_type(type_with_domain);
  if (!name || !type || avahi_is_valid_service_name(name->c_str()) == 0) {
    return std::nullopt;
  }
  // Only the two characters that would change where the instance label ends are escaped, so
  // that a name reads in a log as it was given ("Quarnivo-1 #2"); avahi_service_name_join would
  // also write blanks and non-ASCII bytes as "\032". avahi_service_name_split reads both forms.
  std::string joined;
  for (const char c : *name) {
    if (c == '.' || c == '\\') {
      joined += '\\';
    }
    joined += c;
  }
  std::string full = joined + "." + type->first + "." + type->second + ".";
  // The daemon's checks let through domains that the split reads otherwise (a label beginning
  // with "_" is taken for part of the type): such a name would not find its way back.
  const std::optional<MdnsNameParts> back = mdns_split_full_name(full);
  if (!back || back->instance != *name || back->type != type->first) {
    return std::nullopt;
  }
  return full;
}

std::optional<MdnsNameParts> mdns_split_full_name(std::string_view full_name) {
  const std::optional<std::string> text = c_text(without_final_dot(full_name));
  if (!text || text->empty()) {
    return std::nullopt;
  }
  char name[AVAHI_LABEL_MAX];
  char type[AVAHI_DOMAIN_NAME_MAX];
  char domain[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_split(text->c_str(), name, sizeof name, type, sizeof type, domain, sizeof domain) < 0 ||
      avahi_is_valid_service_type_strict(type) == 0 || domain[0] == '\0') {
    return std::nullopt;
  }
  return MdnsNameParts{.instance = name, .type = type, .domain = domain};
}

std::string mdns_alternative_instance(std::string_view instance) {
  const std::optional<std::string> text = c_text(instance);
  char* alternative = avahi_alternative_service_name(text ? text->c_str() : "");
  if (alternative == nullptr) {
    return std::string(instance) + " #2";
  }
  std::string out(alternative);
  avahi_free(alternative);
  return out;
}

}  // namespace damvex
