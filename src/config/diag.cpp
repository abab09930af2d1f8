#include "config/diag.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace mf::diag {
namespace {

std::shared_ptr<spdlog::logger>& slot() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("markferry", std::make_shared<spdlog::sinks::null_sink_mt>());
    // spdlog's own default logger writes to standard output, which belongs to
    // the browser: replace it so that nothing can reach stdout by accident.
    spdlog::set_default_logger(l);
    return l;
  }();
  return logger;
}

// The log file is the user's alone: made so when it is new, narrowed when
// found readable by others (POSIX systems; a Windows user's folder is theirs).
void makePrivate([[maybe_unused]] const std::string& path) {
#ifndef _WIN32
  namespace fs = std::filesystem;
  const fs::path file(path);
  std::error_code ec;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  constexpr auto kOwner = fs::perms::owner_read | fs::perms::owner_write;
  const auto st = fs::status(file, ec);
  if (!ec && st.type() == fs::file_type::regular && (st.permissions() & ~kOwner) != fs::perms::none) {
    fs::permissions(file, kOwner, fs::perm_options::replace, ec);
  }
#endif
}

}  // namespace

spdlog::logger& log() { return *slot(); }

std::string init(const std::string& path) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::string problem;
  if (!path.empty()) {
    makePrivate(path);
    try {
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    } catch (const spdlog::spdlog_ex& e) {
      problem = std::string("cannot open log file: ") + e.what();
    }
  }
  if (!sink) sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  auto l = std::make_shared<spdlog::logger>("markferry", sink);
  l->set_level(spdlog::level::debug);
  l->flush_on(spdlog::level::debug);
  l->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] [%P] %v");
  slot() = l;
  spdlog::set_default_logger(l);
  return problem;
}

void shutdown() { slot()->flush(); }

}  // namespace mf::diag
