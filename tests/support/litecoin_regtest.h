// Two litecoind regtest nodes on loopback with a JSON-RPC relay in front of
// node A (tests/support/litecoin_regtest.py): node B only gives A a peer; A
// holds a wallet with 101 mined blocks and one segwit payment in its mempool.
// The relay adds the "mweb" rule to getblocktemplate and replaces the
// template's target with 2^240 - 1 (a candidate about every 65,536 hashes).
// The nodes stop when the object goes away.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace drovik::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

class LitecoinRegtest {
 public:
  explicit LitecoinRegtest(const testing::TempDir& dir) : dir_(dir) {}

  // The nodes' set-up takes about ten seconds on an idle machine and much
  // longer on a loaded one: the script gives each step the tests' patience
  // and says which step it was waiting for when it gives up; here only a
  // script that stands still between steps for as long fails the wait.
  bool start() {
    const auto patience = std::chrono::duration_cast<std::chrono::seconds>(kPatience);
    auto child =
        platform::ChildProcess::spawn({"python3", DROVIK_LITECOIN_REGTEST_SCRIPT,
                                       dir_.path().string(), std::to_string(patience.count())});
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return false;
    }
    script_.emplace(std::move(*child));
    const auto steps = [&]() -> std::uint64_t {
      if (!std::filesystem::exists(dir_ / "progress.txt")) return 0;
      return file_text(dir_ / "progress.txt").size();
    };
    const bool ended = eventually_progressing(
        [&] {
          return std::filesystem::exists(dir_ / "failed.txt") ||
                 std::filesystem::exists(dir_ / "ready.json");
        },
        steps, kPatience, 100ms);
    if (ended && !std::filesystem::exists(dir_ / "failed.txt")) {
      ready_ = json::parse(file_text(dir_ / "ready.json"));
      return true;
    }
    ADD_FAILURE() << "regtest nodes not ready: "
                  << (std::filesystem::exists(dir_ / "failed.txt")
                          ? file_text(dir_ / "failed.txt")
                          : "litecoin_regtest.py stood still in its set-up");
    return false;
  }

  ~LitecoinRegtest() {
    if (!script_) return;
    const auto stopped = stop_child(*script_, SIGTERM, kPatience);
    EXPECT_TRUE(stopped && stopped->status.success()) << "the nodes did not stop cleanly";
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
  // The block candidates the relay got so far, each about 65,536 hashes of
  // work: a wait for blocks counts them as progress.
  std::uint64_t candidates() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(dir_ / "submits.txt", error);
    return error ? 0 : size;
  }

 private:
  const testing::TempDir& dir_;
  std::optional<platform::ChildProcess> script_;
  json ready_;
};

inline bool litecoind_installed() {
  return on_path("litecoind") && on_path("litecoin-cli");
}

}  // namespace drovik::testing
