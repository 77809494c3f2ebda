#include "cli/settings.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "cli/address_rules.h"
#include "devices/inventory.h"

namespace drovik::cli {
namespace {

constexpr std::uint16_t kGrpcPort = 7110;
constexpr std::uint16_t kGrpcTestnetPort = 7210;

void add_note(std::vector<log::StartupNote>& notes, log::Level level, std::string message) {
  notes.push_back(log::StartupNote{level, std::move(message)});
}

bool starts_with_any_prefix(std::string_view address, std::string_view algo) {
  for (std::string_view prefix : address_prefixes(algo)) {
    if (address.starts_with(prefix) && address.size() > prefix.size()) return true;
  }
  return false;
}

// CUDA ordinals and OpenCL indices as the 16-bit device numbers the options
// carry; the inventory never reports larger ones, but it is outside data.
Expected<std::vector<std::uint16_t>> to_device_numbers(const std::vector<std::uint32_t>& values,
                                                       std::string_view api) {
  std::vector<std::uint16_t> out;
  out.reserve(values.size());
  for (const std::uint32_t value : values) {
    if (value > std::numeric_limits<std::uint16_t>::max()) {
      return make_error("{} device number {} of the GPU inventory is out of range", api, value);
    }
    out.push_back(static_cast<std::uint16_t>(value));
  }
  return out;
}

// An empty list disables the interface; a disabled one keeps no device list.
void apply_device_list(std::vector<std::uint16_t> devices, bool& disabled,
                       std::optional<std::vector<std::uint16_t>>& selected) {
  if (!disabled && devices.empty()) disabled = true;
  if (disabled) {
    selected.reset();
  } else {
    selected = std::move(devices);
  }
}

// A node URL takes no stratum worker or password: both are cleared, with a
// warning for what the user gave.
void drop_stratum_login(CliOptions& o, bool warn_worker, std::string_view scheme,
                        std::vector<log::StartupNote>& notes) {
  if (warn_worker) {
    add_note(notes, log::Level::Warn,
             fmt::format("Ignoring stratum worker option because --url uses {}", scheme));
  }
  if (o.pass) {
    add_note(notes, log::Level::Warn,
             fmt::format("Ignoring stratum password option because --url uses {}", scheme));
  }
  o.worker.reset();
  o.pass.reset();
}

Status map_devices(CliOptions& o) {
  if (o.cuda_device || o.opencl_device) {
    return Error{"Do not combine --devices with --cuda-device or --opencl-device"};
  }
  auto indices = parse_devices_list(*o.devices);
  if (!indices) return std::move(indices).error();
  auto lists = devices::validate_gpu_indices(*indices);
  if (!lists) return std::move(lists).error();
  auto cuda = to_device_numbers(lists->cuda, "CUDA");
  if (!cuda) return std::move(cuda).error();
  auto opencl = to_device_numbers(lists->opencl, "OpenCL");
  if (!opencl) return std::move(opencl).error();

  apply_device_list(std::move(*cuda), o.cuda_disable, o.cuda_device);
  apply_device_list(std::move(*opencl), o.opencl_amd_disable, o.opencl_device);
  if (o.cuda_disable && o.opencl_amd_disable) {
    return Error{"Selected --devices do not map to any usable CUDA/OpenCL workers on this system"};
  }
  return ok_status();
}

}  // namespace

Expected<std::vector<log::StartupNote>> validate_cli_options(CliOptions& o) {
  std::vector<log::StartupNote> notes;
  if (o.list_gpus) return notes;

  if (!o.user) return Error{"A mining address is required (use --user)"};
  AddressWorker user = split_address_worker(*o.user);

  if (!o.algo) {
    const auto inferred = algorithm_from_address(user.address);
    if (!inferred)
      return Error{"Unable to infer mining algorithm from address; pass --algo explicitly"};
    o.algo = std::string(*inferred);
    add_note(notes, log::Level::Info,
             fmt::format("Inferred --algo {} from mining address prefix", *o.algo));
  }
  const std::string& algo = *o.algo;

  if (!starts_with_any_prefix(user.address, algo)) {
    return make_error("Mining address for --algo {} must start with {}", algo,
                      fmt::join(address_prefixes(algo), " or "));
  }

  if (!o.url) return Error{"Mining server URL is required (use --url)"};
  auto url = parse_mining_url(*o.url);
  if (!url) return std::move(url).error();
  auto endpoint = endpoint_host_port(url->endpoint, *o.url);
  if (!endpoint) return std::move(endpoint).error();
  const std::string node_address =
      endpoint->port_written ? fmt::format("{}:{}", endpoint->host, endpoint->port) : url->endpoint;

  switch (url->scheme) {
    case UrlScheme::Rpc: {
      if (algo != "xelishash" && algo != "capstash") {
        return Error{
            "rpc:// direct-node mining is currently supported only for --algo xelishash or --algo "
            "capstash"};
      }
      const bool capstash = algo == "capstash";
      if (url->user_info && !capstash) {
        // A Xelis node takes no credentials; dropping them would hide a mistake.
        return make_error("Xelis node URL '{}' must not carry a user name or password",
                          url_without_user_info(trim_white_space(*o.url)));
      }
      if (auto checked = check_node_user_info(*o.url); !checked) return std::move(checked).error();
      o.rpc_url_user_info = std::move(url->user_info);
      drop_stratum_login(o, o.worker || (capstash && user.worker), "rpc://", notes);
      // A CapStash node serves JSON-RPC at its root.
      const std::string path = capstash && url->rpc_path == kDefaultRpcPath ? "/" : url->rpc_path;
      o.resolved_url = fmt::format("rpc://{}{}", node_address, path);
      break;
    }
    case UrlScheme::Grpc: {
      if (algo == "capstash") {
        return Error{
            "grpc:// direct-node mining is not supported for --algo capstash; use stratum+tcp://"};
      }
      drop_stratum_login(o, o.worker.has_value(), "grpc://", notes);
      auto resolved = grpc_node_url(node_address, o.testnet ? kGrpcTestnetPort : kGrpcPort);
      if (!resolved) return std::move(resolved).error();
      o.resolved_url = std::move(*resolved);
      break;
    }
    case UrlScheme::Stratum: {
      std::optional<std::string> worker = merge_worker(o.worker, user.worker);
      if (url->worker_tail) {
        if (!worker) {
          worker = url->worker_tail;
        } else if (*worker != *url->worker_tail) {
          return Error{"Conflicting values for --worker and worker embedded in --url"};
        }
      }
      o.resolved_url = fmt::format("stratum+tcp://{}:{}", endpoint->host, endpoint->port);
      if (worker) o.resolved_url += fmt::format("/{}", *worker);
      o.worker = std::move(worker);
      if (o.pass) add_note(notes, log::Level::Info, "Stratum password provided");
      break;
    }
  }

  if (o.devices) {
    if (Status mapped = map_devices(o); !mapped) return std::move(mapped).error();
  }

  o.url = o.resolved_url;
  o.mining_address = std::move(user.address);
  return notes;
}

}  // namespace drovik::cli
