// The built-in dev fee table and the per-algorithm plan handed out from it.
// The table is opened once per process, on first use, from the sealed copy
// linked into the program; every later call, from any thread, sees the same
// map or the same error. Plans are caller-owned copies.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/devfee_seal.h"
#include "common/status.h"

namespace drovik::client {

// One algorithm's entry exactly as the table holds it (untrimmed).
struct DevfeeSettings {
  float devfee_percent = 0.0f;
  float devfee_solo_percent = 0.0f;
  std::vector<std::string> devfee_address;
  std::string devfee_worker;
  std::vector<std::string> fee_exempt_domains;
  std::vector<std::string> devfee_pools;
};

using DevfeeTable = std::map<std::string, DevfeeSettings, std::less<>>;

// The built-in dev fee of one algorithm, cleaned.
struct DevfeePlan {
  float devfee_percent = 0.0f;       // pool mining
  float devfee_solo_percent = 0.0f;  // direct-node mining, used when above 0
  std::vector<std::string> devfee_addresses;
  std::string devfee_worker;
  std::vector<std::string> fee_exempt_domains;
  std::vector<std::string> devfee_pools;
};

// Reads the settings document strictly. An error text names the fault and,
// for JSON faults, the line and column.
Expected<DevfeeTable> read_devfee_settings(std::string_view document);

// Builds the table from opened plaintext: checks UTF-8, reads it and wipes
// `plaintext` in every case. Errors carry the build's texts.
Expected<DevfeeTable> build_devfee_table(std::string& plaintext);

// Opens `sealed` and builds the table from it.
Expected<DevfeeTable> open_devfee_table(const SealedDevfeeSettings& sealed);

// The process-wide table, built on the first call; a failed build stays failed.
const Expected<DevfeeTable>& builtin_devfee_table();

// The next address at or after `cursor` that, trimmed, has a ":" and is
// longer than 4 bytes; `cursor` moves past it. None at the end.
std::optional<std::string> next_prefixed_address(std::span<const std::string>& cursor);

// The cleaned plan of `algorithm` from `table`: none without an entry, an
// error when the table failed or a percent is outside [0, 100).
Expected<std::optional<DevfeePlan>> devfee_plan_from(const Expected<DevfeeTable>& table,
                                                     std::string_view algorithm);

// The same, from the built-in table.
Expected<std::optional<DevfeePlan>> devfee_plan_for_algorithm(std::string_view algorithm);

// Percent above 0, an address of 5 or more bytes with ":", a worker.
bool is_devfee_active(const DevfeePlan& plan);

// The sealed table linked into the program (generated at build time).
SealedDevfeeSettings builtin_sealed_devfee_settings();

}  // namespace drovik::client
