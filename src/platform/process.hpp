// Facts about the running process and its standard streams.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mf::platform {

// The absolute path of the running executable, symbolic links resolved. The
// program asks once, at start: a file put in its place later (an update) is
// not the one running. An error when the path no longer names the running
// file (it was replaced or removed before the question).
Result<std::filesystem::path> executablePath();

// What the program knows of its executable when executablePath() was never
// asked or failed without a cause of its own.
extern const Error ErrExecutableUnknown;

// Takes a variable out of the process environment, so that no library reads it.
void unsetEnvironment(const char* name);

// The value of an environment variable as UTF-8 text (on Windows read as
// UTF-16, whatever the code page), or nullopt when it is unset.
std::optional<std::string> environmentVariable(std::string_view name);

// Keeps the operating system from writing this process's memory (a password
// during a sign-in, the store's key) to a file when it crashes: on Linux the
// process is made not dumpable (PR_SET_DUMPABLE 0, which also keeps other
// processes of the user from attaching to it) and its core size limit 0; on
// Windows no crash dialog, no heap in an error report, and a crash ends the
// process at once, before Windows Error Reporting is asked to collect a dump.
void forbidCoreDumps();

// Puts standard input and output in binary mode (no newline translation) and
// makes a write to a closed pipe fail with an error instead of ending the process.
void prepareStdio();

// Whether a person started the program at a console or terminal (standard
// input is one, not a pipe or a file): POSIX isatty. On Windows also a
// program of the GUI subsystem started from a console without redirection,
// which has no standard input of its own but a parent's console to attach to.
bool stdinIsConsole();

// Reads up to size bytes from standard input; 0 means end of input.
Result<size_t> readStdin(char* buffer, size_t size);
// Writes all bytes to standard output; fails on the first write error.
Error writeStdout(const char* data, size_t size);

// Writes a message for the person who started the program to standard error,
// best effort. On Windows a program of the GUI subsystem started from a
// console without redirection has no standard error: the message then goes to
// the console of the program that started it, if there is one.
void writeStderr(std::string_view text);

}  // namespace mf::platform
