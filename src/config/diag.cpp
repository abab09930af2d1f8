#include "config/diag.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/text.hpp"

#ifdef _WIN32
#include <share.h>
#else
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

// The log file, opened for appending. On Windows by its wide name: the
// logging library's own file sink takes a narrow name, which the C runtime
// reads in the ANSI code page, so that "C:\Users\José Ñandú 日本\log.txt"
// became "C:\Users\JosÃ© Ã‘andÃº æ—¥æœ¬\log.txt". Several hosts may append at once.
std::FILE* openLog(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wfsopen(path.c_str(), L"ab", _SH_DENYNO);
#else
  return std::fopen(path.c_str(), "ab");
#endif
}

// The lines of the log, written to the open file and flushed as the logger asks.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  ~FileSink() override { std::fclose(file_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

// The log file is the user's alone: made so when it is new, narrowed when
// found readable by others (POSIX systems; a Windows user's folder is theirs).
void makePrivate([[maybe_unused]] const std::filesystem::path& file) {
#ifndef _WIN32
  namespace fs = std::filesystem;
  std::error_code ec;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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
    const std::filesystem::path file = text::pathFromUtf8(path);
    makePrivate(file);
    if (std::FILE* f = openLog(file)) {
      sink = std::make_shared<FileSink>(f);
    } else {
      problem = "cannot open log file " + text::pathUtf8(file) + ": " + std::strerror(errno);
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
