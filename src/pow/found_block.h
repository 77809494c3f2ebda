// Building and logging a found share.
//
// `build_found_block` turns the job a worker mined into the share it sends:
// a copy that shares the job's bytes from the node, with the found nonce
// (and, for a flat job, the share difficulty and the proof-of-work hash text)
// filled in; the job itself is not touched, so any number of workers may call
// it at once on one shared job.
// `log_found_block` writes the "Block found" line of a found block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "log/repeated_line.h"
#include "pow/algorithm.h"
#include "pow/mining_block.h"
#include "pow/u256.h"

namespace drovik::pow {

// `pow_hash`: the 32 proof-of-work hash bytes where the algorithm has them
// (every one but memhash). A template gets the nonce and nothing else; a
// template without a header is an internal bug (the job intake refuses
// those). The result is always present; callers treat an absent one
// as nothing to report.
std::optional<MiningBlock> build_found_block(
    const MiningBlock& job, Algorithm algorithm, std::uint64_t nonce, const U256& hash,
    std::optional<std::span<const std::uint8_t, 32>> pow_hash);

// INFO on "drovik::pow", nothing for a dev-fee block: a template logs
// "Block found: {}" with the hash its chain's nodes show; a flat job with a
// `block_hash` logs "Block found: {} (Timestamp: {})" with the job's time
// (local time; the current time for a zero or out-of-range timestamp).
void log_found_block(const MiningBlock& block, Algorithm algorithm);

// The "Block found" lines of a node that accepts every block of an easy
// target would come at the hash rate: a node client writes the first few of
// a period in full and counts the rest.
inline constexpr std::uint32_t kFoundLinesPerPeriod = 5;

// As `log_found_block`, through `line` (made with `kFoundLinesPerPeriod`): a
// block past the first few of a period is counted, and the count written by
// `write_held_found_blocks`.
void log_found_block(const MiningBlock& block, Algorithm algorithm, log::RepeatedLine& line,
                     log::RepeatedLine::Clock::time_point now);

// INFO "Blocks found: {count} more in the last {span}s; the last: {hash ...}".
void write_held_found_blocks(const std::optional<log::RepeatedLine::Held>& held);

// The time text of a found job: "YYYY-MM-DD HH:MM:SS" at the local offset,
// "unknown" when it cannot be formatted. Exposed for tests.
std::string found_block_time_text(std::uint64_t timestamp);

}  // namespace drovik::pow
