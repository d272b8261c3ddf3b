#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fake/fake_platform.hpp"

namespace damvex::fuzzing {

// The one file-system root of a fuzz process, in memory where /dev/shm exists, with the fake
// platform installed over it: the file tools run in-process, an unscripted command fails to start
// without a word, and the process counts as the main program with the verbose log on. Created on
// first use and removed at exit.
class FuzzRoot {
 public:
  static FuzzRoot& get();

  // Empties the root, makes the device's usual folders again and puts the settings back to their
  // defaults, so that every input starts from the same device.
  void reset();

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view device_path) const;
  void write(std::string_view device_path, std::string_view content) const;
  std::optional<std::string> read(std::string_view device_path) const;
  // Every file below the root (device path → content; a link as "-> target").
  std::map<std::string, std::string> snapshot() const;

  FakePlatform& fake() { return *fake_; }
  // Puts `rule` before the fake runner's own answers, on the first call only: the runner keeps its
  // rules across `reset`, so a target's rule answers from what the current input set.
  void answer_commands(const FakeProcesses::Rule& rule) {
    if (!commands_answered_) {
      fake_->processes.on_call(rule);
      commands_answered_ = true;
    }
  }

 private:
  FuzzRoot();
  std::string dir_;
  std::unique_ptr<FakePlatform> fake_;
  bool commands_answered_ = false;
};

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether the text reads as a JSON object.
bool is_json_object_text(std::string_view text);

// A broken invariant: says which and aborts, so that the fuzzer keeps the input.
[[noreturn]] void fuzz_fail(std::string_view what);

// Runs `body`; an exception that escapes it is a finding.
template <class Body>
void no_exception_escapes(std::string_view reader, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    fuzz_fail(std::string(reader) + ": exception escaped: " + e.what());
  } catch (...) {
    fuzz_fail(std::string(reader) + ": exception escaped");
  }
}

// Files that differ between two snapshots, outside the device paths that begin with one of
// `allowed` (folders end in "/"); empty when the reader kept to its own files.
std::string changed_outside(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after,
                            std::initializer_list<std::string_view> allowed);

}  // namespace damvex::fuzzing
