// The simulator: the real program over the fake platform on a temporary root seeded like a fresh
// device. For development and demonstration only; never installed on the device.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "foundation/process_end.hpp"
#include "platform/fake/fake_platform.hpp"

namespace {

struct Options {
  std::string root;
};

void usage() { std::cerr << "usage: damvex_sim --root <dir>\n"; }

void seed_fresh_device(const std::filesystem::path& root) {
  for (const char* dir : {"var/www/html", "home/pi", "etc/damvex", "run/lock", "var/log/damvex", "tmp"}) {
    std::filesystem::create_directories(root / dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 1 < args.size()) {
      options.root = args[++i];
    } else if (args[i] == "--help") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (options.root.empty()) {
    usage();
    return 2;
  }
  const std::filesystem::path root = std::filesystem::absolute(options.root);
  seed_fresh_device(root);
  static damvex::FakePlatform* fake = new damvex::FakePlatform(root.string());
  fake->clock.set_mode(damvex::FakeClock::Mode::FreeRunning, 1.0);
  fake->install();
  std::string program = "/home/pi/damvexkern.sh";
  std::vector<char*> program_argv{program.data(), nullptr};
  const int code = damvex::damvex_main(1, program_argv.data());
  // The simulator's end is the real one.
  std::cout.flush();
  std::_Exit(code);
}
