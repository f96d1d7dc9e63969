// The server's one log operation: every error, warning and notice goes to syslog (ident
// "ServidorQORServico"), to standard error when not running under the systemd journal, and to the
// rolling "logerr.xml" in the program folder that the manager console reads. Callable from any
// thread; writers are serialised by the log's own lock.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::host {

inline constexpr std::size_t kLogMaxEntries = 99;     // "logerr.xml" never holds more
inline constexpr std::size_t kLogMessageChars = 1024;  // longer messages are cut

// Writes one entry before returning. EventType 1 is an error, 2 a warning, 4 information: the
// syslog level follows it (err, warning, info). The text is made valid UTF-8 first (ill-formed
// bytes become U+FFFD) and control characters other than TAB, LF and CR are dropped, so
// "logerr.xml" stays well-formed whatever a client sent. A message logged from inside a log write
// on the same thread is dropped (it could only recurse). Errors writing "logerr.xml" reach the
// caller, after syslog has the entry; an unreadable "logerr.xml" is moved aside as
// "logerr.xml.bad" and a new one is started.
void MeuLogMessage(std::string_view Message, std::uint32_t EventType = 1, int Category = 0, int ID = 0);

// The same for callers that cannot let an error out (destructors, catch blocks): a failure to
// write "logerr.xml" is dropped, after syslog has the entry.
void MeuLogMessageSemExcecao(std::string_view Message, std::uint32_t EventType = 1) noexcept;

// What the administrator's tools read but the console's "logerr.xml" does not carry: the start and
// stop of the process, a failed start, failed logins, signals. Syslog at the level of EventType
// (and standard error, as above). Never throws.
void LogSistema(std::string_view Message, std::uint32_t EventType) noexcept;

// Progress of background work (a download, a robot exchange): syslog at debug level only, never
// "logerr.xml", whose 99 entries belong to what an administrator must see. Never throws.
void LogDepuracao(std::string_view Message) noexcept;

}  // namespace qor::host
