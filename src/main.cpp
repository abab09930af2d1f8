// markferry: the native-messaging host. The browser starts it once per
// message; the first argument chooses the run mode. Settings are read here,
// once, and everything else is handed what it uses through the run context.
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "app/exchange.hpp"
#include "app/commandline.hpp"
#include "app/status.hpp"
#include "config/diag.hpp"
#include "config/settings.hpp"
#include "nativehost/io.hpp"
#include "platform/browserhosts.hpp"
#include "platform/process.hpp"
#include "protocol/version.hpp"

namespace {

struct Args {
  int argc = 0;
  char** argv = nullptr;

  bool isArg(const char* text) const { return argc > 1 && std::string(argv[1]) == text; }
  bool isInstall() const { return isArg("install"); }
  bool isUninstall() const { return isArg("uninstall"); }
};

// Runs the update check when asked to on the command line, and gives the
// exit status: 1 when a fetch of the check failed on the network. Nothing is
// written to standard output in this mode.
std::optional<int> tryExecCommand(const Args& args, mf::app::RunContext& context) {
  if (!args.isArg("updateHost")) return std::nullopt;
  mf::protocol::RequestCommand request{"updateHost", mf::protocol::kHostVersion, {}};
  mf::nativehost::Host host = context.CreateHost();
  mf::nativehost::Init(host);
  auto response = mf::commands::ExecCommand(request, host, context.services());
  mf::diag::log().info("command {} result: {}", args.argv[1], response.errorCode);
  return context.updateFailure() ? 1 : 0;
}

int run(const Args& args, mf::app::RunContext& context) {
  // For a person at a console: to standard error (attached as status is),
  // standard output being the browser's.
  if (args.argc > 1 && mf::app::IsHelp(args.argv[1])) {
    mf::platform::writeStderr(mf::app::UsageText());
    return 0;
  }
  if (args.argc > 1 && mf::app::IsVersion(args.argv[1])) {
    mf::platform::writeStderr(mf::app::VersionText());
    return 0;
  }
  // Typed at a console without a command, the program would wait there for
  // a message that no one sends.
  if (args.argc == 1 && mf::platform::stdinIsConsole()) {
    mf::platform::writeStderr(mf::app::StartedByHandText());
    return 1;
  }
  if (args.isInstall()) {
    // An installer script must be able to tell: one line on standard error
    // (standard output stays free) and status 1.
    const auto tell = [](std::string_view line) {
      mf::platform::writeStderr("markferry install: " + std::string(line) + "\n");
    };
    if (mf::Error e = mf::app::InstallCommand(context, tell)) {
      mf::platform::writeStderr("markferry install: " + e.message() + "\n");
      return 1;
    }
    return 0;
  }
  if (args.isUninstall()) {
    mf::platform::writeStderr("markferry uninstall: " + mf::app::UninstallCommand(context));
    return 0;
  }
  if (args.isArg("forget")) {
    auto removed = mf::app::ForgetCommand(context);
    if (!removed) {
      mf::platform::writeStderr("markferry forget: " + removed.error().message() + "\n");
      return 1;
    }
    mf::platform::writeStderr(*removed);
    return 0;
  }
  if (args.isArg("status")) {
    // For people and scripts alike: the report on standard error, status 1
    // when a browser could not use the host.
    const bool asJson = args.argc > 2 && std::string(args.argv[2]) == "--json";
    if (args.argc > 2 && !asJson) {
      mf::platform::writeStderr("markferry status: unknown option " + std::string(args.argv[2]) +
                                " (the one option is --json)\n");
      return 1;
    }
    const auto report = mf::app::StatusCommand(context);
    mf::platform::writeStderr(asJson ? mf::app::StatusJson(report) : mf::app::StatusText(report));
    return report.usable() ? 0 : 1;
  }
  if (auto status = tryExecCommand(args, context)) return *status;
  mf::diag::log().info("start companion");
  mf::nativehost::StdinReader in;
  mf::nativehost::StdoutWriter out;
  const int status = mf::app::Receive(context, in, out);
  mf::diag::log().info("stop companion");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // First: no crash from here on leaves the process's memory in a file.
  mf::platform::forbidCoreDumps();
  const Args args{argc, argv};
  mf::platform::prepareStdio();
  // Asked once, now: an update may put another file at this path later.
  auto executable = mf::platform::executablePath();

  mf::config::Settings settings = mf::config::load(mf::config::processEnvironment);
  const std::string logProblem = mf::diag::init(settings.logFile.value);
  auto& log = mf::diag::log();
  if (!logProblem.empty()) log.error("{}", logProblem);
  for (const auto* s : settings.problems()) log.error("{}", s->problem.message());
  if (settings.allowedOriginsProblem) log.error("{}", settings.allowedOriginsProblem.message());
  log.info("Current os: {}", mf::platform::kOsName);
  if (!executable) log.error("{}", executable.error().message());

  // Whatever happens from here on, an unexpected failure ends the process
  // with status 0 and without a response.
  std::set_terminate([] { std::_Exit(0); });
  int status = 0;
  try {
    mf::app::Dependencies deps;
    // The browser starts the host in the executable's folder, and the message
    // exchange keeps the working directory it is given; a verb typed in any
    // folder works on the store beside the executable.
    if (executable && args.argc > 1 && mf::app::IsVerb(args.argv[1])) deps.storeFolder = executable->parent_path();
    deps.executable = std::move(executable);
    mf::app::RunContext context(std::move(settings), std::move(deps));
    status = run(args, context);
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
