/*
 * Opens finished archives for the tests in two ways. inspect_zip runs a Python script through the
 * shell and parses the JSON it prints, from which zip_entry_names takes the names.
 * open_support_archive uses libzip to probe and decrypt the outer archive's single entry, writes
 * the inner zip to `scratch` and lists it with ZipReader.
 */
#include "support/zip_inspect.hpp"

#include <gtest/gtest.h>

#include <zip.h>

#include <cstdio>
#include <fstream>

#include "foundation/text/json_writer.hpp"
#include "maintenance/zip_archive.hpp"

namespace damvex::testing {

namespace {

// Makes one shell word of any text: a quote inside closes the word, adds an escaped quote and
// opens it again, so a'b becomes 'a'\''b'.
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

// A failed inspection is null, not an object, and gives an empty list here.
std::vector<std::string> zip_entry_names(const nlohmann::ordered_json& inspected) {
  std::vector<std::string> names;
  if (inspected.is_object()) {
    for (const auto& e : inspected["entries"]) {
      names.push_back(e["name"].get<std::string>());
    }
  }
  return names;
}

OpenedSupportArchive open_support_archive(const std::string& path, const std::string& password,
                                          const std::string& scratch) {
  OpenedSupportArchive a;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr || zip_get_num_entries(z, 0) != 1) {
    return a;
  }
  a.entry_name = zip_get_name(z, 0, 0);
  zip_stat_t st;
  zip_stat_index(z, 0, 0, &st);
  a.encrypted = st.encryption_method == ZIP_EM_TRAD_PKWARE;
  // Without a password libzip refuses to open an encrypted entry, so the flag stays false for a
  // properly protected archive.
  if (zip_file_t* f = zip_fopen_index(z, 0, 0)) {
    char b[16];
    a.opens_without_password = zip_fread(f, b, sizeof b) >= 0;
    zip_fclose(f);
  }
  zip_file_t* f = zip_fopen_index_encrypted(z, 0, 0, password.c_str());
  std::string inner;
  char buf[4096];
  zip_int64_t n = 0;
  while (f != nullptr && (n = zip_fread(f, buf, sizeof buf)) > 0) {
    inner.append(buf, static_cast<std::size_t>(n));
  }
  if (f != nullptr) {
    zip_fclose(f);
  }
  zip_close(z);
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before ZipReader opens it.
  std::ofstream(scratch, std::ios::binary) << inner;
  const ZipReader reader(scratch);
  for (const ZipEntry& e : reader.entries()) {
    a.members.push_back(e.name);
  }
  return a;
}

}  // namespace damvex::testing
