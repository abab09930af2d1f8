// markferry: the native-messaging host. The browser starts it once per
// message; the first argument chooses the run mode.
#include <cstdlib>
#include <exception>
#include <string>

#include "app/app.hpp"
#include "app/install.hpp"
#include "commands/commands.hpp"
#include "config/log.hpp"
#include "config/settings.hpp"
#include "nativehost/io.hpp"
#include "platform/process.hpp"
#include "transport/transport.hpp"

namespace {

#ifdef _WIN32
constexpr const char* kOs = "windows";
#else
constexpr const char* kOs = "linux";
#endif

int argc_ = 0;
char** argv_ = nullptr;

bool isArg(const char* text) { return argc_ > 1 && std::string(argv_[1]) == text; }
bool isInstall() { return isArg("install"); }
bool isUnInstall() { return isArg("uninstall"); }

// Runs the update check when asked to on the command line. Nothing is written
// to standard output in this mode.
bool tryExecCommand() {
  if (!isArg("updateHost")) return false;
  mf::transport::RequestCommand request{"updateHost", mf::app::HostVersion(), {}};
  mf::nativehost::Host host = mf::app::CreateHost();
  mf::nativehost::Init(host);
  auto response = mf::commands::ExecCommand(request, host);
  mf::diag::log().info("command {} result: {}", argv_[1], response.errorCode);
  return true;
}

int run() {
  if (isInstall()) {
    mf::app::Install();
    return 0;
  }
  if (isUnInstall()) {
    mf::app::UnInstall();
    return 0;
  }
  if (tryExecCommand()) return 0;
  mf::diag::log().info("start companion");
  mf::nativehost::StdinReader in;
  mf::nativehost::StdoutWriter out;
  const int status = mf::transport::Receive(in, out);
  mf::diag::log().info("stop companion");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  argc_ = argc;
  argv_ = argv;
  mf::platform::prepareStdio();

  const auto& settings = mf::config::current();
  const std::string logProblem = mf::diag::init(settings.logFile.value);
  auto& log = mf::diag::log();
  if (!logProblem.empty()) log.error("{}", logProblem);
  for (const auto* s : settings.problems()) log.error("{}", s->problem.message());
  if (settings.allowedOriginsProblem) log.error("{}", settings.allowedOriginsProblem.message());
  log.info("Current os: {}", kOs);

  // Whatever happens from here on, an unexpected failure ends the process
  // with status 0 and without a response.
  std::set_terminate([] { std::_Exit(0); });
  int status = 0;
  try {
    status = run();
  } catch (const std::exception& e) {
    log.critical("unexpected failure: {}", e.what());
    status = 0;
  } catch (...) {
    log.critical("unexpected failure");
    status = 0;
  }
  mf::diag::shutdown();
  return status;
}
