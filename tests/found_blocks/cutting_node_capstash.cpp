// A CapStash node over HTTP JSON-RPC that takes blocks and loses its answer
// to some, as bitcoind behind a proxy that cuts answers, or restarting, does.
#include <sched.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/capstash_rpc/assembly.h"
#include "common/text.h"
#include "crypto/sha256d.h"
#include "found_blocks/cutting_node.h"
#include "pow/capstash.h"
#include "support/drovik_binary.h"
#include "support/http_test_server.h"

namespace drovik::testing {
namespace {

constexpr std::string_view kAddress = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
const std::string kTip = std::string(62, '0') + "01";
// About one hash in a million meets it: a few blocks a second on one
// processor, few enough that the program's found lines are all written in
// full and that one more is seldom found before the worker has the work no
// hash meets (the accepted block that completes the node's count brings the
// program's next fetch forward at once).
const std::string kEasyTarget = "00000fff" + std::string(56, 'f');
// About one hash in 65,536: a dozen blocks within a second on one
// processor, and within a minute or so at nice 19 beside busy work.
const std::string kEasierTarget = "0000ffff" + std::string(56, 'f');
// Met by half the hashes: the worker finds a block every other hash or so
// and waits for the program to take it.
const std::string kHalfTheHashes = "7f" + std::string(62, 'f');
const std::string kNoHashMeets(64, '0');
// The block another miner built on a block the node took.
const std::string kBlockPastTheTip(64, 'e');
// What a proxy whose node is down answers, in JSON and as a page.
constexpr std::string_view kProxyJson = R"({"error": "upstream unavailable"})";
constexpr std::string_view kProxyPage =
    "<html><head><title>502 Bad Gateway</title></head><body>502 Bad Gateway</body></html>";

// The block hash as the node's templates write it: the header's double
// SHA-256, reversed.
std::string block_hash(const std::string& block_hex) {
  std::array<std::uint8_t, 80> header{};
  if (block_hex.size() < 160 || !from_hex(block_hex.substr(0, 160), header.data(), header.size()))
    return {};
  const auto hash = crypto::sha256d(header);
  const std::vector<std::uint8_t> reversed(hash.rbegin(), hash.rend());
  return to_hex(reversed.data(), reversed.size());
}

// The proof-of-work hash of a block, by which the program's lines name it.
std::string pow_hash(const std::string& block_hex) {
  std::array<std::uint8_t, 80> header{};
  if (block_hex.size() < 160 || !from_hex(block_hex.substr(0, 160), header.data(), header.size()))
    return {};
  pow::CapstashPrefix prefix{};
  std::copy_n(header.begin(), prefix.size(), prefix.begin());
  const std::uint32_t nonce = header[76] | header[77] << 8 | header[78] << 16 |
                              static_cast<std::uint32_t>(header[79]) << 24;
  const auto hash = pow::capstash_hash(prefix, nonce);
  return to_hex(hash.data(), hash.size());
}

ScriptedResponse kept_alive(ScriptedResponse response) {
  response.keep_alive = true;
  return response;
}

ScriptedResponse rpc_result(nlohmann::json result) {
  const nlohmann::json reply = {{"result", std::move(result)}, {"error", nullptr}, {"id", "1"}};
  return kept_alive(respond(200, reply.dump()));
}

const std::string& easy_target(Cut cut) {
  switch (cut) {
    case Cut::ProxyErrorPages:
      return kEasierTarget;
    case Cut::EveryFifthCut:
      return kHalfTheHashes;
    default:
      return kEasyTarget;
  }
}

class CapstashCuttingNode final : public CuttingNode {
 public:
  CapstashCuttingNode(Cut cut, std::size_t blocks)
      : CuttingNode(blocks), cut_(cut), easy_target_(easy_target(cut)) {
    const auto script = capstash::decode_capstash_address(kAddress).value();
    user_script_ = to_hex(script.data(), script.size());
    server_.keep_request_bodies(false);
    server_.answer("/", [this](const std::string& body) { return answer(body); });
  }
  ~CapstashCuttingNode() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    template_out_.notify_all();
  }

  Expected<platform::ChildProcess> start_program(const std::filesystem::path& log_file) override {
    return spawn_drovik_on_one_cpu(
        {"--algo", "capstash", "--url", "rpc://127.0.0.1:" + std::to_string(server_.port()),
         "--user", std::string(kAddress)},
        log_file);
  }

 private:
  // On the server's connection threads.
  ScriptedResponse answer(const std::string& body) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    std::unique_lock lock(mutex_);
    if (!request.is_object() || request.value("method", "") != "submitblock")
      return block_template();
    ++submissions_;
    const auto& params = request["params"];
    const std::string block = params.is_array() && !params.empty() && params[0].is_string()
                                  ? params[0].get<std::string>()
                                  : std::string();
    const std::string name = pow_hash(block);
    if (!blocks_.insert(block).second) {
      came_again(name);
      return rpc_result("duplicate");
    }
    pow_hashes_.insert(name);
    // A block paying another address is a dev fee block.
    if (block.find(user_script_) != std::string::npos) ++user_blocks_;
    if (!cuts_now()) return rpc_result(nullptr);
    cut_answer(name);
    if (cut_ == Cut::TipMovesToTheBlock) {
      tip_ = block_hash(block);
      ++height_;
    } else if (cut_ == Cut::TipMovesPastTheBlock || cut_ == Cut::EveryFifthCut) {
      if (cut_ == Cut::TipMovesPastTheBlock) {
        tip_ = kBlockPastTheTip;
        height_ += 2;
      }
      // The cut waits for a template to go out after the block came. The
      // program fetches one template at a time and sends one block at a
      // time: by the time it learns this answer is lost it has read every
      // template it asked for before the block came (so none shows the tip
      // the node left), and a block whose answer was cut before had been
      // kept when that template came, due to be sent again before the next
      // cut (so the cuts never outrun the program's fetches).
      const std::uint64_t seen = templates_;
      template_out_.wait(lock, [&] { return templates_ != seen || ending_; });
    } else if (cut_ == Cut::ProxyErrorPages) {
      ScriptedResponse page;
      page.status = 502;
      if (++proxy_pages_ % 2 == 1) {
        page.body = kProxyJson;
        page.headers = {{"Content-Type", "application/json"}};
      } else {
        page.body = kProxyPage;
        page.headers = {{"Content-Type", "text/html"}};
      }
      return page;
    }
    ScriptedResponse lost;
    lost.unanswered = true;  // read, taken, and the connection closed
    return lost;
  }

  // Whether the answer to the block just taken is lost.
  bool cuts_now() const {
    const std::size_t taken = blocks_.size();
    switch (cut_) {
      case Cut::ReusedConnection:
        return taken == 2;
      case Cut::ProxyErrorPages:
      case Cut::EveryFifthCut:
        return taken % 5 == 0 && taken <= blocks();
      default:
        return taken == 1;
    }
  }

  bool holds(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    return pow_hashes_.contains(std::string(name));
  }

  ScriptedResponse block_template() {
    ++templates_;
    template_out_.notify_all();
    const bool done = blocks_.size() >= blocks();
    return rpc_result({{"previousblockhash", tip_},
                       {"bits", "207fffff"},
                       {"target", done ? kNoHashMeets : easy_target_},
                       {"version", 536870912},
                       {"curtime", 1700000000},
                       {"height", height_},
                       {"coinbasevalue", 5000000000},
                       {"transactions", nlohmann::json::array()}});
  }

  const Cut cut_;
  const std::string easy_target_;
  std::string user_script_;  // hexadecimal, as it stands in a coinbase
  mutable std::mutex mutex_;
  std::condition_variable template_out_;
  std::uint64_t templates_ = 0;  // served
  bool ending_ = false;
  std::set<std::string> blocks_;      // as sent, distinct by content
  std::set<std::string> pow_hashes_;  // of the blocks taken: how lines name them
  std::string tip_ = kTip;
  std::uint64_t height_ = 100000;
  std::size_t proxy_pages_ = 0;
  HttpTestServer server_;  // last: its threads end before what they touch
};

}  // namespace

std::unique_ptr<CuttingNode> capstash_cutting_node(Cut cut, std::size_t blocks) {
  return std::make_unique<CapstashCuttingNode>(cut, blocks);
}

}  // namespace drovik::testing
