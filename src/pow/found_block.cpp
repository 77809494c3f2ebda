#include "pow/found_block.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "common/check.h"
#include "common/text.h"
#include "log/log.h"
#include "pow/header_hash.h"

namespace drovik::pow {
namespace {

constexpr std::string_view kTarget = "drovik::pow";
constexpr std::string_view kFoundMany = "Blocks found";

// Seconds of 10000-01-01 and of -9999-01-01 relative to 1970 (proleptic
// Gregorian): beyond them a timestamp is no second count (milliseconds, say).
constexpr std::int64_t kLatestSecond = 253402300799;
constexpr std::int64_t kEarliestSecond = -377705116800;

}  // namespace

std::optional<MiningBlock> build_found_block(
    const MiningBlock& job, Algorithm algorithm, std::uint64_t nonce, const U256& hash,
    std::optional<std::span<const std::uint8_t, 32>> pow_hash) {
  MiningBlock found = clone_mining_block(job);
  if (auto* tmpl = std::get_if<Template>(&found)) {
    DROVIK_CHECK(tmpl->block->has_header());  // "Header exists on creation"
    tmpl->nonce = nonce;
    return found;
  }
  auto& share = std::get<PoolJob>(found);
  share.nonce = nonce;
  share.difficulty = share_difficulty(hash, algorithm);
  if (pow_hash) {
    share.pow_hash_hex = to_hex(pow_hash->data(), pow_hash->size());
  } else {
    share.pow_hash_hex.reset();
  }
  return found;
}

std::string found_block_time_text(std::uint64_t timestamp) {
  const auto seconds = static_cast<std::int64_t>(timestamp);
  std::time_t when;
  if (timestamp != 0 && seconds >= kEarliestSecond && seconds <= kLatestSecond) {
    when = static_cast<std::time_t>(seconds);
  } else {
    when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  }
  try {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(when));
  } catch (const std::exception&) {
    return "unknown";
  }
}

namespace {

// What follows "Block found: " for a block a user's session found, or none.
std::optional<std::string> found_block_text(const MiningBlock& block, Algorithm algorithm) {
  if (const auto* tmpl = std::get_if<Template>(&block)) {
    if (tmpl->devfee || !tmpl->block->has_header()) return std::nullopt;
    auto hash = block_hash(tmpl->submitted_header(), algorithm);
    if (!hash) return fmt::format("(hash unavailable: {})", hash.error().message);
    return to_hex(hash->data(), hash->size());
  }
  const auto& job = std::get<PoolJob>(block);
  if (job.devfee || !job.block_hash) return std::nullopt;
  return fmt::format("{} (Timestamp: {})", escape_control(*job.block_hash),
                     found_block_time_text(job.timestamp));
}

}  // namespace

void log_found_block(const MiningBlock& block, Algorithm algorithm) {
  if (const auto text = found_block_text(block, algorithm)) {
    log::info(kTarget, "Block found: {}", *text);
  }
}

void log_found_block(const MiningBlock& block, Algorithm algorithm, log::RepeatedLine& line,
                     log::RepeatedLine::Clock::time_point now) {
  const auto text = found_block_text(block, algorithm);
  if (!text) return;
  log::write_repeated(line, now, log::Level::Info, kTarget, kFoundMany, *text,
                      [&] { log::info(kTarget, "Block found: {}", *text); });
}

void write_held_found_blocks(const std::optional<log::RepeatedLine::Held>& held) {
  log::write_held(log::Level::Info, kTarget, kFoundMany, held);
}

}  // namespace drovik::pow
