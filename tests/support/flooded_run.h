// The real program against a node whose answers are as large as the bounds
// let in and whose target every hash meets: started as a user would (under
// an address-space limit when asked), waited on while the node's templates
// and blocks come, stopped with one SIGINT and judged.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/eventually.h"

namespace drovik::testing {

// The resident memory the program may reach whatever a node sends within
// the bounds.
inline constexpr std::uint64_t kNodeRssBoundKb = 256 * 1024;

// What the node saw: templates it answered, blocks it received whole, and
// blocks that came cut short.
struct FloodCounts {
  std::atomic<int> templates{0};
  std::atomic<int> blocks{0};
  std::atomic<int> cut_blocks{0};
};

// Starts `program` with `args` as `spawn_logged` does; with `address_space`,
// under that limit (prlimit --as).
inline Expected<platform::ChildProcess> spawn_limited(const std::filesystem::path& program,
                                                      std::vector<std::string> args,
                                                      const std::filesystem::path& log_file,
                                                      platform::SpawnOptions options,
                                                      std::optional<std::uint64_t> address_space) {
  if (!address_space) return spawn_logged(program, args, log_file, std::move(options));
  auto argv = under_address_limit(*address_space, {program.string()});
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_logged(argv[0], {argv.begin() + 1, argv.end()}, log_file, std::move(options));
}

// Waits until `templates` templates and `blocks` blocks came (templates count
// as progress only up to that number: past it, blocks must come), then
// stops the program with one SIGINT. It must have ended by itself with 0,
// written no ERROR line, sent no block cut short and stayed below
// `kNodeRssBoundKb` (not measured beside AddressSanitizer).
inline void expect_flood_handled(platform::ChildProcess& child,
                                 const std::filesystem::path& log_file, const FloodCounts& counts,
                                 int templates, int blocks) {
  const bool flooded = eventually_progressing(
      [&] { return counts.templates.load() >= templates && counts.blocks.load() >= blocks; },
      [&] {
        return static_cast<std::uint64_t>(std::min(counts.templates.load(), templates) +
                                          counts.blocks.load());
      });
  const auto peak_kb = peak_rss_kb(child.id());
  const auto ended = stop_child(child, SIGINT);
  const std::string output = strip_styles(file_text(log_file));
  const std::string shown = output.substr(0, 20'000);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(ended_with(0, ended->status, shown));
  EXPECT_TRUE(flooded) << counts.templates << " templates, " << counts.blocks << " blocks\n"
                       << shown;
  EXPECT_EQ(0, counts.cut_blocks.load());
  EXPECT_EQ(0u, lines_holding(output, "[ERROR]").size()) << shown;
  ASSERT_TRUE(peak_kb);
  if (!kAddressSanitizer) {
    EXPECT_LT(*peak_kb, kNodeRssBoundKb) << *peak_kb / 1024 << " MiB";
  }
}

}  // namespace drovik::testing
