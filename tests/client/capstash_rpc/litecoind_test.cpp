// A real node judges what drovik builds: litecoind in regtest (two nodes on
// loopback, a relay in front of one, started by tests/support/litecoin_regtest.py)
// checks header, coinbase, witness commitment and merkle root of every block
// the CPU workers find.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/capstash_rpc/rpc.h"
#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace drovik::capstash {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPayout = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
constexpr const char* kPayoutScript = "0014000102030405060708090a0b0c0d0e0f10111213";
constexpr const char* kDrovikTag = "2f64726f76696b2f";  // "/drovik/"

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for a child at most `limit`, then kills it.
platform::ExitStatus wait_bounded(platform::ChildProcess& child, std::chrono::seconds limit) {
  auto waited = std::async(std::launch::async, [&child] { return child.wait(); });
  if (waited.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "pid " << child.id() << " did not end within " << limit.count() << " s";
    ::kill(child.id(), SIGKILL);
  }
  auto status = waited.get();
  return status ? *status : platform::ExitStatus{};
}

class Regtest {
 public:
  explicit Regtest(const testing::TempDir& dir) : dir_(dir) {}

  // The nodes' set-up takes about ten seconds. With the waits below the whole
  // test stays within 180 s.
  bool start() {
    auto child = platform::ChildProcess::spawn(
        {"python3", DROVIK_LITECOIN_REGTEST_SCRIPT, dir_.path().string(), "175"});
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return false;
    }
    script_.emplace(std::move(*child));
    const auto deadline = Clock::now() + 40s;
    while (Clock::now() < deadline) {
      if (std::filesystem::exists(dir_ / "failed.txt")) break;
      if (std::filesystem::exists(dir_ / "ready.json")) {
        ready_ = json::parse(file_text(dir_ / "ready.json"));
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "regtest nodes not ready: " << file_text(dir_ / "failed.txt");
    return false;
  }

  ~Regtest() {
    if (!script_) return;
    ::kill(script_->id(), SIGTERM);
    const auto status = wait_bounded(*script_, 25s);
    EXPECT_TRUE(status.success()) << "the nodes did not stop cleanly";
  }

  std::uint16_t relay_port() const { return ready_.at("relay_port").get<std::uint16_t>(); }
  std::uint16_t rpc_port() const { return ready_.at("rpc_port").get<std::uint16_t>(); }
  std::string txid() const { return ready_.at("txid").get<std::string>(); }

  // litecoin-cli against node A; its trimmed output.
  std::string cli(const std::vector<std::string>& args) const {
    auto argv = ready_.at("cli").get<std::vector<std::string>>();
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = platform::run_captured(argv);
    if (!out || !out->status.success()) {
      ADD_FAILURE() << "litecoin-cli " << args.front() << ": "
                    << (out ? out->err : out.error().message);
      return "";
    }
    while (!out->out.empty() && (out->out.back() == '\n' || out->out.back() == ' '))
      out->out.pop_back();
    return out->out;
  }
  json cli_json(const std::vector<std::string>& args) const {
    return json::parse(cli(args), nullptr, false);
  }
  std::uint64_t block_count() const { return std::stoull("0" + cli({"getblockcount"})); }

 private:
  const testing::TempDir& dir_;
  std::optional<platform::ChildProcess> script_;
  json ready_;
};

Expected<json> template_call(std::uint16_t port, std::string password) {
  auto transport =
      build_http_client(CapstashRpcSettings{"127.0.0.1", port, "/", "u", std::move(password)});
  if (!transport) return transport.error();
  return capstash_rpc_call(*transport, "getblocktemplate",
                           json::parse(R"([{"rules":["segwit"]}])"));
}

TEST(LitecoindRegtest, NodeAcceptsTheBlocksDrovikBuildsAndFinds) {
  if (!on_path("litecoind") || !on_path("litecoin-cli"))
    GTEST_SKIP() << "litecoind is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  testing::clear_proxy_environment();
  testing::TempDir dir;
  Regtest nodes(dir);
  ASSERT_TRUE(nodes.start());

  // The node's own answers to what the transport sends.
  const auto wrong = template_call(nodes.rpc_port(), "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "CapStash RPC unauthorized; pass --rpc-user and --rpc-pass or set "
            "CAPSTASH_RPC_USER/CAPSTASH_RPC_PASSWORD");
  const auto refused = template_call(nodes.rpc_port(), "p");
  ASSERT_FALSE(refused);
  const std::string http_500 = "CapStash RPC getblocktemplate HTTP 500 Internal Server Error: ";
  ASSERT_TRUE(refused.error().message.starts_with(http_500)) << refused.error().message;
  const auto body = json::parse(refused.error().message.substr(http_500.size()));
  EXPECT_EQ(body.at("error").at("code"), -8);
  EXPECT_TRUE(body.at("error").at("message").get<std::string>().starts_with(
      "getblocktemplate must be called with the segwit & mweb rule sets"));

  // drovik mines on its CPU workers until the node holds three more blocks.
  const std::uint64_t start_count = nodes.block_count();
  ASSERT_GE(start_count, 101u);
  const auto log_file = dir / "drovik.log";
  platform::SpawnOptions options;
  options.env = {{"DROVIK_AUTOUPDATE_DISABLE", "1"},
                 {"NO_COLOR", "1"},
                 {"DROVIK_TEST_LOG", log_file.string()},
                 {"CAPSTASH_RPC_USER", std::nullopt},
                 {"CAPSTASH_RPC_PASSWORD", std::nullopt}};
  auto drovik = platform::ChildProcess::spawn(
      {"bash", "-c", R"(exec "$0" "$@" >"$DROVIK_TEST_LOG" 2>&1)", testing::drovik_binary(),
       "--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(nodes.relay_port()),
       "--user", kPayout, "--rpc-user", "u", "--rpc-pass", "p"},
      options);
  ASSERT_TRUE(drovik) << drovik.error().message;
  const auto deadline = Clock::now() + 90s;
  std::uint64_t count = start_count;
  while (count < start_count + 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    count = nodes.block_count();
  }
  ::kill(drovik->id(), SIGINT);
  const auto ended = wait_bounded(*drovik, 20s);
  const std::string output = testing::strip_styles(file_text(log_file));
  EXPECT_TRUE(ended.code.has_value()) << "drovik did not end on SIGINT";
  ASSERT_GE(count, start_count + 3) << output.substr(0, 20000);

  // Every block above the start is drovik's: it pays the mining address and carries the tag.
  for (std::uint64_t height = start_count + 1; height <= count; ++height) {
    SCOPED_TRACE(height);
    const auto block =
        nodes.cli_json({"getblock", nodes.cli({"getblockhash", std::to_string(height)}), "2"});
    ASSERT_TRUE(block.is_object());
    const auto& coinbase = block.at("tx").at(0);
    EXPECT_EQ(coinbase.at("vout").at(0).at("scriptPubKey").at("hex"), kPayoutScript);
    EXPECT_NE(coinbase.at("vin").at(0).at("coinbase").get<std::string>().find(kDrovikTag),
              std::string::npos);
  }
  const auto payment = nodes.cli_json({"gettransaction", nodes.txid()});
  EXPECT_GE(payment.value("confirmations", 0), 1);

  // Each "Block found" names a block the node holds; each rejection is one it may give.
  std::istringstream lines(output);
  int found = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    if (const auto at = line.find("Block found: "); at != std::string::npos) {
      ++found;
      const std::string hash = line.substr(at + 13, 64);
      const auto header = nodes.cli_json({"getblockheader", hash});
      ASSERT_TRUE(header.is_object());
      EXPECT_GE(header.at("confirmations").get<int>(), 1);
    }
    if (line.find("CapStash block candidate rejected by node: ") != std::string::npos) {
      const bool high_hash = line.find("(high-hash)") != std::string::npos;
      const bool stale = line.find("(inconclusive) [block_hash=") != std::string::npos &&
                         line.find("target_matches_bits=false") != std::string::npos;
      EXPECT_TRUE(high_hash || stale);
    }
    EXPECT_EQ(line.find("Failed submitting"), std::string::npos);
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos);
  }
  EXPECT_GE(found, 1);
}

}  // namespace
}  // namespace drovik::capstash
