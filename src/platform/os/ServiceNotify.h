// Tells systemd about the service's state (Type=notify): "READY=1", "STOPPING=1", "STATUS=...".
// A no-op when the process was not started by systemd. Callable from any thread.
#pragma once

#include <string_view>

namespace qor::os {

// True when the message was delivered to the service manager.
bool NotifyServiceManager(std::string_view state);

// True when standard error goes to the systemd journal (so copies of log lines there would be
// doubles of what syslog already records).
bool StderrIsJournal();

}  // namespace qor::os
