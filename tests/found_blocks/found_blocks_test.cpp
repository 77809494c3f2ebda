// Node blocks through whole connection turns: the client loop with the real
// session dispatch, node clients (with the dev fee wrapper where the test
// build's table has one), workers and a fast watchdog. A block the node
// accepts counts under its finder's row: the status table's row and its
// summary, and the device's `accepted` in the monitoring API.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/dispatch.h"
#include "main/client_loop.h"
#include "miner/gpu_worker.h"
#include "miner/watchdog.h"
#include "plugins/test_backend.h"
#include "support/capture_console.h"
#include "support/eventually.h"
#include "support/fake_grpc_node.h"
#include "support/fake_xelis_node.h"
#include "support/http_test_server.h"
#include "support/litecoin_regtest.h"
#include "support/node_header.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::uint64_t number(std::string cell) {
  std::stringstream in(cell);
  std::uint64_t n = 0;
  in >> n;
  return n;
}

// The cells of a table line, between the separators.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, '|');) out.push_back(cell);
  return out;
}

// Accepted of the row (`index`, `name`) and of the summary in the last table.
struct TableCounts {
  std::uint64_t row = 0;
  std::uint64_t summary = 0;
};
std::optional<TableCounts> last_table(const std::string& out, std::uint64_t index,
                                      const std::string& name) {
  const auto at = out.rfind(" Index ");
  if (at == std::string::npos) return std::nullopt;
  std::stringstream lines(out.substr(at));
  std::optional<std::uint64_t> row;
  for (std::string line; std::getline(lines, line);) {
    const auto c = cells(line);
    if (c.size() == 9 && number(c[0]) == index && c[0].find_first_not_of(' ') == 1 &&
        c[2].starts_with(" " + name + " ")) {
      row = number(c[7]);
    }
    if (c.size() == 7 && line.starts_with(" Effective Hashrate:")) {
      if (!row) return std::nullopt;
      return TableCounts{*row, number(c[5])};
    }
  }
  return std::nullopt;
}

// One run of the client loop until the finder's row shows a found block.
class Turns {
 public:
  Turns() : console_(false) {}
  ~Turns() { stop(); }

  cli::CliOptions options;
  std::optional<client::DevfeePlan> plan;  // empty: the build's table decides
  pow::Algorithm algorithm = pow::Algorithm::Memhash;
  std::string gpu_config;  // test back end; empty: CPU workers (capstash)
  std::shared_ptr<api::ApiState> api = api::new_api_state({});

  void start(std::string algorithm_name) {
    startup::ClientLoopConfig config;
    config.options = &options;
    config.shutdown = shutdown_;
    config.api_state = api;
    config.template_counter = std::make_shared<std::atomic<std::uint16_t>>(0);
    config.connect = [this, algorithm_name](const cli::CliOptions& o, client::JobNumber counter) {
      client::DispatchHooks hooks;
      hooks.shutdown = shutdown_;
      hooks.selected_algorithm = [algorithm_name] { return algorithm_name; };
      if (plan) {
        hooks.plan_for =
            [p = *plan](std::string_view) -> Expected<std::optional<client::DevfeePlan>> {
          return std::optional<client::DevfeePlan>(p);
        };
      }
      return client::connect_mining_client(o, std::move(counter), std::move(hooks));
    };
    if (!gpu_config.empty()) {
      auto parsed = test_backend::parse_config(gpu_config);
      if (!parsed) throw std::runtime_error(parsed.error().message);
      std::shared_ptr<miner::GpuWorkerSpec> entry(test_backend::make_entry(*parsed, 0).release(),
                                                  plugin_abi::Release<miner::GpuWorkerSpec>{});
      config.gpu_specs = [entry] { return std::vector<miner::GpuEntry>{{entry, std::nullopt}}; };
      config.gpu_worker_body = miner::gpu_worker_thread;
    }
    miner::WatchdogSettings watch;
    watch.period = 300ms;
    watch.mining_gpus = [] { return std::vector<devices::GpuRecord>{}; };
    watch.nvml_library = "libdrovik-no-such-nvml.so";
    config.start_watchdog = miner::make_watchdog_starter(pool_.get_executor(), watch);
    config.algorithm = algorithm;
    config.cpu_workers = 2;
    config.reconnect_wait = 100ms;
    done_ = asio::co_spawn(pool_, startup::run_client_loop(std::move(config)), asio::use_future);
  }

  // Waits until the API and the table show the row `name` with a block,
  // then checks that all three agree with the share statistics.
  void expect_counted_under(const std::string& worker_id, const std::string& name) {
    std::optional<api::DeviceReport> row;
    (void)testing::eventually(
        [&] {
          for (const auto& d : api->load_report().devices) {
            if (d.worker_id == worker_id && d.name == name && d.accepted > 0) row = d;
          }
          if (!row) return false;
          const auto table = last_table(console_.out(), row->index, name);
          return table && table->row > 0;
        },
        testing::kPatience, 50ms);
    const std::string out = console_.out();
    ASSERT_TRUE(row) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
    const auto table = last_table(console_.out(), row->index, name);
    ASSERT_TRUE(table);
    EXPECT_GE(table->row, 1u);
    EXPECT_GE(table->summary, table->row);
    EXPECT_GE(api->load_report().shares.accepted, 1u);
  }

  void stop() {
    if (!done_.valid()) return;
    shutdown_->begin_shutdown();
    EXPECT_EQ(std::future_status::ready, done_.wait_for(testing::kPatience));
    done_.get();
    pool_.join();
  }

 private:
  testing::CaptureConsole console_;
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  asio::thread_pool pool_{3};
  std::future<void> done_;
};

// gRPC memhash: the test build's table puts the dev fee wrapper around it.
TEST(FoundNodeBlocks, GrpcBlocksCountUnderTheFinder) {
  auto header = testing::vector_header_h1();
  header.set_bits(0x1f7fffff);  // about one hash in 512 meets it
  header.set_nonce(0);
  testing::FakeGrpcNode node;
  // Every request gets a newer template, and every block a notification of
  // one, so the workers keep hashing after a find.
  auto newer = std::make_shared<std::atomic<int>>(0);
  auto templates = testing::node_with_templates([header, newer](const std::string&) {
    auto next = header;
    next.set_timestamp(header.timestamp() + ++*newer);
    return testing::template_response(pow::block_with_header(next), true);
  });
  node.set_responder([templates](const ::protowire::VecnodMessage& in) {
    auto replies = templates(in);
    if (in.has_submit_block_request()) {
      ::protowire::VecnodMessage notification;
      notification.mutable_new_block_template_notification();
      replies.push_back(notification);
    }
    return replies;
  });
  Turns turns;
  turns.options.resolved_url = "grpc://127.0.0.1:" + std::to_string(node.port());
  turns.options.mining_address = "ridaz:qpayaddress";
  turns.gpu_config = "label=#0 Grpc GPU";
  turns.start("memhash");
  turns.expect_counted_under("#0", "Grpc GPU");
}

// The Xelis node client inside its dev fee wrapper.
TEST(FoundNodeBlocks, XelisBlocksCountUnderTheFinder) {
  testing::FakeXelisNode node;
  testing::XelisNodeScript script;
  script.miner_work = testing::xelis_miner_work(3);
  script.difficulty = "4";  // one hash in four meets it
  node.set_script(script);
  Turns turns;
  turns.options.resolved_url = node.url();
  turns.options.mining_address = "xel:payaddress";
  turns.algorithm = pow::Algorithm::Xelishash;
  turns.gpu_config = "label=#0 Xelis GPU;nonces=16";
  client::DevfeePlan plan;
  plan.devfee_percent = 1.0f;
  plan.devfee_addresses = {"xel:devfeeaddress"};
  turns.plan = plan;
  turns.start("xelishash");
  turns.expect_counted_under("#0", "Xelis GPU");
}

// CapStash on litecoind regtest, mined by CPU workers.
TEST(FoundNodeBlocks, CapstashBlocksCountUnderTheFinder) {
  if (!testing::litecoind_installed())
    GTEST_SKIP() << "litecoind is not installed (scripts/install-deps.sh installs it)";
  testing::clear_proxy_environment();
  testing::TempDir dir;
  testing::LitecoinRegtest nodes(dir);
  ASSERT_TRUE(nodes.start());
  Turns turns;
  turns.options.resolved_url = "rpc://127.0.0.1:" + std::to_string(nodes.relay_port());
  turns.options.mining_address = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
  turns.options.rpc_user = "u";
  turns.options.rpc_pass = "p";
  turns.algorithm = pow::Algorithm::Capstash;
  turns.start("capstash");
  // Nice-19 workers beside busy processes hash slowly: the wait counts the
  // hashes the API's rates add up to, and fails only when they stand still
  // for the patience or pass a thousand candidates' worth (one comes per
  // 65,536 hashes) without a block counted.
  double hashes = 0.0;
  auto last_look = std::chrono::steady_clock::now();
  const auto hashed = [&]() -> std::uint64_t {
    const auto now = std::chrono::steady_clock::now();
    hashes += turns.api->load_report().total_hashrate_hs *
              std::chrono::duration<double>(now - last_look).count();
    last_look = now;
    return static_cast<std::uint64_t>(hashes);
  };
  const bool found = testing::eventually_progressing(
      [&] {
        const auto devices = turns.api->load_report().devices;
        return std::any_of(devices.begin(), devices.end(),
                           [](const auto& d) { return d.accepted > 0; });
      },
      hashed, std::uint64_t{1} << 26, testing::kPatience, 100ms);
  ASSERT_TRUE(found) << "no block counted after about " << static_cast<std::uint64_t>(hashes)
                     << " hashes";
  for (const auto& d : turns.api->load_report().devices) {
    if (d.accepted > 0) turns.expect_counted_under(d.worker_id, "CPU");
  }
  turns.stop();
}

}  // namespace
}  // namespace drovik
