// The front ends of the command line: install and uninstall report to the
// remote event log and register or remove the host; forget makes the host
// forget the account; and the texts of --help, --version and of a start by
// hand without a command. The verbs work on the store beside the executable,
// wherever they are run (main hands them that store).
#pragma once

#include <string>
#include <string_view>

#include "app/context.hpp"
#include "install/install.hpp"

namespace mf::app {

// Whether the first argument is a verb of the command line (install,
// uninstall, status, forget, updateHost) rather than what the browser passes.
bool IsVerb(std::string_view arg);
// Whether it asks for the usage (--help, -h, /?) or the version (--version).
bool IsHelp(std::string_view arg);
bool IsVersion(std::string_view arg);

// "markferry 1.0.1\n".
std::string VersionText();
// What the program is, and its verbs and options.
std::string UsageText();
// For a person who started the program by hand without a command: the browser
// starts it; the verbs.
std::string StartedByHandText();

// Registers the host with the current user's browsers. The error says what
// failed (the caller shows it and ends with status 1); it has been logged
// and reported to the remote event log. notice receives what the person
// installing should hear although the install succeeded.
Error InstallCommand(RunContext& context, const install::Notice& notice);
// Removes that registration; never fails as a whole. Returns, for the person
// who asked, the note that the store remains and how to forget it.
std::string UninstallCommand(RunContext& context);

// Removes the account, the session, the cached pages and the installation's
// identifiers (the whole store, and the stores moved aside beside it) and the store's key from the operating system's keeper.
// Returns what was removed, one line each, for the person who asked.
Result<std::string> ForgetCommand(RunContext& context);

}  // namespace mf::app
