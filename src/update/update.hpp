// The self-update check: at most once a day, the maker's update manifest is
// read and a newer, verified version replaces the executable.
#pragma once

#include "common/instant.hpp"
#include "http/transport.hpp"
#include "nativehost/host.hpp"

namespace mf::update {

class Updater {
 public:
  Updater(http::Transport& http, Clock clock);

  // Runs the update check when the host allows it (AutoUpdate).
  void AutoUpdateCheck(const nativehost::Host& host);

 private:
  http::Transport& http_;
  Clock clock_;
};

}  // namespace mf::update
