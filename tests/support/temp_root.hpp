#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake/fake_platform.hpp"

namespace damvex::testing {

class KeptProcessState;

// A fresh file-system root per test, with the fake platform installed over it: the fake clock
// (auto-advance, Europe/Berlin), the scripted runner (an unscripted command fails the test), the
// fake file system and the fake Bluetooth world without plugs (a protocol violation fails the
// test). The device's usual folders exist; the root is removed afterwards. The process counts as
// the main program, with the verbose log switched on. Every process-wide value the test changes
// is put back at its end (support/process_state.hpp).
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // The path below the root of a device path.
  std::string path(std::string_view device_path) const;
  void write(std::string_view device_path, std::string_view content) const;
  std::string read(std::string_view device_path) const;
  // The file names of the mail queue in the web root, oldest first.
  std::vector<std::string> queued_mails() const;
  bool exists(std::string_view device_path) const;
  // The names in the folder of the form the writers' temporaries have there (`temporary_name_form`),
  // sorted: what a write left behind.
  std::vector<std::string> temporaries(std::string_view device_folder = "/var/www/html") const;
  // The next `times` creates of a temporary for the file (a device path) fail with `err`, as a card
  // that takes no new file.
  void fail_temporaries_of(std::string_view device_path, int err, int times);
  // Sets a file's modification time `age_s` before the fake wall clock (a link's own time when
  // the path is a link), as a file written then on the device would carry it.
  void set_age(std::string_view device_path, double age_s);

  // Every owner change so far as (owner, path below the root): the `chown` commands (folders,
  // files outside the folders others can write), then the changes through a descriptor (the files
  // below those folders).
  struct OwnerChange {
    std::string owner;
    std::string path;
    bool operator==(const OwnerChange&) const = default;
  };
  std::vector<OwnerChange> owner_changes();
  // The owners that `path` (a device path) was handed to, in order.
  std::vector<std::string> owners_given(std::string_view device_path);

  FakePlatform& fake() { return *fake_; }
  FakeClock& clock() { return fake_->clock; }
  FakeProcesses& runner() { return fake_->processes; }
  FakeFileSystem& fs() { return fake_->fs; }
  FakeGpio& gpio() { return fake_->gpio; }
  FakeI2c& i2c() { return fake_->i2c; }
  FakeHttpClient& http() { return fake_->http; }
  FakeSmtpTransport& smtp() { return fake_->smtp; }
  FakeNameResolver& resolver() { return fake_->resolver; }
  FakeRouting& routing() { return fake_->routing; }
  FakeBleWorld& ble() { return fake_->ble; }
  FakeNetworkManager& network_manager() { return fake_->network_manager; }
  FakeMdns& mdns() { return fake_->mdns; }

 private:
  std::unique_ptr<KeptProcessState> kept_;
  std::string dir_;
  std::unique_ptr<FakePlatform> fake_;
};

// A test with a TempRoot.
class RootTest : public ::testing::Test {
 protected:
  TempRoot root;
};

}  // namespace damvex::testing
