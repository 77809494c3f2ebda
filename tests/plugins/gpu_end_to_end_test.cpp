// The GPU path through the real host: a test back end loaded from a plug-in
// file, its entries driven by a miner, shares checked on the CPU.
#include <gtest/gtest.h>

#include <set>

#include "cli/option_set.h"
#include "devices/inventory.h"
#include "gpu_support.h"
#include "miner/gpu_worker.h"
#include "miner/intake.h"
#include "miner/miner.h"
#include "miner/watchdog.h"
#include "module_folder.h"
#include "plugins/plugin_args.h"
#include "plugins/plugin_host.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"

namespace drovik::plugins {
namespace {

using miner::Algorithm;
using test::ModuleFolder;

struct InventoryOfOneNvidia {
  InventoryOfOneNvidia() {
    devices::GpuRecord gpu;
    gpu.name = "Test NVIDIA";
    gpu.vendor = devices::GpuVendor::Nvidia;
    gpu.cuda_index = 0;
    devices::testing::set_mining_gpus(std::vector<devices::GpuRecord>{gpu});
  }
  ~InventoryOfOneNvidia() { devices::testing::set_mining_gpus(std::nullopt); }
};

// Puts the test back end told `config` into `folder` as `file`, then finds
// and loads the plug-in of `algorithm` there that the arguments (with
// `extra_args`) call for, as start-up does, and lets the plug-ins process
// their options.
LoadedPlugins load_from(ModuleFolder& folder, const std::string& config, const std::string& file,
                        const std::string& algorithm,
                        const std::vector<std::string>& extra_args = {}) {
  EXPECT_TRUE(platform::set_env(test_backend::kConfigVariable, config));
  folder.add(file);
  std::vector<std::string> args{"drovik", "--algo", algorithm};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const auto wanted = wanted_plugins(plugin_algorithm(args), wanted_backends(args));
  auto files = find_plugin_files(algorithm, wanted, folder.path());
  auto loaded = load_plugins(std::move(files), cli::define_cli_options(cli::Command("drovik")));
  cli::CliOptions options;
  options.algo = algorithm;
  options.user = "ridaz:qqexample";
  EXPECT_TRUE(apply_plugin_options(loaded.manager, options, args));
  return loaded;
}

miner::MinerConfig gpu_config(PluginManager& manager, Algorithm algorithm) {
  miner::MinerConfig config;
  config.algorithm = algorithm;
  config.gpu_specs = gpu_specs_for_turn(manager);
  config.gpu_worker_body = miner::gpu_worker_thread;
  return config;
}

struct AlgorithmCase {
  Algorithm algorithm;
  const char* file;
  const char* config;
  std::uint64_t one_in;
};

// Shares from two GPUs of the loaded back end re-hash within the target,
// carry the full labels, never repeat; close joins and every object goes
// back to the library before it is unloaded.
TEST(GpuEndToEnd, SharesThroughTheRealHost) {
  const std::vector<AlgorithmCase> cases{
      {Algorithm::Memhash, "vecnocuda.so", "gpus=2", 64},
      {Algorithm::Hoohash, "hoocuda.so", "gpus=2;nonces=64", 16},
      {Algorithm::Cryptix, "cryptixcuda.so", "gpus=2;nonces=64", 16},
      {Algorithm::Xelishash, "xeliscuda.so", "gpus=2;nonces=8", 4},
      {Algorithm::Capstash, "capstashcuda.so", "gpus=2;nonces=256", 64},
      {Algorithm::Pearl, "pearlcuda.so", "gpus=2;nonces=64", 16},
  };
  InventoryOfOneNvidia inventory;
  for (const auto& c : cases) {
    const std::string algorithm(pow::algorithm_name(c.algorithm));
    SCOPED_TRACE(algorithm);
    testing::CaptureLogger logger;
    ModuleFolder folder;
    auto loaded =
        load_from(folder, std::string(c.config) + ";label=#{i} Test GPU", c.file, algorithm);
    ASSERT_EQ(1u, loaded.manager.plugins.size());

    auto [sender, receiver] = make_channel<pow::MiningBlock>(1000);
    auto miner = miner::create_miner(std::move(sender), gpu_config(loaded.manager, c.algorithm));
    ASSERT_EQ(2u, miner.ready_workers);
    const auto job = test::pool_job("j", test::easy_target(c.one_in), 0xFFFFFFFF);
    ASSERT_TRUE(miner::process_block(miner, pow::MiningBlock(job)));
    const auto state = test::work_state(job, c.algorithm, 1);

    std::set<std::uint64_t> nonces;
    std::set<std::string> labels;
    for (int i = 0; i < 12; ++i) {
      auto block = receiver.receive_for(drovik::testing::kPatience);
      ASSERT_TRUE(block.item);
      const auto& share = std::get<pow::PoolJob>(*block.item);
      EXPECT_TRUE(test::share_is_valid(*state, share));
      EXPECT_TRUE(nonces.insert(share.nonce).second) << "nonce " << share.nonce << " twice";
      labels.insert(share.worker_label);
    }
    miner::close_miner(std::move(miner));
    EXPECT_FALSE(logger.contains(log::Level::Error, "did not stop"));
    EXPECT_LE(labels.size(), 2u);
    for (const auto& label : labels) EXPECT_TRUE(label == "#0 Test GPU" || label == "#1 Test GPU");

    const std::string base = std::string(c.file).substr(0, std::string(c.file).size() - 3);
    drop_plugin_manager(std::move(loaded.manager), false);
    const auto journal = folder.journal();
    const auto unload = std::find(journal.begin(), journal.end(), "unload " + base);
    ASSERT_NE(journal.end(), unload) << ::testing::PrintToString(journal);
    for (const auto& released : {base + ": release worker 0", base + ": release worker 1",
                                 base + ": release entry 0", base + ": release plugin"}) {
      const auto at = std::find(journal.begin(), journal.end(), released);
      EXPECT_TRUE(at < unload) << released;
    }
  }
}

// The rows name the back end the workers' plug-in was loaded as, whatever
// their labels look like: an NVIDIA card driven by the OpenCL plug-in is an
// OpenCL worker.
TEST(GpuEndToEnd, RowsNameTheLoadedBackEnd) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    const char* backend;
  };
  const std::vector<Case> cases{
      {"capstashopencl.so", {"--cuda-disable"}, "opencl"},
      {"capstashcuda.so", {}, "cuda"},
  };
  InventoryOfOneNvidia inventory;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::CaptureConsole console(false);
    ModuleFolder folder;
    auto loaded = load_from(folder, "gpus=2", c.file, "capstash", c.args);
    ASSERT_EQ(1u, loaded.manager.plugins.size());
    auto [sender, receiver] = make_channel<pow::MiningBlock>(10);
    auto miner =
        miner::create_miner(std::move(sender), gpu_config(loaded.manager, Algorithm::Capstash));
    ASSERT_EQ(2u, miner.ready_workers);
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(miner.worker_registry->mutex);
      return miner.worker_registry->counters.size() == 2;
    }));
    miner::WatchdogSettings settings;
    settings.mining_gpus = [] { return std::vector<devices::GpuRecord>{}; };
    miner::WatchdogTick tick({miner.hash_counter, miner.worker_registry, nullptr}, settings,
                             nullptr);
    const auto now = std::chrono::steady_clock::now();
    tick.baseline(now);
    const auto rows = tick.report(now + std::chrono::seconds(30));
    ASSERT_EQ(2u, rows.size());
    for (const auto& row : rows) EXPECT_EQ(c.backend, row.backend) << row.worker_id;
    miner::close_miner(std::move(miner));
    drop_plugin_manager(std::move(loaded.manager), false);
  }
}

// A back end hung in sync is left behind at close, so its library stays
// loaded and the thread can still finish in it.
TEST(GpuEndToEnd, HungSyncKeepsTheLibraryLoaded) {
  InventoryOfOneNvidia inventory;
  testing::CaptureLogger logger;
  ModuleFolder folder;
  const auto release = folder.path() / "release";
  auto loaded =
      load_from(folder, "sync=hang;release_file=" + release.string(), "vecnocuda.so", "memhash");
  auto [sender, receiver] = make_channel<pow::MiningBlock>(10);
  auto config = gpu_config(loaded.manager, Algorithm::Memhash);
  config.join_timeout = std::chrono::milliseconds(50);
  auto miner = miner::create_miner(std::move(sender), std::move(config));
  ASSERT_TRUE(miner::process_block(miner, pow::MiningBlock(test::pool_job("j", {}))));
  ASSERT_TRUE(test::eventually([&] { return folder.journal_has("vecnocuda: sync hangs"); }));
  miner::close_miner(std::move(miner));
  EXPECT_TRUE(logger.contains(log::Level::Error,
                              "Worker did not stop within 0s after Close; leaving it behind"));
  drop_plugin_manager(std::move(loaded.manager), true);
  EXPECT_TRUE(folder.journal_has("vecnocuda: release plugin"));
  EXPECT_FALSE(folder.journal_has("unload vecnocuda"));

  std::ofstream(release) << "go";
  // The thread ends in the library: worker, then entry (its third release:
  // two earlier lists were counted and dropped).
  EXPECT_TRUE(test::eventually([&] {
    const auto lines = folder.journal();
    return std::count(lines.begin(), lines.end(), "vecnocuda: release entry 0") == 3;
  })) << ::testing::PrintToString(folder.journal());
  EXPECT_TRUE(folder.journal_has("vecnocuda: release worker 0"));
}

// Back ends that do not come up: the miner starts with no ready worker and
// still joins every thread. One that hangs in creation is let go only after
// the miner has given up on it, so the short limit races nothing.
TEST(GpuEndToEnd, BackEndsThatDoNotComeUp) {
  struct Case {
    const char* config;
    std::chrono::milliseconds ready_limit;
    log::Level level;
    const char* line;
  };
  const std::vector<Case> cases{
      {"create=throw", drovik::testing::kPatience, log::Level::Error,
       "No usable GPU workers initialized; miner will not subscribe to a pool or node"},
      {"create=hang", std::chrono::milliseconds(50), log::Level::Warn,
       "Timed out waiting 0s for GPU worker initialization (0 of 1 reported). Starting watchdog "
       "only for initialized workers."},
  };
  InventoryOfOneNvidia inventory;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    testing::CaptureLogger logger;
    ModuleFolder folder;
    const auto release = folder.path() / "release";
    auto loaded = load_from(folder, std::string(c.config) + ";release_file=" + release.string(),
                            "vecnocuda.so", "memhash");
    auto [sender, receiver] = make_channel<pow::MiningBlock>(10);
    auto config = gpu_config(loaded.manager, Algorithm::Memhash);
    config.gpu_ready_timeout = c.ready_limit;
    // The hung creation ends once released: only a hang reaches it.
    config.join_timeout = drovik::testing::kPatience;
    auto miner = miner::create_miner(std::move(sender), std::move(config));
    EXPECT_EQ(0u, miner.ready_workers);
    EXPECT_TRUE(logger.contains(c.level, c.line));
    std::ofstream(release) << "go";
    miner::close_miner(std::move(miner));
    EXPECT_FALSE(logger.contains(log::Level::Error, "did not stop"));
    drop_plugin_manager(std::move(loaded.manager), false);
    EXPECT_TRUE(folder.journal_has("unload vecnocuda"));
  }
}

}  // namespace
}  // namespace drovik::plugins
