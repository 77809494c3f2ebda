#include "main/parse_step.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <variant>

#include "log/console.h"
#include "platform/process.h"

namespace drovik::startup {

Expected<cli::Matches> parse_or_exit(const cli::Command& definition,
                                     std::span<const std::string> args) {
  cli::ParseOutcome outcome = cli::parse_command_line(definition, args);
  if (auto* matches = std::get_if<cli::Matches>(&outcome)) return std::move(*matches);

  const auto& exit = std::get<cli::ParseExit>(outcome);
  if (exit.exit_code == 0) {
    errno = 0;
    if (std::fwrite(exit.text.data(), 1, exit.text.size(), stdout) != exit.text.size() ||
        std::fflush(stdout) != 0) {
      const int cause = errno;
      std::string message = "failed to write the help or version text to standard output";
      if (cause != 0) message += fmt::format(": {}", std::strerror(cause));
      return Error{std::move(message)};
    }
    platform::exit_process(0);
  }
  log::log_line("ERROR", exit.text, /*to_stderr=*/true);
  platform::exit_process(exit.exit_code);
}

}  // namespace drovik::startup
