#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace damvex::testing {

// What Python's zipfile reads from an archive (tests/support/zip_inspect.py), an independent
// reader of what libzip wrote: "entries" with name, date_time, external_attr, create_system,
// flag_bits, compress_type, crc, file_size, compress_size and sha256, and "texts", the content of
// each member named in `texts`. A failed read fails the test and gives null.
nlohmann::ordered_json inspect_zip(const std::string& archive, const std::vector<std::string>& texts = {});
// The entries' names in the archive's order.
std::vector<std::string> zip_entry_names(const nlohmann::ordered_json& inspected);

// The support archive: one encrypted entry; its inner zip, decrypted with the password into
// `scratch` and read by the program's own reader.
struct OpenedSupportArchive {
  std::string entry_name;
  bool encrypted = false;
  bool opens_without_password = false;
  std::vector<std::string> members;
};
OpenedSupportArchive open_support_archive(const std::string& path, const std::string& password,
                                          const std::string& scratch);

}  // namespace damvex::testing
