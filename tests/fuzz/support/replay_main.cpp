// Runs fuzz targets on their corpora once, built with the normal compiler and the test build's
// sanitizers, so that every test run replays what fuzzing found.
//   fuzz_replay TARGET PATH...   every file of each PATH (a file or a folder), in name order

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define DAMVEX_FUZZ_TARGET(name) extern "C" int damvex_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef DAMVEX_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

#define DAMVEX_FUZZ_TARGET(name) Target{#name, &damvex_fuzz_##name},
constexpr Target targets[] = {
#include "fuzz_targets.inc"
};
#undef DAMVEX_FUZZ_TARGET

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET PATH...\n");
    return 2;
  }
  const std::string_view wanted = argv[1];
  const auto target = std::find_if(std::begin(targets), std::end(targets),
                                   [&](const Target& t) { return t.name == wanted; });
  if (target == std::end(targets)) {
    std::fprintf(stderr, "unknown target: %s\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int k = 2; k < argc; ++k) {
    if (fs::is_directory(argv[k])) {
      for (const auto& entry : fs::recursive_directory_iterator(argv[k])) {
        if (entry.is_regular_file()) {
          inputs.push_back(entry.path());
        }
      }
    } else {
      inputs.emplace_back(argv[k]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "%s: no inputs\n", argv[1]);
    return 1;
  }
  for (const auto& input : inputs) {
    // Named before the run: a finding aborts, and the name tells which input it was.
    std::fprintf(stderr, "%s\n", input.c_str());
    std::ifstream in(input, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "%s: %zu inputs replayed\n", argv[1], inputs.size());
  return 0;
}
