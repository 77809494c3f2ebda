// The Xelis node of the table: the Beast WebSocket node, serving header
// templates (so that the program can read the tips they build on) and miner
// work for them, taking every block and cutting its answer to one.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "crypto/blake3.h"
#include "found_blocks/cutting_node.h"
#include "plugins/module_folder.h"
#include "pow/xelishash.h"
#include "support/drovik_binary.h"
#include "support/fake_xelis_node.h"

namespace drovik::testing {
namespace xelis_cut {
namespace {

using Hash32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// The work of the first template, at its difficulty, is met by nonces 10, 13
// and 15 of the test back end's first batch of 16 and by no other nonce
// below 272 (its extra nonce was searched for that): the node gets its three
// blocks from one batch, and has them before the GPU could find a fourth on
// that work. Every other work it serves is one no hash meets, so the program
// finds no block it has not told of by the time it is stopped.
constexpr std::uint64_t kHeight = 7;
constexpr std::uint64_t kTimestamp = 1'700'000'000'000;  // milliseconds
constexpr std::uint64_t kExtraNonce = 8000;
constexpr const char* kEasyDifficulty = "104";
constexpr const char* kNoHashMeets =  // 2^256 - 1
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";
constexpr const char* kBatch = "nonces=16";
constexpr const char* kUser = "xel:payaddress";
// What a Xelis node says of a block it has; a node refuses in words that
// say "rejected".
constexpr int kInternalError = -32603;
constexpr const char* kAlreadyInChain = "Block rejected: Block is already in chain";

void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Hash32 blake3_of(const std::uint8_t* data, std::size_t size) {
  Hash32 digest{};
  crypto::Blake3Hasher hasher;
  hasher.update(data, size);
  hasher.finalize(digest.data(), digest.size());
  return digest;
}

Hash32 first_tip() {
  Hash32 tip{};
  for (std::size_t i = 0; i < tip.size(); ++i) tip[i] = static_cast<std::uint8_t>(0x10 + i);
  return tip;
}

// The block another miner built on a block the node took.
Hash32 block_past_the_tip() {
  Hash32 tip{};
  tip.fill(0xee);
  return tip;
}

Hash32 extra_nonce() {
  Hash32 extra{};
  for (int i = 0; i < 8; ++i) extra[i] = static_cast<std::uint8_t>(kExtraNonce >> (8 * (7 - i)));
  return extra;
}

Hash32 miner_key() {
  Hash32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}

// A header without transactions: version, height, timestamp, nonce, extra
// nonce, tips, transaction count, miner key.
Bytes header(std::uint64_t height, const std::vector<Hash32>& tips) {
  Bytes out{1};
  put_be(out, height, 8);
  put_be(out, kTimestamp, 8);
  put_be(out, 0, 8);
  const Hash32 extra = extra_nonce();
  out.insert(out.end(), extra.begin(), extra.end());
  out.push_back(static_cast<std::uint8_t>(tips.size()));
  for (const auto& tip : tips) out.insert(out.end(), tip.begin(), tip.end());
  put_be(out, 0, 2);
  const Hash32 key = miner_key();
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

// The 112 bytes a miner hashes: the header's work hash, the timestamp, the
// nonce, the extra nonce and the miner key.
std::string miner_work(const Bytes& header_bytes, std::uint64_t timestamp) {
  const Hash32 work_hash = blake3_of(header_bytes.data(), header_bytes.size());
  Bytes out(work_hash.begin(), work_hash.end());
  put_be(out, timestamp, 8);
  put_be(out, 0, 8);
  const Hash32 extra = extra_nonce();
  out.insert(out.end(), extra.begin(), extra.end());
  const Hash32 key = miner_key();
  out.insert(out.end(), key.begin(), key.end());
  return to_hex(out.data(), out.size());
}

class XelisCuttingNode final : public CuttingNode {
 public:
  explicit XelisCuttingNode(Cut cut) : cut_(cut) {
    node_.set_reply_responder([this](const nlohmann::json& request) { return answer(request); });
  }

  Expected<platform::ChildProcess> start_program(const std::filesystem::path& log_file) override {
    const auto program = folder_.add_drovik_with_cpu_backend("xelisopencl.so");
    auto options = test::backend_run_options();
    for (auto& [name, value] : options.env) {
      if (name == test_backend::kConfigVariable) value = kBatch;
    }
    return spawn_logged(
        program, {"--cuda-disable", "--algo", "xelishash", "--url", node_.url(), "--user", kUser},
        log_file, options);
  }

 private:
  // On the node's thread.
  std::optional<std::string> answer(const nlohmann::json& request) {
    if (!request.is_object()) return xelis_error_reply(request, -32600, "Invalid request");
    const std::string method = request.value("method", "");
    const auto member = request.find("params");
    const nlohmann::json params =
        member != request.end() && member->is_object() ? *member : nlohmann::json::object();
    std::lock_guard lock(mutex_);
    if (method == "get_block_template") {
      const Bytes head = current_header();
      const std::string text = to_hex(head.data(), head.size());
      if (params.value("address", "") == kUser) user_templates_.insert(text);
      return xelis_result_reply(
          request,
          fmt::format(R"({{"template":"{}","height":{},"difficulty":"{}","algorithm":"xel/v3"}})",
                      text, current_height(), easy(text) ? kEasyDifficulty : kNoHashMeets));
    }
    if (method == "get_miner_work") {
      const std::string text = params.value("template", "");
      Bytes bytes(text.size() / 2);
      if (text.size() % 2 != 0 || decode_hex_into(text, bytes.data()))
        return xelis_error_reply(request, -32602, "Invalid template");
      // Work no hash meets has a timestamp of its own, so that the program
      // takes it for new work on the same template.
      const bool easy_work = easy(text);
      return xelis_result_reply(
          request, fmt::format(R"({{"miner_work":"{}","difficulty":"{}","algorithm":"xel/v3"}})",
                               miner_work(bytes, easy_work ? kTimestamp : kTimestamp + 1),
                               easy_work ? kEasyDifficulty : kNoHashMeets));
    }
    if (method != "submit_block") return xelis_error_reply(request, -32601, "Method not found");
    ++submissions_;
    const std::string work = params.value("miner_work", "");
    Bytes bytes(work.size() / 2);
    if (work.size() != 224 || decode_hex_into(work, bytes.data()))
      return xelis_error_reply(request, -32602, "Invalid miner work");
    // Blocks are told apart by their hash, their work's BLAKE3.
    const Hash32 hash = blake3_of(bytes.data(), bytes.size());
    const std::string id = to_hex(hash.data(), hash.size());
    if (!blocks_.insert(id).second) {
      came_again(id);
      return xelis_error_reply(request, kInternalError, kAlreadyInChain);
    }
    // The program's lines name a block by its proof-of-work hash, in the
    // byte order the back end that found it gave (a GPU back end's result
    // is a number, least significant byte first).
    pow::XelisInput input{};
    std::copy(bytes.begin(), bytes.end(), input.begin());
    auto pow_hash = pow::xelishash_v3(input);
    pow_hashes_.insert(to_hex(pow_hash.data(), pow_hash.size()));
    std::reverse(pow_hash.begin(), pow_hash.end());
    pow_hashes_.insert(to_hex(pow_hash.data(), pow_hash.size()));
    if (user_templates_.contains(params.value("block_template", ""))) ++user_blocks_;
    // Each block comes on a connection of its own: the cut for a reused
    // connection falls on the second block, whatever connection it came on.
    const std::size_t cut_block = cut_ == Cut::ReusedConnection ? 2 : 1;
    if (blocks_.size() == cut_block) {
      cut_answer(id);
      if (cut_ == Cut::TipMovesToTheBlock) moved_ = Tip{kHeight + 1, hash};
      if (cut_ == Cut::TipMovesPastTheBlock) moved_ = Tip{kHeight + 2, block_past_the_tip()};
      return std::nullopt;
    }
    return xelis_result_reply(request, "true");
  }

  bool holds(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    const std::string text(name);
    return blocks_.contains(text) || pow_hashes_.contains(text);
  }

  std::uint64_t current_height() const { return moved_ ? moved_->height : kHeight; }
  Bytes current_header() const {
    return moved_ ? header(moved_->height, {moved_->block}) : header(kHeight, {first_tip()});
  }
  // Whether `template_text`'s work is the one the GPU finds the blocks in.
  bool easy(const std::string& template_text) const {
    static const Bytes first = header(kHeight, {first_tip()});
    return blocks_.size() < blocks() && template_text == to_hex(first.data(), first.size());
  }

  const Cut cut_;
  mutable std::mutex mutex_;
  std::set<std::string> user_templates_;
  std::set<std::string> blocks_;
  std::set<std::string> pow_hashes_;  // of the blocks taken
  // Where the node's tip went after the cut: the height of its templates
  // and the block they build on.
  struct Tip {
    std::uint64_t height = 0;
    Hash32 block{};
  };
  std::optional<Tip> moved_;
  test::ModuleFolder folder_;
  FakeXelisNode node_;  // last: its thread goes first
};

}  // namespace
}  // namespace xelis_cut

std::unique_ptr<CuttingNode> xelis_cutting_node(Cut cut) {
  return std::make_unique<xelis_cut::XelisCuttingNode>(cut);
}

}  // namespace drovik::testing
