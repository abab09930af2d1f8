#include "config/log.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>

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

}  // namespace

spdlog::logger& log() { return *slot(); }

std::string init(const std::string& path) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::string problem;
  if (!path.empty()) {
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
