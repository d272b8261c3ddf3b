#pragma once

#include <string>

namespace damvex {

// "v<major>.<minor> (<release date>)": carried into the journal, the boot log, mails, the settings'
// meta data, the lock file and the identity document.
extern const std::string version;

}  // namespace damvex
