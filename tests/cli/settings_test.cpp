#include "cli/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devices/inventory.h"

namespace drovik::cli {
namespace {

using log::Level;
using Notes = std::vector<log::StartupNote>;

CliOptions record(std::optional<std::string> user, std::optional<std::string> algo,
                  std::optional<std::string> url) {
  CliOptions o;
  o.user = std::move(user);
  o.algo = std::move(algo);
  o.url = std::move(url);
  return o;
}

struct Resolved {
  std::string resolved_url;
  std::optional<std::string> worker;
  std::optional<std::string> pass;
  std::string algo;
  std::string mining_address;
  Notes notes;
};

struct Case {
  const char* name;
  CliOptions input;
  Resolved expected;
};

CliOptions with(CliOptions o, const std::function<void(CliOptions&)>& change) {
  change(o);
  return o;
}

TEST(Settings, ResolvesAddressAlgorithmUrlWorkerAndPassword) {
  const auto set_worker = [](const char* w) { return [w](CliOptions& o) { o.worker = w; }; };
  const auto set_pass = [](CliOptions& o) { o.pass = "secret"; };
  const log::StartupNote inferred_memhash{Level::Info,
                                          "Inferred --algo memhash from mining address prefix"};
  const log::StartupNote rpc_worker{Level::Warn,
                                    "Ignoring stratum worker option because --url uses rpc://"};
  const log::StartupNote rpc_pass{Level::Warn,
                                  "Ignoring stratum password option because --url uses rpc://"};
  const log::StartupNote grpc_worker{Level::Warn,
                                     "Ignoring stratum worker option because --url uses grpc://"};
  const log::StartupNote grpc_pass{Level::Warn,
                                   "Ignoring stratum password option because --url uses grpc://"};
  const log::StartupNote stratum_pass{Level::Info, "Stratum password provided"};

  const Case cases[] = {
      {"address worker goes into the URL",
       record("ridaz:abc.rig1", "memhash", "pool:3333"),
       {"stratum+tcp://pool:3333/rig1", "rig1", {}, "memhash", "ridaz:abc", {}}},
      {"algorithm inferred",
       record("ridaz:abc.rig1", {}, "pool:3333"),
       {"stratum+tcp://pool:3333/rig1", "rig1", {}, "memhash", "ridaz:abc", {inferred_memhash}}},
      {"xel inferred",
       record(" xel:abc ", {}, "stratum+tcp://pool:1"),
       {"stratum+tcp://pool:1",
        {},
        {},
        "xelishash",
        "xel:abc",
        {{Level::Info, "Inferred --algo xelishash from mining address prefix"}}}},
      {"default stratum port",
       record("ridaz:abc", "memhash", "pool"),
       {"stratum+tcp://pool:50010", {}, {}, "memhash", "ridaz:abc", {}}},
      {"trailing slash",
       record("ridaz:abc", "memhash", "stratum+tcp://pool:3333/"),
       {"stratum+tcp://pool:3333", {}, {}, "memhash", "ridaz:abc", {}}},
      {"stratum:// normalised",
       record("ridaz:abc", "memhash", "stratum://pool:1"),
       {"stratum+tcp://pool:1", {}, {}, "memhash", "ridaz:abc", {}}},
      {"port written with zeros",
       record("ridaz:abc", "memhash", "pool:0080"),
       {"stratum+tcp://pool:80", {}, {}, "memhash", "ridaz:abc", {}}},
      {"--worker wins over the address worker",
       with(record("ridaz:abc.a", "memhash", "pool:1"), set_worker("b")),
       {"stratum+tcp://pool:1/b", "b", {}, "memhash", "ridaz:abc", {}}},
      {"IPv6 in brackets with a worker",
       record("ridaz:abc", "memhash", "stratum+tcp://[::1]:3333/rig1"),
       {"stratum+tcp://[::1]:3333/rig1", "rig1", {}, "memhash", "ridaz:abc", {}}},
      {"URL worker alone",
       record("ridaz:abc", "memhash", "pool:1/tail"),
       {"stratum+tcp://pool:1/tail", "tail", {}, "memhash", "ridaz:abc", {}}},
      {"equal workers",
       with(record("ridaz:abc", "memhash", "pool:3333/rig1"), set_worker("rig1")),
       {"stratum+tcp://pool:3333/rig1", "rig1", {}, "memhash", "ridaz:abc", {}}},
      {"stratum password kept",
       with(record("ridaz:abc", "memhash", "pool:1"), set_pass),
       {"stratum+tcp://pool:1", {}, "secret", "memhash", "ridaz:abc", {stratum_pass}}},
      {"grpc default port",
       record("ridaz:abc", "memhash", "grpc://node"),
       {"grpc://node:7110", {}, {}, "memhash", "ridaz:abc", {}}},
      {"grpc testnet port",
       with(record("ridaz:abc", "memhash", "grpc://node"), [](CliOptions& o) { o.testnet = true; }),
       {"grpc://node:7210", {}, {}, "memhash", "ridaz:abc", {}}},
      {"grpc trailing slash",
       record("ridaz:abc", "memhash", "grpc://node/"),
       {"grpc://node:7110", {}, {}, "memhash", "ridaz:abc", {}}},
      {"grpc port kept",
       record("hoosat:abc", "hoohash", "grpc://node:16110"),
       {"grpc://node:16110", {}, {}, "hoohash", "hoosat:abc", {}}},
      {"grpc bracketed host",
       record("ridaz:abc", "memhash", "grpc://[::1]"),
       {"grpc://[::1]:7110", {}, {}, "memhash", "ridaz:abc", {}}},
      {"grpc drops workers and password",
       with(with(record("ridaz:abc.a", "memhash", "grpc://node:1/b"), set_worker("c")), set_pass),
       {"grpc://node:1", {}, {}, "memhash", "ridaz:abc", {grpc_worker, grpc_pass}}},
      {"grpc drops address and URL workers silently",
       record("ridaz:abc.a", "memhash", "grpc://node:1/b"),
       {"grpc://node:1", {}, {}, "memhash", "ridaz:abc", {}}},
      {"xelis rpc default path",
       record("xel:abc", "xelishash", "rpc://127.0.0.1:8080"),
       {"rpc://127.0.0.1:8080/json_rpc", {}, {}, "xelishash", "xel:abc", {}}},
      {"xelis rpc trailing slash",
       record("xel:abc", "xelishash", "rpc://127.0.0.1:8080/"),
       {"rpc://127.0.0.1:8080/json_rpc", {}, {}, "xelishash", "xel:abc", {}}},
      {"xelis rpc keeps its address worker quiet",
       record("xel:abc.rig", "xelishash", "rpc://h:1/x"),
       {"rpc://h:1/x", {}, {}, "xelishash", "xel:abc", {}}},
      {"capstash rpc root",
       record("cap1xyz", "capstash", "rpc://127.0.0.1:8332"),
       {"rpc://127.0.0.1:8332/", {}, {}, "capstash", "cap1xyz", {}}},
      {"capstash rpc explicit json_rpc",
       record("cap1xyz", "capstash", "rpc://127.0.0.1:8332/json_rpc"),
       {"rpc://127.0.0.1:8332/", {}, {}, "capstash", "cap1xyz", {}}},
      {"capstash rpc trailing slash",
       record("cap1xyz", "capstash", "rpc://127.0.0.1:8332/"),
       {"rpc://127.0.0.1:8332/", {}, {}, "capstash", "cap1xyz", {}}},
      {"capstash rpc other path",
       record("cap1xyz", "capstash", "rpc://h:8332//wallet/w1"),
       {"rpc://h:8332/wallet/w1", {}, {}, "capstash", "cap1xyz", {}}},
      {"capstash rpc address worker",
       record("cap1xyz.rig", "capstash", "rpc://h:8332"),
       {"rpc://h:8332/", {}, {}, "capstash", "cap1xyz", {rpc_worker}}},
      {"rpc drops worker and password",
       with(with(record("xel:abc", "xelishash", "rpc://h"), set_worker("w")), set_pass),
       {"rpc://h/json_rpc", {}, {}, "xelishash", "xel:abc", {rpc_worker, rpc_pass}}},
      {"inferred note comes first",
       with(record("cap:xyz.rig", {}, "rpc://h:1"), set_pass),
       {"rpc://h:1/",
        {},
        {},
        "capstash",
        "cap:xyz",
        {{Level::Info, "Inferred --algo capstash from mining address prefix"},
         rpc_worker,
         rpc_pass}}},
  };
  for (const Case& c : cases) {
    CliOptions o = c.input;
    const auto notes = validate_cli_options(o);
    ASSERT_TRUE(notes) << c.name << ": " << notes.error().message;
    EXPECT_EQ(c.expected.notes, *notes) << c.name;
    EXPECT_EQ(c.expected.resolved_url, o.resolved_url) << c.name;
    EXPECT_EQ(c.expected.resolved_url, o.url) << c.name;
    EXPECT_EQ(c.expected.worker, o.worker) << c.name;
    EXPECT_EQ(c.expected.pass, o.pass) << c.name;
    EXPECT_EQ(c.expected.algo, o.algo) << c.name;
    EXPECT_EQ(c.expected.mining_address, o.mining_address) << c.name;
  }
}

TEST(Settings, ListGpusSkipsEverything) {
  CliOptions o;
  o.list_gpus = true;
  o.devices = "bogus";
  const CliOptions before = o;
  const auto notes = validate_cli_options(o);
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->empty());
  EXPECT_EQ(before, o);
}

// A CapStash node's credentials written in the URL are kept for its settings
// only: the resolved URL (which the banner, API and logs show) never holds them.
TEST(Settings, NodeCredentialsInTheUrlStayOutOfTheResolvedUrl) {
  const struct {
    const char* url;
    const char* resolved_url;
    std::optional<std::string> user_info;
  } cases[] = {
      {"rpc://user@127.0.0.1:8332", "rpc://127.0.0.1:8332/", "user"},
      {"rpc://user:pass@127.0.0.1:8332", "rpc://127.0.0.1:8332/", "user:pass"},
      {"rpc://user:@127.0.0.1:8332/", "rpc://127.0.0.1:8332/", "user:"},
      {" rpc://u:p:a@s%40s@h:8332//wallet/w1 ", "rpc://h:8332/wallet/w1", "u:p:a@s%40s"},
      {"rpc://u:p@[::1]:8332", "rpc://[::1]:8332/", "u:p"},
      {"rpc://127.0.0.1:8332", "rpc://127.0.0.1:8332/", std::nullopt},
  };
  for (const auto& c : cases) {
    CliOptions o = record("cap1xyz", "capstash", c.url);
    const auto notes = validate_cli_options(o);
    ASSERT_TRUE(notes) << c.url << ": " << notes.error().message;
    EXPECT_EQ(Notes{}, *notes) << c.url;
    EXPECT_EQ(c.resolved_url, o.resolved_url) << c.url;
    EXPECT_EQ(c.resolved_url, o.url) << c.url;
    EXPECT_EQ(c.user_info, o.rpc_url_user_info) << c.url;
    EXPECT_FALSE(o.rpc_user || o.rpc_pass) << c.url;
  }
}

TEST(Settings, RefusesInvalidSettings) {
  const std::pair<CliOptions, std::string> cases[] = {
      {record({}, "memhash", "pool:1"), "A mining address is required (use --user)"},
      {record("abc:def", {}, "pool:1"),
       "Unable to infer mining algorithm from address; pass --algo explicitly"},
      {record("abc:def", "memhash", "pool:1"),
       "Mining address for --algo memhash must start with ridaz:"},
      {record("ridaz:", "memhash", "pool:1"),
       "Mining address for --algo memhash must start with ridaz:"},
      {record("xel:abc", "capstash", "pool:1"),
       "Mining address for --algo capstash must start with cap: or caps: or cap1 or caps1"},
      {record("xel:abc", "bogus", "pool:1"),
       "Mining address for --algo bogus must start with ridaz:"},
      {record("ridaz:abc", "memhash", {}), "Mining server URL is required (use --url)"},
      {record("ridaz:abc", "memhash", " "), "Pool URL cannot be empty"},
      {record("ridaz:abc", "memhash", "http://pool:1"),
       "Unsupported pool URL scheme in 'http://pool:1'"},
      {record("ridaz:abc", "memhash", "stratum+tcp://pool:70000"),
       "Invalid port in 'stratum+tcp://pool:70000'"},
      // A password in a pool URL would be kept in the host and shown.
      {record("ridaz:abc", "memhash", "stratum+tcp://me:hunter2@pool:3333/rig"),
       "Pool URL 'stratum+tcp://pool:3333/rig' must not carry a user name or password; use "
       "--user and --pass instead"},
      {record("ridaz:abc", "memhash", "grpc://"), "Pool URL endpoint cannot be empty"},
      {record("ridaz:abc", "memhash", "grpc://:7110"), "Pool URL host cannot be empty"},
      {record("ridaz:abc", "memhash", "rpc://h:1"),
       "rpc:// direct-node mining is currently supported only for --algo xelishash or --algo "
       "capstash"},
      {record("cap1xyz", "capstash", "grpc://h:1"),
       "grpc:// direct-node mining is not supported for --algo capstash; use stratum+tcp://"},
      {with(record("ridaz:abc", "memhash", "pool:3333/rig2"),
            [](CliOptions& o) { o.worker = "rig1"; }),
       "Conflicting values for --worker and worker embedded in --url"},
      {record("ridaz:abc.Rig1", "memhash", "pool:3333/rig1"),
       "Conflicting values for --worker and worker embedded in --url"},
      // Endpoints that would be shown one way and connected another.
      {record("ridaz:abc", "memhash", "stratum+tcp://127.0.0.1:9/../../etc/passwd"),
       "Invalid port in 'stratum+tcp://127.0.0.1:9/../../etc/passwd'"},
      {record("ridaz:abc", "memhash", "host:"), "Invalid port in 'host:'"},
      {record("ridaz:abc", "memhash", "host:-1"), "Invalid port in 'host:-1'"},
      {record("ridaz:abc", "memhash", "stratum+tcp://host/a/rig"),
       "Invalid host in 'stratum+tcp://host/a/rig'"},
      {record("ridaz:abc", "memhash", "grpc://node:1/x/y"), "Invalid port in 'grpc://node:1/x/y'"},
      {record("ridaz:abc", "memhash", "stratum+tcp://[]:3333/rig"),
       "Invalid host in 'stratum+tcp://[]:3333/rig'"},
      // Node credentials: never quoted, and only a CapStash node takes them.
      {record("cap1xyz", "capstash", "rpc://u:hunter2@:8332"), "Pool URL host cannot be empty"},
      {record("cap1xyz", "capstash", "rpc://u:hunter2@h:83x2"), "Invalid port in 'rpc://h:83x2'"},
      {record("cap1xyz", "capstash", "rpc://u:hunter2@[]:8332"), "Invalid host in 'rpc://[]:8332'"},
      {record("cap1xyz", "capstash", "rpc://u:hunter2@"), "Pool URL endpoint cannot be empty"},
      {record("xel:abc", "xelishash", "rpc://u:hunter2@h:8080"),
       "Xelis node URL 'rpc://h:8080' must not carry a user name or password"},
  };
  for (const auto& [input, message] : cases) {
    CliOptions o = input;
    const auto notes = validate_cli_options(o);
    ASSERT_FALSE(notes) << message;
    EXPECT_EQ(message, notes.error().message);
  }
}

// A "/", "?" or "#" ends a URL's authority, so user information holding one
// cannot be read as written: the refusal says so, and how to give it, for the
// scheme at hand, and shows neither the user name nor the password.
TEST(Settings, UserInformationTheUrlCannotCarry) {
  const auto node = [](const char* part, const char* url, const char* option) {
    return fmt::format(
        "The {} in '{}' holds a character the URL cannot carry (\"/\"); write it "
        "percent-encoded (%2F for \"/\") or give it with {}",
        part, url, option);
  };
  const auto pool = [](const char* url) {
    return fmt::format(
        "Pool URL '{}' must not carry a user name or password; use --user and --pass instead", url);
  };
  const std::pair<CliOptions, std::string> cases[] = {
      {record("cap1xyz", "capstash", "rpc://user:pa/ter2@127.0.0.1:8332"),
       node("password", "rpc://127.0.0.1:8332", "--rpc-pass")},
      // Would read as host "user", port 12.
      {record("cap1xyz", "capstash", " rpc://user:12/ter2@127.0.0.1:8332/wallet "),
       node("password", "rpc://127.0.0.1:8332/wallet", "--rpc-pass")},
      {record("cap1xyz", "capstash", "rpc://us/ter2:pass@[::1]:8332"),
       node("user name", "rpc://[::1]:8332", "--rpc-user")},
      {record("xel:abc", "xelishash", "rpc://user:pa/ter2@127.0.0.1:8080"),
       "Xelis node URL 'rpc://127.0.0.1:8080' must not carry a user name or password"},
      {record("xel:abc", "xelishash", "rpc://user:pa?ter2@127.0.0.1:8080"),
       "Xelis node URL 'rpc://127.0.0.1:8080' must not carry a user name or password"},
      {record("ridaz:abc", "memhash", "stratum+tcp://me:pa/ter2@pool:3333/rig"),
       pool("stratum+tcp://pool:3333/rig")},
      {record("ridaz:abc", "memhash", "me:12/ter2@pool:3333"), pool("pool:3333")},
      {record("ridaz:abc", "memhash", "grpc://me:pa?ter2@node:16110"), pool("grpc://node:16110")},
      {record("ridaz:abc", "memhash", "grpc://me:pa#ter2@node:16110/rig"),
       pool("grpc://node:16110/rig")},
  };
  for (const auto& [input, message] : cases) {
    CliOptions o = input;
    const auto notes = validate_cli_options(o);
    ASSERT_FALSE(notes) << *input.url;
    EXPECT_EQ(message, notes.error().message);
    EXPECT_EQ(std::string::npos, notes.error().message.find("ter2")) << *input.url;
  }
}

devices::GpuRecord gpu(devices::GpuVendor vendor, std::optional<std::uint32_t> cuda,
                       std::optional<std::uint32_t> opencl) {
  devices::GpuRecord record;
  record.vendor = vendor;
  record.cuda_index = cuda;
  record.opencl_index = opencl;
  return record;
}

// Two NVIDIA GPUs (CUDA ordinals 1 and 0) and two AMD GPUs (OpenCL 1 and 0).
class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using devices::GpuVendor;
    devices::testing::set_mining_gpus(std::vector<devices::GpuRecord>{
        gpu(GpuVendor::Nvidia, 1, std::nullopt), gpu(GpuVendor::Nvidia, 0, std::nullopt),
        gpu(GpuVendor::Amd, std::nullopt, 1), gpu(GpuVendor::Amd, std::nullopt, 0)});
  }
  void TearDown() override { devices::testing::set_mining_gpus(std::nullopt); }

  static CliOptions with_devices(const char* devices) {
    CliOptions o = record("ridaz:abc", "memhash", "pool:1");
    o.devices = devices;
    return o;
  }
};

TEST_F(DevicesTest, ValidateGpuIndicesCollectsSortedDeviceNumbers) {
  const std::vector<std::uint64_t> all = {3, 0, 2, 1, 0};
  EXPECT_EQ((devices::GpuDeviceLists{{0, 1}, {0, 1}}), *devices::validate_gpu_indices(all));
  const std::vector<std::uint64_t> nvidia = {0};
  EXPECT_EQ((devices::GpuDeviceLists{{1}, {}}), *devices::validate_gpu_indices(nvidia));

  const std::vector<std::uint64_t> beyond = {0, 7, 9};
  EXPECT_EQ(
      "GPU index 7 is not present in --list-gpus output; run `drovik --list-gpus` to inspect "
      "valid indices",
      devices::validate_gpu_indices(beyond).error().message);
  devices::testing::set_mining_gpus(std::vector<devices::GpuRecord>{});
  EXPECT_EQ("No supported mining GPUs were detected; run --list-gpus to inspect valid indices",
            devices::validate_gpu_indices(nvidia).error().message);
}

TEST_F(DevicesTest, DevicesMapOntoCudaAndOpenClLists) {
  using U16s = std::vector<std::uint16_t>;
  struct Case {
    CliOptions input;
    std::optional<U16s> cuda_device;
    bool cuda_disable;
    std::optional<U16s> opencl_device;
    bool opencl_amd_disable;
  };
  const Case cases[] = {
      {with_devices("1,1,0"), U16s{0, 1}, false, std::nullopt, true},
      {with_devices("2"), std::nullopt, true, U16s{1}, false},
      {with_devices(" 3 , 0 "), U16s{1}, false, U16s{0}, false},
      {with(with_devices("0,2"), [](CliOptions& o) { o.cuda_disable = true; }), std::nullopt, true,
       U16s{1}, false},
  };
  for (const Case& c : cases) {
    CliOptions o = c.input;
    const auto notes = validate_cli_options(o);
    ASSERT_TRUE(notes) << *c.input.devices << ": " << notes.error().message;
    EXPECT_EQ(c.cuda_device, o.cuda_device) << *c.input.devices;
    EXPECT_EQ(c.cuda_disable, o.cuda_disable) << *c.input.devices;
    EXPECT_EQ(c.opencl_device, o.opencl_device) << *c.input.devices;
    EXPECT_EQ(c.opencl_amd_disable, o.opencl_amd_disable) << *c.input.devices;
  }
}

TEST_F(DevicesTest, RefusedDeviceSelections) {
  const std::string none_left =
      "Selected --devices do not map to any usable CUDA/OpenCL workers on this system";
  const std::string combined = "Do not combine --devices with --cuda-device or --opencl-device";
  const std::pair<CliOptions, std::string> cases[] = {
      {with(with_devices("0"),
            [](CliOptions& o) { o.cuda_device = std::vector<std::uint16_t>{1}; }),
       combined},
      {with(with_devices("2"),
            [](CliOptions& o) { o.opencl_device = std::vector<std::uint16_t>{}; }),
       combined},
      {with_devices("x"),
       "Invalid GPU index 'x' in --devices; expected a comma separated list like 0,2,3"},
      {with_devices(","), "--devices requires at least one GPU index (example: --devices 0,1)"},
      {with_devices("4"),
       "GPU index 4 is not present in --list-gpus output; run `drovik --list-gpus` to inspect "
       "valid indices"},
      {with(with_devices("0"), [](CliOptions& o) { o.cuda_disable = true; }), none_left},
      {with(with_devices("2"), [](CliOptions& o) { o.opencl_amd_disable = true; }), none_left},
      {with(with_devices("0,2"),
            [](CliOptions& o) { o.cuda_disable = o.opencl_amd_disable = true; }),
       none_left},
  };
  for (const auto& [input, message] : cases) {
    CliOptions o = input;
    const auto notes = validate_cli_options(o);
    ASSERT_FALSE(notes) << message;
    EXPECT_EQ(message, notes.error().message);
  }

  // A GPU without any device number leaves both interfaces without workers.
  devices::testing::set_mining_gpus(
      std::vector<devices::GpuRecord>{gpu(devices::GpuVendor::Intel, std::nullopt, std::nullopt)});
  CliOptions o = with_devices("0");
  EXPECT_EQ(none_left, validate_cli_options(o).error().message);
}

}  // namespace
}  // namespace drovik::cli
