#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process/clock_mutex.hpp"

namespace damvex {

// The mail queue: one file per message in the web root, `email.NNNN` (NNNN 0001 to 2500). A
// producer writes `email.NNNN.tmp` first; the engine renames the mail it sends to
// `email.NNNN.sending`. Order is by modification time, oldest first; the name says nothing about
// order. The support request claims names from a process of its own by hard links, so nothing
// here ever replaces a name it has not seen taken, except the oldest mail of a full queue.
// The web root is the web server's user's to write: only the service's own sealed files
// (`sealed_own_file`) are mail. Anything else at a queue name is told once and then neither sent,
// counted, moved nor deleted; the queue replaces it only where it needs the name for a mail and
// no name is free of it.

inline constexpr int max_email_queue = 2500;

// Over the queue directory's names: choosing, creating, reserving, returning and deleting queue
// files. Re-entrant. Also guards the two values below.
extern ClockMutex email_queue_lock;
// Monotonic time at which the last mail passed the rate rule; unset at start and after
// `unset_letzte_mail_gesendet`.
extern std::optional<double> letzte_mail_gesendet_monotonic;
// The last number given to a mail, 0 at start.
extern int status_email_counter;
// The rate rule's pass and the mail's running number, taken in one step under `email_queue_lock`:
// "high" always passes, any other priority when no mail passed since start (or since the time was
// unset) or the last one passed at least 900 s ago. None: the mail is dropped. A mail lost after
// its pass (no free queue name, a failed write) still counts for the 900 s and leaves its number
// unused.
std::optional<int> reserve_email_status_number(bool high_priority);

// Lets the next mail of any priority pass the rate rule (the main loop's setting-change pass and
// the dew-point alarm's limit adjustment).
void unset_letzte_mail_gesendet();

// "email.0007"
std::string queue_file_name(int number);
// The file of a queue name below the file-system root, and the name as the logs show it.
std::string queue_file_path(const std::string& name);
std::string queue_device_path(const std::string& name);

struct SlotChoice {
  int number = 0;
  bool replaces = false;  // the number belongs to the oldest queued mail of a full queue
};
// The choice behind `get_next_email_queue_slot`, with its verbose lines.
std::optional<SlotChoice> choose_email_queue_slot();

// The lowest free queue number (a number counts as taken while `email.NNNN` or
// `email.NNNN.sending` exists); when all are taken, the number of the oldest queued mail, which
// the new mail replaces; none when every mail is being sent. Called under `email_queue_lock`.
std::optional<int> get_next_email_queue_slot();

// Moves a finished temporary file into the queue under the chosen number and returns the name it
// took, or none when the queue has no room. A free number is claimed by a hard link, so that a
// name another process took in the meantime is never overwritten: the next free one is chosen
// then. Only the deliberate replacement of the oldest mail renames over a queued file. Called
// under `email_queue_lock`.
std::optional<std::string> claim_email_queue_slot(const std::string& tmp_path, SlotChoice choice);

struct ReservedMail {
  std::string queue_name;    // "email.0007"
  std::string sending_name;  // "email.0007.sending"
};
// The oldest queued mail, renamed for sending (the rename keeps its time), or none.
std::optional<ReservedMail> reserve_next_email_for_sending();

// After a failed delivery: the `.sending` file goes back under its queue name, keeping its time,
// so it stays first in line; when that name was taken in the meantime, under a free one. Returns
// the name it took, or none when the file is gone (or the queue has no free name).
std::optional<std::string> return_email_to_queue(const ReservedMail& mail);
// After a delivery: the `.sending` file is deleted.
void delete_sent_email(const ReservedMail& mail);

// At the engine's start: every left-over `email.NNNN.sending` goes back to `email.NNNN` when
// that name is free, else it stays.
void recover_sending_emails();

bool queued_emails_exist();
// Deletes every queued mail (not those being sent).
void delete_queued_emails();

}  // namespace damvex
