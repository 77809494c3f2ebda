// Start-up notes: messages made before the logger is installed and logged
// with the banner.
#pragma once

#include <string>

#include "log/log.h"

namespace drovik::log {

// A message held back during start-up and logged with the banner, at its
// level. Notes keep the order in which they were made.
struct StartupNote {
  Level level = Level::Info;
  std::string message;
  friend bool operator==(const StartupNote&, const StartupNote&) = default;
};

}  // namespace drovik::log
