// The program's diagnostic log. It discards everything unless a log file is
// configured (MARKFERRY_LOG_FILE). It never receives a password, security
// code, session or trust token, cookie value or request payload: callers log
// names, sizes, statuses and error texts only.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace mf::diag {

// The logger; until init() it discards everything.
spdlog::logger& log();

// Points the log at the file, or at nothing when path is empty. Returns a
// description of the problem when the file cannot be opened (the log then
// discards everything).
std::string init(const std::string& path);

// Flushes and closes the log file, if any.
void shutdown();

}  // namespace mf::diag
