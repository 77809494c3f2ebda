// The options record: the whole configuration of a run, built from the parse
// result and completed in place by `validate_cli_options` (settings.h).
//
// A plain value type owned by start-up; read-only after completion. It holds
// secrets (`rpc_pass`, `rpc_url_user_info`, `pass`, `api_token`): never log
// or print it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "common/status.h"

namespace drovik::cli {

// Per-GPU values in CUDA device order; an empty position leaves that GPU as
// it is (written ",1200," on the command line).
using PerDeviceList = std::vector<std::optional<std::uint32_t>>;

struct CliOptions {
  std::optional<std::string> user;
  std::optional<std::string> rpc_user;
  std::optional<std::string> rpc_pass;
  bool list_gpus = false;
  std::optional<std::string> devices;
  bool reset_autotune = false;
  bool enable_autoupdate = false;
  std::optional<std::uint16_t> api_port;
  std::string api_bind = "127.0.0.1";
  bool api_disable = false;
  std::optional<std::string> api_token;
  bool http_enabled = false;
  std::optional<std::string> api_worker_id;
  std::optional<std::string> api_id;
  bool http_no_restricted = false;
  bool testnet = false;
  bool mine_when_not_synced = false;
  std::optional<std::string> url;
  std::optional<std::string> worker;
  std::optional<std::string> pass;
  bool cuda_disable = false;
  std::optional<std::vector<std::uint16_t>> cuda_device;
  std::optional<PerDeviceList> cuda_lock_core_clocks;
  std::optional<PerDeviceList> cuda_lock_mem_clocks;
  std::optional<PerDeviceList> cuda_power_limits;
  bool cuda_no_blocking_sync = false;
  float prl_cpu_cooldown = 0.0f;
  bool cuda_workload_absolute = false;
  std::string cuda_nonce_gen = "lean";
  bool opencl_amd_disable = false;
  std::optional<std::vector<std::uint16_t>> opencl_device;
  std::optional<std::uint16_t> opencl_platform;
  bool opencl_no_amd_binary = false;
  bool opencl_workload_absolute = false;
  std::string opencl_nonce_gen = "lean";
  std::vector<std::uint32_t> cuda_workload = {128};
  std::uint32_t opencl_workload = 128;
  std::optional<std::string> algo;
  // Set by validate_cli_options: the normalised server URL and the mining
  // address without its worker suffix.
  std::string resolved_url;
  std::optional<std::string> mining_address;
  // Set by validate_cli_options: the user information an rpc:// URL carried
  // for a CapStash node, as written. Kept out of `resolved_url` and `url`, so
  // that only the node's settings ever read it.
  std::optional<std::string> rpc_url_user_info;

  friend bool operator==(const CliOptions&, const CliOptions&) = default;
};

// Builds the record from the matches of the program's definition (plug-in
// options are ignored). Fields are filled in declaration order; the first
// value that cannot be converted ends the build with "Invalid value for
// <id>: <cause>", a missing value of a non-optional field with "The following
// required argument was not provided: <id>". No side effects.
Expected<CliOptions> options_from_matches(const Matches& matches);

// A per-GPU list as written on the command line: decimal values joined with
// ",", empty positions left empty.
std::string join_per_device_list(const PerDeviceList& values);

}  // namespace drovik::cli
