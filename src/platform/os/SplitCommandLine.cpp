// Windows-style command-line splitting, so stored command lines run without a shell.
#include "platform/os/RunProgram.h"

namespace qor::os {

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;  // true once a character or a quote was seen, so "" yields an empty argument
  bool quoted = false;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (c == '"') {
      inArgument = true;
      if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
        current.push_back('"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      inArgument = true;
      current.push_back(c);
    }
  }
  // An unclosed quote runs to the end of the line, as on Windows.
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace qor::os
