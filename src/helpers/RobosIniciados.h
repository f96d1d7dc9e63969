// The helper robots this process started, recorded process-wide so that only they are ever
// signalled: started without a shell and without waiting, reaped later without blocking. Guarded
// by the record's own lock; callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qor::helpers {

// Starts `programa` (a path, never looked up in PATH nor run by a shell) with `argumentos` after
// its own name, in folder `pasta`, with standard input from /dev/null and no other descriptor of
// this process, default signal handling, in a process group of its own; does not wait. Records it
// under NomeRobo(programa). Returns its pid, or -1 with the errno in `erro`.
int IniciaRobo(const std::filesystem::path& programa, const std::vector<std::string>& argumentos,
               const std::filesystem::path& pasta, int& erro);

// The name robots of `programa` are recorded under: its file name in lower case.
std::string NomeRobo(const std::filesystem::path& programa);

// Reaps the recorded robots that have ended, so none stays a zombie.
void ColheRobos();

}  // namespace qor::helpers
