// The remote event log: each command, install and uninstall is posted to the
// maker's log collection service.
#pragma once

#include <string>

namespace mf::app {

// Posts one event; failures are logged locally and never reported.
void logToServer(const std::string& severity, const std::string& message);

// logToServer with severity "info".
void LogInfo(const std::string& message);

}  // namespace mf::app
