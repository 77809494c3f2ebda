// The program's command-line definition: version, about and after-help texts
// and its 38 options, in definition order.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "common/version.h"

namespace drovik::cli {

// Returns `command` (freshly created with the name "drovik") with the version,
// about and after-help texts set and the program's options appended. Plug-ins
// append theirs afterwards. Cannot fail.
Command define_cli_options(Command command);

}  // namespace drovik::cli
