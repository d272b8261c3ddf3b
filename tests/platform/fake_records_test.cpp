// The simulator runs the fakes for weeks: what a fake records of the program's calls keeps only its
// recent entries, so that a long run measures the program's memory and not the fakes'.

#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_records.hpp"
#include "platform/unique_fd.hpp"
#include "support/checked.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

// One row for each kind of record. `newest` is null where no number can be read back from a
// record; the test then checks only how many are kept.
struct Recorder {
  const char* name;
  // Adds record number `n`.
  std::function<void(testing::TempRoot&, std::size_t n)> add;
  // The records kept, and the number of the newest among them (as `add` was given it).
  std::function<std::size_t(testing::TempRoot&)> kept;
  std::function<std::size_t(testing::TempRoot&)> newest;
};

std::string numbered(std::size_t n) { return "n" + std::to_string(n); }
// Reads the digits after the last 'n', so earlier ones in a path or URL do no harm:
// "/var/www/html/n12" gives 12. Text without an 'n' gives 0, which matches no record because
// numbering starts at 1.
std::size_t number_in(const std::string& text) {
  const std::size_t at = text.rfind('n');
  return at == std::string::npos ? 0 : std::stoul(text.substr(at + 1));
}

const std::vector<Recorder>& recorders() {
  // Built on the first call, because the suite's instantiation below already asks for the table's
  // size while the program's globals are being initialised.
  static const std::vector<Recorder> table = {
      {"gpio drives",
       [](testing::TempRoot& r, std::size_t n) {
         // The pin becomes an output once, before its first write. Odd numbers write low and even
         // ones high, so from the second write on each one changes the level.
         if (n == 1) {
           r.gpio().setup_output(8, Level::low);
         }
         r.gpio().write(8, n % 2 == 0 ? Level::high : Level::low);
       },
       [](testing::TempRoot& r) { return r.gpio().drives(8).size(); }, nullptr},
      {"http requests",
       [](testing::TempRoot& r, std::size_t n) {
         HttpRequest request;
         request.url = "http://peer.test/" + numbered(n);
         (void)r.http().send(request);
       },
       [](testing::TempRoot& r) { return r.http().requests().size(); },
       [](testing::TempRoot& r) { return number_in(testing::last_of(r.http().requests()).url); }},
      {"mail submissions",
       [](testing::TempRoot& r, std::size_t n) {
         SmtpSubmission submission;
         submission.host = "smtp.test";
         submission.envelope_from = numbered(n);
         (void)r.smtp().send(submission, [](const SmtpReply&) {});
       },
       [](testing::TempRoot& r) { return r.smtp().submissions().size(); },
       [](testing::TempRoot& r) { return number_in(testing::last_of(r.smtp().submissions()).envelope_from); }},
      {"name lookups",
       [](testing::TempRoot& r, std::size_t n) { (void)r.fake().resolver.resolve(numbered(n) + ".test"); },
       [](testing::TempRoot& r) { return r.fake().resolver.lookups().size(); },
       [](testing::TempRoot& r) {
         // The lookup "n12.test" is cut at its first dot, which leaves "n12" for `number_in`.
         const std::string host = testing::last_of(r.fake().resolver.lookups());
         return number_in(host.substr(0, host.find('.')));
       }},
      {"network manager calls",
       [](testing::TempRoot& r, std::size_t) { (void)r.fake().network_manager.get_devices(); },
       [](testing::TempRoot& r) { return r.fake().network_manager.calls().size(); }, nullptr},
      {"owner changes",
       [](testing::TempRoot& r, std::size_t n) {
         // The fake gets only a descriptor, yet its record holds a path ending in the number, so
         // the owner is changed while the file still has its name. The unlink afterwards keeps
         // thousands of files from piling up in the root.
         const std::string path = r.path("/var/www/html/" + numbered(n));
         const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         (void)r.fs().change_owner(fd.get(), "www-data");
         ::unlink(path.c_str());
       },
       [](testing::TempRoot& r) { return r.fs().owner_changes().size(); },
       [](testing::TempRoot& r) { return number_in(testing::last_of(r.fs().owner_changes()).path); }},
      {"commands run",
       [](testing::TempRoot& r, std::size_t n) {
         ProcessSpec spec;
         // The number travels as the last argument, and `newest` reads it back from the last
         // call's last argument.
         spec.argv = {"/usr/bin/true", numbered(n)};
         (void)r.runner().run(spec);
       },
       [](testing::TempRoot& r) { return r.runner().calls().size(); },
       [](testing::TempRoot& r) { return number_in(testing::last_of(testing::last_of(r.runner().calls()).argv)); }},
      {"starts",
       [](testing::TempRoot& r, std::size_t n) {
         SpawnSpec spec;
         spec.path = "/usr/bin/true";
         spec.argv = {"true", numbered(n)};
         (void)r.runner().spawn(spec);
       },
       [](testing::TempRoot& r) { return r.runner().spawns().size(); },
       [](testing::TempRoot& r) { return number_in(testing::last_of(testing::last_of(r.runner().spawns()).spec.argv)); }},
      {"process ends",
       [](testing::TempRoot& r, std::size_t n) {
         // The fake's `exit` can throw `ProcessEnded`, which is caught so that the loop can go on.
         // The codes stay within 0 to 199 and repeat (1 and 201 both give 1), so they cannot tell
         // which record is the newest.
         try {
           r.runner().exit(static_cast<int>(n % 200));
         } catch (const ProcessEnded&) {
         }
       },
       [](testing::TempRoot& r) { return r.runner().exits().size(); }, nullptr},
  };
  return table;
}

class FakeRecords : public ::testing::TestWithParam<std::size_t> {
 protected:
  // GoogleTest builds a new fixture for each parameter, so one row's calls never count towards
  // another's.
  testing::TempRoot root;
};

TEST_P(FakeRecords, KeepTheRecentOnesPastTheKeptNumber) {
  const Recorder& recorder = recorders().at(GetParam());
  // Every command and request is answered; what matters is what the fake keeps of it.
  root.runner().on("true", FakeProcesses::Reply{});
  root.http().on("http://peer.test/", [](const FakeHttpClient::Request&) { return HttpResponse{.status = 200}; });
  // Three times the limit makes a fake drop old records repeatedly, and the odd 7 ends the run off
  // a multiple of the limit.
  const std::size_t added = 3 * kept_records + 7;
  std::size_t most = 0;
  for (std::size_t n = 1; n <= added; ++n) {
    recorder.add(root, n);
    // The count is also taken during the run, at every 97th record, so that a list that grows too
    // long and is cut back before the end is still noticed.
    if (n % 97 == 0 || n == added) {
      most = std::max(most, recorder.kept(root));
    }
  }
  EXPECT_GE(recorder.kept(root), kept_records) << recorder.name;
  // The margin of an eighth lets a fake drop old records in batches instead of one at each call.
  // With a limit of 800, for example, up to 800 + 100 + 1 = 901 would pass.
  EXPECT_LE(most, kept_records + kept_records / 8 + 1) << recorder.name;
  if (recorder.newest) {
    // Records must go from the old end: the last one kept has to be the last one added.
    EXPECT_EQ(recorder.newest(root), added) << recorder.name;
  }
}

// The parameter is an index into the table, so a new row there gets its own test without a change
// here.
INSTANTIATE_TEST_SUITE_P(EveryRecorder, FakeRecords, ::testing::Range<std::size_t>(0, recorders().size()),
                         [](const auto& info) {
                           std::string name = recorders().at(info.param).name;
                           // GoogleTest allows no spaces in a test name, so "gpio drives" becomes
                           // "gpio_drives".
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A name asked after it left the network, or never on it, leaves a count behind; a flood of such
// names must not leave all of them.
TEST(FakeMdnsRecords, CountsOfNamesTheNetworkDoesNotHoldGoOnceThereAreMany) {
  testing::TempRoot root;
  const std::unique_ptr<MdnsResponder> responder = root.mdns().start(1, "192.168.1.20");
  const auto name = [](std::size_t n) { return "Quarnivo-" + numbered(n) + "._quarnivo._tcp.local."; };
  const std::size_t asked = 3 * kept_records;
  for (std::size_t n = 1; n <= asked; ++n) {
    (void)responder->resolve(name(n), 0.0);
  }
  // Each name was asked exactly once, so a count still held reads 1. The 0 shows that the oldest
  // name's count is gone, and the 1 below that the newest survived.
  EXPECT_EQ(root.mdns().resolutions(name(1)), 0);
  EXPECT_EQ(root.mdns().resolutions(name(asked)), 1);
}

}  // namespace
}  // namespace damvex
