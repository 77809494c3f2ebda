#include "cli/option_set.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "cli/value_checks.h"

namespace drovik::cli {
namespace {

// Lines joined with line breaks; an empty string is an empty line.
std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  bool first = true;
  for (const std::string& part : parts) {
    if (!first) out += '\n';
    out += part;
    first = false;
  }
  return out;
}

OptionSpec option(OptionKind kind, std::string long_name, std::string value_name, ValueCheck check,
                  std::string help) {
  OptionSpec opt;
  opt.long_name = std::move(long_name);
  opt.value_name = std::move(value_name);
  opt.kind = kind;
  opt.check = std::move(check);
  opt.help = std::move(help);
  return opt;
}

OptionSpec flag(std::string long_name, std::string help, std::string long_help = {}) {
  OptionSpec opt = option(OptionKind::Flag, std::move(long_name), {}, nullptr, std::move(help));
  opt.long_help = std::move(long_help);
  return opt;
}

OptionSpec value(std::string long_name, std::string value_name, ValueCheck check,
                 std::string help) {
  return option(OptionKind::Value, std::move(long_name), std::move(value_name), std::move(check),
                std::move(help));
}

OptionSpec list(std::string long_name, std::string value_name, ValueCheck check, std::string help) {
  return option(OptionKind::List, std::move(long_name), std::move(value_name), std::move(check),
                std::move(help));
}

OptionSpec with_short(OptionSpec opt, char letter) {
  opt.short_letter = letter;
  return opt;
}
OptionSpec with_alias(OptionSpec opt, std::string alias) {
  opt.aliases.push_back(std::move(alias));
  return opt;
}
OptionSpec with_default(OptionSpec opt, std::string default_value) {
  opt.default_value = std::move(default_value);
  return opt;
}
OptionSpec with_long_help(OptionSpec opt, std::string long_help) {
  opt.long_help = std::move(long_help);
  return opt;
}
OptionSpec secret(OptionSpec opt) {
  opt.secret = true;
  return opt;
}

// Example command lines shared by the long help texts and the after-help.
constexpr const char* kMemhashPool =
    "  drovik --algo memhash --url stratum+tcp://pool.example.com:50010 --user ridaz:... --worker "
    "Rigvale";
constexpr const char* kMemhashNode =
    "  drovik --algo memhash --url grpc://127.0.0.1:7110 --user ridaz:...";
constexpr const char* kHoohashNode =
    "  drovik --algo hoohash --url grpc://127.0.0.1:7110 --user hoosat:...";
constexpr const char* kCryptixPool =
    "  drovik --algo cryptix --url stratum+tcp://pool.example.com:40003 --user cryptix:... "
    "--worker Rigvale";
constexpr const char* kCryptixNode =
    "  drovik --algo cryptix --url grpc://pool.example.com:19201 --user cryptix:...";
constexpr const char* kXelisPool =
    "  drovik --algo xelishash --url stratum+tcp://pool.example.com:40008 --user xel:... --worker "
    "Rigvale";
constexpr const char* kXelisNode =
    "  drovik --algo xelishash --url rpc://127.0.0.1:8080 --user xel:...";
constexpr const char* kCapstashPool =
    "  drovik --algo capstash --url stratum+tcp://pool.example.com:7333 --user cap1... --worker "
    "Rigvale";
constexpr const char* kCapstashNode =
    "  drovik --algo capstash --url rpc://127.0.0.1:8332 --user cap1... --rpc-user capstashrpc "
    "--rpc-pass <password>";
constexpr const char* kPearlPool =
    "  drovik --algo pearl --url stratum+tcp://pool.example.com:5566 --user prl1... --worker "
    "Rigvale";

const std::string kUserLongHelp = lines({
    "Mining wallet/address for stratum, grpc, Xelis RPC, or CapStash RPC.",
    "",
    "Examples:",
    "  drovik --url stratum+tcp://pool.example.com:50010 --user ridaz:... --worker Rigvale",
    "  drovik --url grpc://127.0.0.1:7110 --user ridaz:...",
    kXelisPool,
    kXelisNode,
    kCapstashPool,
    kCapstashNode,
    "",
    "You can also embed the stratum worker in `--user` as `address.worker`.",
});

const std::string kListGpusLongHelp = lines({
    "List detected GPUs and exit.",
    "",
    "Prints a table with the columns:",
    "  Index  - miner display index used by `-d, --devices`",
    "  Bus ID - PCI bus number for reference only",
    "  Name   - detected GPU model name",
    "",
    "`--devices` uses the Index column, not the Bus ID column.",
    "",
    "Example:",
    "  drovik --list-gpus",
});

const std::string kDevicesLongHelp = lines({
    "Comma separated GPU Index values from `drovik --list-gpus` to use for mining across enabled "
    "backends.",
    "",
    "Important:",
    "  Use the Index column from `--list-gpus`.",
    "  Do not use the Bus ID column.",
    "",
    "Examples:",
    "  drovik --list-gpus",
    "  drovik -a memhash -o stratum+tcp://pool.example.com:50010 -u ridaz:... -d 0",
    "  drovik -a memhash -o stratum+tcp://pool.example.com:50010 -u ridaz:... --devices 0,2,3",
    "  drovik -a hoohash -o grpc://127.0.0.1:7110 -u hoosat:... -d 1",
    "  drovik -a xelishash -o rpc://127.0.0.1:8080 -u xel:... -d 0,1",
    "",
    "Do not combine this with --cuda-device or --opencl-device.",
});

const std::string kResetAutotuneLongHelp = lines({
    "Delete cached autotune/JIT state and force fresh autotuning before startup.",
    "",
    "This removes the miner autotune cache, legacy CUDA launch-profile cache, and the NVIDIA "
    "ComputeCache directory, then forces a fresh autotune pass for this run across all supported "
    "algorithms/backends.",
});

const std::string kApiPortLongHelp = lines({
    "Enable the local HTTP stats API on this port.",
    "",
    "The API is read-only: it serves summary-style monitoring endpoints plus the native drovik "
    "stats endpoints.",
    "",
    "Examples:",
    "  drovik --api-port 42330 ...",
    "  drovik --http-port 42330 ...",
});

const std::string kUrlLongHelp = lines({
    "Mining server URL for stratum, grpc, Xelis RPC, or CapStash RPC.",
    "",
    "Supported schemes:",
    "  stratum+tcp://host:port",
    "  stratum://host:port",
    "  grpc://host:port",
    "  rpc://host:port[/json_rpc]",
    "",
    "For grpc URLs, if the port is omitted, the miner uses 7110 by default or 7210 with "
    "`--testnet`.",
    "For XelisHash direct-node solo mining, use `rpc://host:port`; this is the Xelis JSON-RPC "
    "endpoint, not the Ridaz-style `grpc://` endpoint.",
    "For CapStash direct-node solo mining, use `rpc://host:port` with `--rpc-user` and "
    "`--rpc-pass`.",
    "",
    "Examples:",
    kMemhashPool,
    kMemhashNode,
    kHoohashNode,
    kCryptixPool,
    kCryptixNode,
    kXelisPool,
    kXelisNode,
    kCapstashPool,
    kCapstashNode,
});

const std::string kPrlCpuCooldownLongHelp = lines({
    "Pearl CUDA CPU cooldown in milliseconds between GPU filter-event polls [default: 0].",
    "",
    "Value 0 disables the cooldown and actively polls the GPU filter event. Higher values can "
    "reduce CPU usage, but may reduce Pearl hashrate or increase stale/late shares. This option is "
    "Pearl-specific and experimental; use at your own risk.",
});

const std::string kAfterHelp = lines({
    "Supported algorithms:",
    "  memhash    Ridaz MemHash",
    "  hoohash    Hoosat HooHash",
    "  cryptix    Cryptix / CPAY",
    "  xelishash  XelisHash v3",
    "  capstash   CapStash WPXF",
    "  pearl      Pearl PRL (PoUW MatMul, experimental)",
    "",
    "Examples:",
    kMemhashPool,
    kHoohashNode,
    kCryptixPool,
    kXelisPool,
    kXelisNode,
    kCapstashPool,
    kCapstashNode,
    std::string(kCapstashPool) + " --opencl-disable",
    std::string(kCapstashPool) + " --cuda-disable --opencl-enable",
    kPearlPool,
    std::string(kXelisPool) + " --api-port 42330",
    std::string(kXelisPool) + " --http-enabled",
    "",
    "HTTP API examples:",
    "  curl http://127.0.0.1:42330/drovik/v1/stats",
    "  curl http://127.0.0.1:42330/2/summary",
    "  curl http://127.0.0.1:42330/2/backends",
});

}  // namespace

Command define_cli_options(Command command) {
  command.version = std::string(kProgramVersion);
  command.about = "drovik Miner is high performance GPU miner";
  command.after_help = kAfterHelp;

  std::vector<OptionSpec> options = {
      with_long_help(
          with_short(
              value("user", "USER", check_mining_user,
                    "Mining wallet/address for stratum, grpc, Xelis RPC, or CapStash RPC (for "
                    "example ridaz:... or ridaz:....worker)"),
              'u'),
          kUserLongHelp),
      value("rpc-user", "RPC_USER", nullptr, "JSON-RPC username for direct-node solo mining"),
      secret(with_alias(
          value("rpc-pass", "RPC_PASS", nullptr, "JSON-RPC password for direct-node solo mining"),
          "rpc-password")),
      flag("list-gpus", "List detected GPUs and exit", kListGpusLongHelp),
      with_long_help(
          with_alias(with_short(value("devices", "DEVICES", nullptr,
                                      "Comma separated GPU Index values from --list-gpus, not Bus "
                                      "ID [default: all]"),
                                'd'),
                     "device"),
          kDevicesLongHelp),
      flag("reset-autotune",
           "Delete cached autotune/JIT state and force fresh autotuning before startup",
           kResetAutotuneLongHelp),
      flag("enable-autoupdate",
           "Automatically download and restart into a newer drovik release when one is available"),
      with_long_help(with_alias(value("api-port", "API_PORT", check_u16,
                                      "Enable the local HTTP stats API on this port"),
                                "http-port"),
                     kApiPortLongHelp),
      with_default(with_alias(value("api-bind", "API_BIND", nullptr,
                                    "HTTP stats API bind address [default: 127.0.0.1]"),
                              "http-host"),
                   "127.0.0.1"),
      flag("api-disable",
           "Disable the HTTP stats API even when a mining OS integration enables it"),
      secret(with_alias(
          value("api-token", "API_TOKEN", nullptr,
                "Bearer token for HTTP stats API access; required when binding outside localhost"),
          "http-access-token")),
      flag("http-enabled", "Enable the HTTP stats API using the default API port"),
      value("api-worker-id", "API_WORKER_ID", nullptr,
            "Custom worker ID reported by the HTTP stats API"),
      value("api-id", "API_ID", nullptr, "Custom instance ID reported by the HTTP stats API"),
      flag("http-no-restricted", "Accepted for compatibility; the drovik v1 API remains read-only"),
      flag("testnet", "Use testnet for solo grpc mining"),
      flag("mine-when-not-synced", "Mine even when node says it is not synced",
           "Mine even when node says it is not synced, only useful when passing "
           "`--allow-submit-block-when-not-synced` to ridaz [default: false]"),
      with_long_help(with_short(value("url", "URL", nullptr,
                                      "Mining server URL for stratum, grpc, Xelis RPC, or CapStash "
                                      "RPC (e.g. stratum+tcp://host:port, grpc://host:port, "
                                      "rpc://host:port)"),
                                'o'),
                     kUrlLongHelp),
      with_short(value("worker", "WORKER", nullptr, "Standard stratum worker name"), 'w'),
      secret(with_short(value("pass", "PASS", nullptr,
                              "Standard stratum mining CLI worker password (stratum only)"),
                        'p')),
      flag("cuda-disable", "Disable CUDA workers"),
      list("cuda-device", "CUDA_DEVICE", check_u16,
           "Comma separated list with CUDA GPUs to use (example: --cuda-device 2,3 or "
           "--cuda-device=2,3) [default: all]"),
      // Empty items leave that GPU unchanged, as the help texts show.
      list("cuda-lock-core-clocks", "CUDA_LOCK_CORE_CLOCKS", check_u32_or_empty,
           "Lock core clocks eg: ,1200, [default: 0]"),
      list("cuda-lock-mem-clocks", "CUDA_LOCK_MEM_CLOCKS", check_u32_or_empty,
           "Lock mem clocks eg: ,810, [default: 0]"),
      list("cuda-power-limits", "CUDA_POWER_LIMITS", check_u32_or_empty,
           "Lock power limits eg: ,150, [default: 0]"),
      flag("cuda-no-blocking-sync",
           "Actively wait for result. Higher CPU usage, but less red blocks. Can have lower "
           "workload."),
      with_long_help(
          with_default(value("prl-cpu-cooldown", "PRL_CPU_COOLDOWN", check_prl_cpu_cooldown,
                             "Pearl CUDA CPU cooldown in ms between GPU filter-event polls "
                             "[default: 0]. Use at your own risk."),
                       "0"),
          kPrlCpuCooldownLongHelp),
      flag("cuda-workload-absolute",
           "The values given by workload are not ratio, but absolute number of nonces [default: "
           "false]"),
      with_default(value("cuda-nonce-gen", "CUDA_NONCE_GEN", check_nonce_gen,
                         "The random method used to generate nonces. Options: (i) xoshiro (ii) "
                         "lean [default: lean]"),
                   "lean"),
      flag("opencl-amd-disable", "Disables AMD mining (does not override opencl-enable)"),
      list("opencl-device", "OPENCL_DEVICE", check_u16,
           "Comma separated list with OpenCL GPUs to use on a specific platform"),
      value("opencl-platform", "OPENCL_PLATFORM", check_u16,
            "Which OpenCL platform to use (limited to one per executable)"),
      flag("opencl-no-amd-binary", "Disable fetching of precompiled AMD kernel (if exists)"),
      flag("opencl-workload-absolute",
           "The values given by workload are not ratio, but absolute number of nonces in OpenCL "
           "[default: false]"),
      with_default(value("opencl-nonce-gen", "OPENCL_NONCE_GEN", check_nonce_gen,
                         "The random method used to generate nonces. Options: (i) xoshiro (ii) "
                         "lean"),
                   "lean"),
      with_default(list("cuda-workload", "CUDA_WORKLOAD", check_u32,
                        "Ratio of nonces to GPU possible parallel run for CUDA, optionally "
                        "comma-separated per device [default: 128]"),
                   "128"),
      with_default(value("opencl-workload", "OPENCL_WORKLOAD", check_u32,
                         "Ratio of nonces to GPU possible parallel run for OpenCL [default: 128]"),
                   "128"),
      with_short(value("algo", "ALGO", check_algorithm_name,
                       "Mining algorithm to use (supported: memhash, hoohash, cryptix, xelishash, "
                       "capstash, pearl)"),
                 'a'),
  };
  for (OptionSpec& opt : options) command.options.push_back(std::move(opt));
  return command;
}

}  // namespace drovik::cli
