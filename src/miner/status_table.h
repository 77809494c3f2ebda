// The status table: one line per worker with device, telemetry, hashrate and
// share counts, a summary line and rules, printed by the watchdog.
//
// Widths are counted in characters (UTF-8 code points) and cells are padded
// in the same unit, so names with non-ASCII characters stay aligned. Styles
// follow the standard-output colour switch. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "miner/share_view.h"

namespace drovik::miner {

// One worker's line of a watchdog report, the source of both the table and
// the API device list.
struct StatusRow {
  std::string label;  // the worker's whole label
  std::uint64_t index = 0;
  std::string worker_id;
  std::string backend;  // "cpu", "opencl" or "cuda"
  std::string name;
  std::string bus_id = "N/A";
  double rate_value = 0.0;  // scaled, see `scale_hashrate`
  std::string rate_unit = "hash/s";
  std::string temp = "N/A";   // "{} C"
  std::string fan = "N/A";    // "{} %"
  std::string power = "N/A";  // "{} W"
  std::uint64_t accepted = 0;
  std::uint64_t failed = 0;
  bool gave_up = false;  // a GPU worker waiting for a new back-end worker; its rate is 0
};

struct ScaledRate {
  double value = 0.0;
  std::string_view unit;  // "hash/s", "Khash/s", "Mhash/s", "Ghash/s" or "Thash/s"
};

// A rate in H/s as a value and unit for display: powers of 1000 up to tera;
// non-finite or vanishing rates are 0; 1e15 and above stay unscaled.
ScaledRate scale_hashrate(double hashes_per_second);
// 1e3 for "Khash/s" up to 1e12 for "Thash/s"; 1 for anything else.
double unit_factor(std::string_view unit);
// "{:.2} {}" with the short unit ("KH", "MH", "GH", "TH", else "H").
std::string short_hashrate_text(double value, std::string_view unit);

// A decimal number with an optional leading "+" and nothing else, at most
// `max`; nullopt otherwise.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);
// The first whitespace-separated word of `text` read as by `read_unsigned`.
std::optional<std::uint64_t> leading_number(std::string_view text, std::uint64_t max);

std::string style_header_cell(std::string_view text, std::size_t width);
std::string style_value_cell(std::string_view text, std::size_t width);
std::string style_temp_cell(std::string_view text, std::size_t width);

struct StatusTable {
  std::string text;  // from the first rule to the last, without line breaks around
  double total_hs = 0.0;
};
// `shares` may be null (no statistics yet).
StatusTable build_status_table(const std::vector<StatusRow>& rows, const ShareStatsView* shares);

// Builds the table, publishes its total as the latest hashrate and writes a
// blank line, the table and a blank line to standard output in one write
// under the console lock.
void print_status_table(const std::vector<StatusRow>& rows, const ShareStatsView* shares);

}  // namespace drovik::miner
