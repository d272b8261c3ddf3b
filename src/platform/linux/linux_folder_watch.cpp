#include "platform/linux/linux_folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

// Everything that can put a name in place, take it away or change what stands there. No
// IN_MODIFY: a writer's close follows, and every write of a log would wake the reader.
constexpr std::uint32_t watched_events = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_DELETE |
                                         IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// The folder itself went away or is no longer the one at its path.
constexpr std::uint32_t folder_gone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// One take reads at most this much; the rest waits for the next take, which a full look covers.
constexpr std::size_t buffer_bytes = 16 * 1024;
constexpr int max_reads_per_take = 64;

class LinuxFolderWatch final : public FolderWatch {
 public:
  explicit LinuxFolderWatch(UniqueFd fd) : fd_(std::move(fd)) {}

  FolderChanges take() override {
    FolderChanges changes;
    std::unordered_set<std::string> seen;
    alignas(inotify_event) char buffer[buffer_bytes];
    for (int reads = 0;; ++reads) {
      if (reads == max_reads_per_take) {
        changes.look_fully = true;
        break;
      }
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        break;
      }
      if (n <= 0) {
        changes.lost = true;
        break;
      }
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        const std::size_t whole = sizeof(inotify_event) + event.len;
        if (at + whole > static_cast<std::size_t>(n)) {
          changes.look_fully = true;  // never happens: the kernel hands out whole events
          break;
        }
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          changes.look_fully = true;
        }
        if ((event.mask & folder_gone) != 0) {
          changes.lost = true;
        }
        if (event.len > 0 && !changes.look_fully) {
          const char* name = buffer + at + sizeof(inotify_event);
          std::string text(name, ::strnlen(name, event.len));
          if (seen.size() >= max_folder_change_names) {
            changes.look_fully = true;
          } else if (seen.insert(text).second) {
            changes.names.push_back(std::move(text));
          }
        }
        at += whole;
      }
    }
    if (changes.look_fully || changes.lost) {
      changes.names.clear();
    }
    return changes;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<FolderWatch> LinuxFolderWatches::watch(const std::string& path) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) {
    return nullptr;
  }
  if (::inotify_add_watch(fd.get(), path.c_str(), watched_events) < 0) {
    return nullptr;
  }
  return std::make_unique<LinuxFolderWatch>(std::move(fd));
}

}  // namespace damvex
