// Facts about the running process and its standard streams.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace mf::platform {

// The absolute path of the running executable, symbolic links resolved.
Result<std::filesystem::path> executablePath();

// Puts standard input and output in binary mode (no newline translation) and
// makes a write to a closed pipe fail with an error instead of ending the process.
void prepareStdio();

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
