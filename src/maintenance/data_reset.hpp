#pragma once

namespace damvex {

// Deletes what the system and the web front end generated: pending web commands, the weekly
// timetable, the files of the web root itself by their patterns (settings, status and data files,
// logs, mail queue, graphs, JSON state), the status pages, and the trees of the backups, the
// restore staging and the tank data. The front end's own files, the restore marker and the
// rollback folder stay. Each deletion stands on its own; a failure leaves only that file or tree.
void reset_data();

// The data reset, then the first-commissioning record, every NetworkManager connection and the
// host name back to its default. Errors of the WLAN reset and of the host-name files pass to the
// caller once the data reset is complete. Neither reset stops threads or reboots: the callers do.
void reset_to_factory_default();

}  // namespace damvex
