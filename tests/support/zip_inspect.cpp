#include "support/zip_inspect.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "foundation/text/json_writer.hpp"

namespace damvex::testing {

namespace {

std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace

nlohmann::ordered_json inspect_zip(const std::string& archive, const std::vector<std::string>& texts) {
  std::string command = "/usr/bin/python3 " + quoted(std::string(DAMVEX_SOURCE_DIR) + "/tests/support/zip_inspect.py") +
                        " " + quoted(archive);
  for (const std::string& t : texts) {
    command += " " + quoted(t);
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "python3 did not start";
    return nullptr;
  }
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << "zip_inspect.py failed on " << archive << ": " << out;
    return nullptr;
  }
  return parse_json(out);
}

std::vector<std::string> zip_entry_names(const nlohmann::ordered_json& inspected) {
  std::vector<std::string> names;
  if (inspected.is_object()) {
    for (const auto& e : inspected["entries"]) {
      names.push_back(e["name"].get<std::string>());
    }
  }
  return names;
}

}  // namespace damvex::testing
