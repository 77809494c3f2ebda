// A real node judges what drovik builds: litecoind in regtest (two nodes on
// loopback, a relay in front of one, started by tests/support/litecoin_regtest.py)
// checks header, coinbase, witness commitment and merkle root of every block
// the CPU workers find.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/capstash_rpc/rpc.h"
#include "common/text.h"
#include "crypto/sha256d.h"
#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/http_test_server.h"
#include "support/litecoin_regtest.h"
#include "support/temp_dir.h"

namespace drovik::capstash {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPayout = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
constexpr const char* kRegtestPayoutScript = "0014000102030405060708090a0b0c0d0e0f10111213";
constexpr const char* kDrovikTag = "2f64726f76696b2f";  // "/drovik/"
// About half the relay's candidates are blocks to the node: a wait that saw
// this many without what it waits for has failed.
constexpr std::uint64_t kCandidates = 1000;

Expected<json> template_call(std::uint16_t port, std::string password) {
  auto transport =
      build_http_client(CapstashRpcSettings{"127.0.0.1", port, "/", "u", std::move(password)});
  if (!transport) return transport.error();
  auto answer =
      capstash_rpc_call(*transport, "getblocktemplate", json::parse(R"([{"rules":["segwit"]}])"));
  if (!answer) return std::move(answer).error();
  return std::move(answer->result);
}

TEST(LitecoindRegtest, NodeAcceptsTheBlocksDrovikBuildsAndFinds) {
  if (!testing::litecoind_installed())
    GTEST_SKIP() << "litecoind is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  testing::clear_proxy_environment();
  testing::TempDir dir;
  testing::LitecoinRegtest nodes(dir);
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
  // The node ends its body with a newline, which the message shows escaped.
  std::string body_text = refused.error().message.substr(http_500.size());
  if (body_text.ends_with("\\n")) body_text.resize(body_text.size() - 2);
  const auto body = json::parse(body_text);
  EXPECT_EQ(body.at("error").at("code"), -8);
  EXPECT_TRUE(body.at("error").at("message").get<std::string>().starts_with(
      "getblocktemplate must be called with the segwit & mweb rule sets"));

  // drovik mines on its CPU workers until the node holds three more blocks.
  const std::uint64_t start_count = nodes.block_count();
  ASSERT_GE(start_count, 101u);
  const auto log_file = dir / "drovik.log";
  auto drovik = testing::spawn_drovik_logged(
      {"--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(nodes.relay_port()),
       "--user", kPayout, "--rpc-user", "u", "--rpc-pass", "p"},
      log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;
  // Nice-19 workers on a loaded machine mine slowly: the wait counts the
  // candidates they send as progress, so only workers that stand still for
  // as long as a hang takes, or a thousand candidates without three blocks,
  // fail it.
  std::uint64_t count = start_count;
  (void)testing::eventually_progressing(
      [&] {
        count = nodes.block_count();
        return count >= start_count + 3;
      },
      [&] { return nodes.candidates(); }, kCandidates, testing::kPatience, 500ms);
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string raw_output = testing::file_text(log_file);
  const std::string output = testing::strip_styles(raw_output);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, output));
  ASSERT_GE(count, start_count + 3) << output.substr(0, 20000);

  // Every block above the start is drovik's: it pays the mining address and carries the tag.
  for (std::uint64_t height = start_count + 1; height <= count; ++height) {
    SCOPED_TRACE(height);
    const auto block =
        nodes.cli_json({"getblock", nodes.cli({"getblockhash", std::to_string(height)}), "2"});
    ASSERT_TRUE(block.is_object());
    const auto& coinbase = block.at("tx").at(0);
    EXPECT_EQ(coinbase.at("vout").at(0).at("scriptPubKey").at("hex"), kRegtestPayoutScript);
    EXPECT_NE(coinbase.at("vin").at(0).at("coinbase").get<std::string>().find(kDrovikTag),
              std::string::npos);
  }
  const auto payment = nodes.cli_json({"gettransaction", nodes.txid()});
  EXPECT_GE(payment.value("confirmations", 0), 1);

  // Each "Block found" names a block the node holds; each rejection is one it may give.
  std::istringstream lines(raw_output);
  int found = 0;
  for (std::string raw_line; std::getline(lines, raw_line);) {
    const std::string line = testing::strip_styles(raw_line);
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

// The node goes away as the first block drovik finds is submitted (the relay
// answers nothing from then on) and comes back, on the same tip, with
// drovik's next session. The block drovik kept is the next block the node
// holds: found before the node went away, it reached the node once it was
// back. (Meanwhile the relay refuses the candidates the node would, so that
// drovik keeps only blocks; back, it lets only those through.)
TEST(LitecoindRegtest, ABlockFoundAsTheNodeWentAwayReachesItWhenItIsBack) {
  if (!testing::litecoind_installed())
    GTEST_SKIP() << "litecoind is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(std::filesystem::exists(testing::drovik_binary())) << testing::drovik_binary();
  testing::clear_proxy_environment();
  testing::TempDir dir;
  testing::LitecoinRegtest nodes(dir);
  ASSERT_TRUE(nodes.start());
  const std::uint64_t start_count = nodes.block_count();
  std::ofstream(dir / "drop_next_submit").close();

  const auto log_file = dir / "drovik.log";
  // One worker: the blocks the session's end leaves unsent, which the relay
  // never saw and so refuses once back, are one or two, and leave the
  // store's oldest, which it dropped, to go first.
  auto drovik = testing::spawn_drovik_on_one_cpu(
      {"--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(nodes.relay_port()),
       "--user", kPayout, "--rpc-user", "u", "--rpc-pass", "p"},
      log_file);
  ASSERT_TRUE(drovik) << drovik.error().message;
  const auto log = [&] { return testing::strip_styles(testing::file_text(log_file)); };
  // Nice-19 workers on a loaded machine mine slowly: the wait counts the
  // candidates they send as progress (the program's own lines come with its
  // periodic reports whether it hashes or not), so only workers that stand
  // still for as long as a hang takes, or a thousand candidates without the
  // node going away and the session given up, fail it.
  const bool left = testing::eventually_progressing(
      [&] {
        return std::filesystem::exists(dir / "dropped.txt") &&
               log().find("attempting to reconnect after 10 sec.") != std::string::npos;
      },
      [&] { return nodes.candidates(); }, kCandidates, testing::kPatience, 200ms);
  if (left) std::ofstream(dir / "returning").close();
  // Back, the node gets the kept block with the program's next session, ten
  // seconds on: only a hang reaches the limit.
  const bool took = left && testing::eventually([&] { return nodes.block_count() > start_count; },
                                                testing::kPatience, 500ms);
  const auto ended = testing::stop_child(*drovik, SIGINT);
  const std::string output = log();
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(testing::ended_with(0, ended->status, output.substr(0, 20000)));
  ASSERT_TRUE(left) << output.substr(0, 20000);
  ASSERT_TRUE(took) << output.substr(0, 20000);

  // The node's next block is one the relay kept from it.
  const std::string next = nodes.cli({"getblockhash", std::to_string(start_count + 1)});
  std::vector<std::string> dropped_hashes;
  std::istringstream dropped(testing::file_text(dir / "dropped.txt"));
  for (std::string block; std::getline(dropped, block);) {
    std::array<std::uint8_t, 80> header{};
    ASSERT_TRUE(from_hex(block.substr(0, 160), header.data(), header.size()));
    const auto hash = crypto::sha256d(header);
    const std::vector<std::uint8_t> shown(hash.rbegin(), hash.rend());
    dropped_hashes.push_back(to_hex(shown.data(), shown.size()));
  }
  EXPECT_NE(std::find(dropped_hashes.begin(), dropped_hashes.end(), next), dropped_hashes.end())
      << next << "\n"
      << output.substr(0, 20000);
  EXPECT_NE(output.find("; kept to send again once the node answers on the same tip"),
            std::string::npos);
  EXPECT_NE(output.find("Block found: " + next), std::string::npos) << output.substr(0, 20000);
}

}  // namespace
}  // namespace drovik::capstash
