// Starts programs directly (no shell), and splits stored Windows-style command lines into arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::os {

// Starts argv[0] (looked up in PATH when it has no '/') with the given arguments, passed verbatim.
// Returns whether the program started; false also for an empty argv. With `wait` it waits for the
// end and stores the exit code in *exitCode (128 + signal number when killed by a signal).
// Without `wait` the program is detached: it is started from a short-lived intermediate process,
// so it is adopted by init (or the nearest subreaper) and never stays a zombie of this process.
// The program starts with no blocked signals and default signal handling, and with no open
// descriptors but standard input, output and error (none of the server's sockets or files).
bool RunProgram(const std::vector<std::string>& argv, bool wait, int* exitCode = nullptr);

// Splits a command line the Windows way: blanks separate arguments, double quotes group (also
// in the middle of an argument), "" inside quotes is a literal quote, backslashes are literal.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace qor::os
