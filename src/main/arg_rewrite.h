// The two rewrites of the command line before the main parse: a default
// --algo, and dropping options that no definition (program or plug-in) knows.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cli/command.h"

namespace drovik::startup {

// Adds "--algo NAME" unless the list has fewer than two elements or the raw
// scan finds --algo/-a (also after "--"; "-aNAME" too). NAME comes from the
// --user/-u address prefix ("-uADDR" too), else "memhash". The pair goes before the first "--" when
// there is one: after it the parser would take both as positionals.
std::vector<std::string> insert_default_algo(std::vector<std::string> args);

struct DroppedFlags {
  std::vector<std::string> args;           // what the parser gets
  std::vector<std::string> unknown_flags;  // "--name" / "-x", in command-line order
};

// Removes every option `definition` does not know (help and version
// included as known; also "V", which the parser then refuses), with its
// separate value when it has one. Such options are warned about after the
// banner: they exist for plug-ins absent on this machine. Everything from
// "--" on is kept unchanged.
DroppedFlags drop_unknown_flags(std::span<const std::string> args, const cli::Command& definition);

}  // namespace drovik::startup
