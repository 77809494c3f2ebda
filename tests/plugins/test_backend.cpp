/*
 * A GPU back end without a GPU: it hashes a few nonces per batch on the CPU and can be told by a
 * text of key=value items to fail, hang, throw or report wrong finds. plugin_create adds an option
 * to the host's command line and makes a TestPlugin, which gives one TestSpec per device, which in
 * turn makes TestWorkers. A worker is loaded, launched and synced, then asked for its finds;
 * launching only notes the nonces and sync hashes them. What has to outlast a worker is in a
 * shared DeviceState. The journal records the calls for the tests.
 */
#include "plugins/test_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pow/capstash.h"
#include "pow/cryptix.h"
#include "pow/hoohash.h"
#include "pow/memhash.h"
#include "pow/u256.h"
#include "pow/xelishash.h"

namespace drovik::test_backend {
namespace {

using plugin_abi::ErrorText;
using plugin_abi::GpuResult;
using plugin_abi::WorkView;

// Bounds the work of one batch, as the hashing runs on the CPU inside sync. The nonces a batch
// claims to have tried may be far more.
constexpr std::uint64_t kMaxHashedPerBatch = 4096;

// Guards g_journal, which callers on different threads append to.
std::mutex g_journal_mutex;
std::vector<std::string> g_journal;
// Atomic, so that journal can look at it before taking the lock.
std::atomic<bool> g_journal_in_memory{true};

// Lets a value contain the semicolon that ends an item: %3B becomes one. A percent sign without
// two hex digits after it is kept, so 5% stays 5%.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      unsigned value = 0;
      auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      // Both characters have to be used up: for %4x, from_chars would stop after the 4 and still
      // report success.
      if (ec == std::errc() && p == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The whole text has to be a number that fits T. An empty text, 12x, a leading plus sign or blank
// and, for an unsigned T, a minus sign are refused. 12x has already set out to 12 by then, so go
// by the result and not by out.
template <typename T>
bool read_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Replaces the first {i} only, so "GPU {i}" becomes "GPU 2" for index 2. A text without it is the
// same for all devices.
std::string replace_index(std::string text, int index) {
  const auto at = text.find("{i}");
  if (at != std::string::npos) text.replace(at, 3, std::to_string(index));
  return text;
}

// Comes first in the operations that call it, so a throw leaves no journal line and changes no
// state.
void maybe_throw(const Config& config, const char* op) {
  if (config.throws.count(op) != 0) throw std::runtime_error(std::string("test back end: ") + op);
}

// With no release file this stays false. With a file and no text it is enough that the file
// exists; with a text the file is read afresh at each call until the text is in it.
bool released(const Config& config) {
  if (config.release_file.empty()) return false;
  if (config.release_text.empty()) return std::filesystem::exists(config.release_file);
  std::ifstream in(config.release_file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  return text.find(config.release_text) != std::string::npos;
}

// Blocks the calling thread with no time limit; only the release file ends the wait.
void wait_for_release(const Config& config) {
  while (!released(config)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A device's XelisHash scratchpad, lent to its worker of the moment. It
// belongs to the device, not to a worker: the host makes a worker, and its
// thread, anew for every connection, and a scratchpad made and freed each
// time would leave freed blocks behind that later allocations split. A worker
// made while another still holds it gets one of its own.
class DevicePad {
 public:
  std::unique_ptr<pow::XelisScratchpad> take() {
    std::lock_guard lock(mutex_);
    // The move leaves pad_ null, which marks the pad as lent. A member is not moved by a plain
    // return, so std::move is needed.
    if (pad_) return std::move(pad_);
    return std::make_unique<pow::XelisScratchpad>();
  }
  void give_back(std::unique_ptr<pow::XelisScratchpad> pad) {
    std::lock_guard lock(mutex_);
    // The first pad to come back is kept. If two workers held one each, the second pad is still
    // owned by the parameter and is freed with it.
    if (!pad_) pad_ = std::move(pad);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<pow::XelisScratchpad> pad_;
};

// What a device keeps for the life of the plug-in, whichever worker uses it.
struct DeviceState {
  std::atomic<int> syncs{0};  // over all its workers
  DevicePad pad;
};
using Device = std::shared_ptr<DeviceState>;

// The hashes of one loaded job, computed like the host does on the CPU.
class JobHasher {
 public:
  explicit JobHasher(Device device) : device_(std::move(device)) {}
  ~JobHasher() {
    // pad_ is set only once a XelisHash nonce was hashed, so jobs of other algorithms leave the
    // device's pad alone.
    if (pad_) device_->pad.give_back(std::move(pad_));
  }
  JobHasher(const JobHasher&) = delete;
  JobHasher& operator=(const JobHasher&) = delete;

  // Does the work that is the same for all nonces of a job. The prefix, target and BLAKE3 state
  // are set for each algorithm, the other tables only for the algorithm that reads them, so a job
  // has to be loaded before value is called.
  void load(const WorkView& work) {
    algorithm_ = work.algorithm;
    // Copied, because the bytes are needed for hashing long after this call has returned.
    std::copy(work.pow_prefix.begin(), work.pow_prefix.end(), prefix_.begin());
    timestamp_ = work.timestamp;
    target_.limbs = work.target;
    memhash_ = pow::blake3_prefix_state(prefix_);
    if (algorithm_ == pow::Algorithm::Hoohash) {
      // The matrix depends on the first 32 bytes of the prefix and not on the nonce, so one per
      // job is enough.
      matrix_ = pow::hoohash_matrix(std::span<const std::uint8_t, 32>(prefix_.data(), 32));
    } else if (algorithm_ == pow::Algorithm::Cryptix) {
      auto job = pow::cryptix_precompute(prefix_);
      if (job) cryptix_ = std::make_shared<pow::CryptixPrecomputation>(*job);
    } else if (algorithm_ == pow::Algorithm::Capstash) {
      pow::CapstashPrefix header{};
      std::copy(work.capstash_header.begin(), work.capstash_header.end(), header.begin());
      capstash_ = std::make_shared<pow::CapstashJob>(header);
    } else if (algorithm_ == pow::Algorithm::Xelishash) {
      std::copy(work.xelis_work.begin(), work.xelis_work.end(), xelis_.begin());
    }
  }
  void set_target(const WorkView& work) { target_.limbs = work.target; }

  // Gives the hash as a number to compare with the target. XelisHash results are put together from
  // big-endian chunks, the others are read as little-endian bytes. Not const, since XelisHash
  // writes into its stored input and scratchpad.
  pow::U256 value(std::uint64_t nonce) {
    switch (algorithm_) {
      case pow::Algorithm::Hoohash: {
        const auto h = pow::hoohash_with_matrix(prefix_, nonce, *matrix_);
        return pow::u256_from_le_bytes(h.data());
      }
      case pow::Algorithm::Cryptix: {
        if (!cryptix_) return max();
        const auto h = pow::cryptix_hash(*cryptix_, nonce);
        return pow::u256_from_le_bytes(h.data());
      }
      case pow::Algorithm::Capstash: {
        // The nonce is cut to its lower 32 bits, so 0x100000005 is hashed as 5.
        const auto h = pow::capstash_hash(*capstash_, static_cast<std::uint32_t>(nonce));
        return pow::u256_from_le_bytes(h.data());
      }
      case pow::Algorithm::Xelishash: {
        // Overwrites the nonce in the stored work, so the rest of the input need not be copied for
        // each hash.
        pow::xelis_write_nonce(xelis_, nonce);
        if (!pad_) pad_ = device_->pad.take();
        const auto h = pow::xelishash_v3(xelis_, *pad_);
        return pow::u256_from_be_chunks(h);
      }
      // Pearl has no case of its own and lands here, so its jobs get MemHash values.
      default: {
        const auto h = pow::mem_hash(memhash_, timestamp_, nonce);
        return pow::u256_from_le_bytes(h.data());
      }
    }
  }
  bool meets(const pow::U256& value) const { return pow::meets_target(value, target_); }
  pow::Algorithm algorithm() const { return algorithm_; }

 private:
  static pow::U256 max() {
    pow::U256 v;
    v.limbs = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
    return v;
  }
  Device device_;
  std::unique_ptr<pow::XelisScratchpad> pad_;  // the device's, from the first hash
  pow::Algorithm algorithm_ = pow::Algorithm::Memhash;
  pow::PowPrefix prefix_{};
  std::uint64_t timestamp_ = 0;
  pow::U256 target_{};
  pow::MemhashPrefix memhash_;
  std::shared_ptr<const pow::HoohashMatrix> matrix_;
  std::shared_ptr<pow::CryptixPrecomputation> cryptix_;
  std::shared_ptr<pow::CapstashJob> capstash_;
  pow::XelisInput xelis_{};
};

// A batch passes through the fields: launch_batch fills batch_, sync turns that into candidates_
// and results_, and copy_output and take_results hand out copies of these.
class TestWorker final : public plugin_abi::GpuWorker {
 public:
  TestWorker(Config config, int index, Device device)
      : config_(std::move(config)),
        index_(index),
        device_(device),
        // Each GPU starts far from the others, as random starts would.
        counter_(config_.start + static_cast<std::uint64_t>(index) * 0x1000000),
        hasher_(std::move(device)) {}

  // The worker was made with new and its owner frees it through this call, so nothing may touch it
  // afterwards. The journal line comes first because it needs the name and index.
  void release() noexcept override {
    journal(config_.name + ": release worker " + std::to_string(index_));
    delete this;
  }
  std::string label() override {
    maybe_throw(config_, "label");
    return replace_index(config_.label, index_);
  }
  // The header passed on its own is not used; the hasher takes what it needs from the WorkView.
  // This holds for all four load calls.
  void load_work(std::span<const std::uint8_t, 72>, const WorkView& work) override {
    load("load_work", work);
  }
  void load_xelis_work(std::span<const std::uint8_t, 112>, const WorkView& work) override {
    load("load_xelis_work", work);
  }
  void load_capstash_work(std::span<const std::uint8_t, 76>, const WorkView& work) override {
    load("load_capstash_work", work);
  }
  void load_pearl_work(std::span<const std::uint8_t, 76>, const WorkView& work) override {
    load("load_pearl_work", work);
  }
  // Hashes are compared with the target at sync, so a batch launched before this call is already
  // judged by the new target.
  void update_target(const WorkView& work) override {
    maybe_throw(config_, "update_target");
    journal(config_.name + ": update_target " + std::to_string(work.state_id));
    hasher_.set_target(work);
  }
  void launch_batch(std::optional<std::span<const std::uint64_t>> start_list,
                    std::uint64_t nonce_mask, std::uint64_t nonce_fixed, std::uint64_t) override {
    maybe_throw(config_, "launch");
    batch_.clear();
    // With nonces=1000000 and hashed=16 only 16 are hashed, while nonces_per_batch still reports
    // 1000000.
    const std::uint64_t n = std::min({config_.nonces, config_.hashed, kMaxHashedPerBatch});
    // For CapStash a list gives just a starting point: a first entry of 700 with n=3 makes 700,
    // 701 and 702. An empty list starts at 0, and at least one nonce is tried even when n is 0.
    if (start_list && hasher_.algorithm() == pow::Algorithm::Capstash) {
      const std::uint64_t first = start_list->empty() ? 0 : (*start_list)[0];
      for (std::uint64_t k = 0; k < std::max<std::uint64_t>(n, 1); ++k) batch_.push_back(first + k);
    } else if (start_list) {
      // For the other algorithms each entry is itself a nonce to try, so nonces and hashed play no
      // part here.
      for (std::size_t k = 0; k < start_list->size() && k < kMaxHashedPerBatch; ++k) {
        batch_.push_back((*start_list)[k]);
      }
    } else {
      // The mask picks the bits that may vary and nonce_fixed supplies the rest: mask 0xff, fixed
      // 0x1200 and counter 0x0305 give 0x1205.
      for (std::uint64_t k = 0; k < n; ++k)
        batch_.push_back(nonce_fixed | ((counter_ + k) & nonce_mask));
      // Moves on by the claimed batch size and not by n, so the nonces that were not hashed are
      // passed over.
      counter_ += config_.nonces;
    }
    std::string line = config_.name + ": launch " + std::to_string(batch_.size());
    if (start_list) {
      line += " list " + std::to_string(start_list->size());
      if (!start_list->empty()) line += " first " + std::to_string((*start_list)[0]);
    }
    journal(std::move(line));
  }
  ErrorText sync() override {
    maybe_throw(config_, "sync");
    // Counted before the outcome is chosen, so the first sync is number 1 and failed ones count
    // too. One that throws is not counted.
    const int syncs = ++device_->syncs;
    // Each sync from number hang_from on waits here; once released it goes on to hash its batch
    // like any other.
    if (config_.sync == "hang" && syncs >= config_.hang_from) {
      journal(config_.name + ": sync hangs");
      wait_for_release(config_);
    }
    // With no list of failing devices all of them fail; failing=1 limits it to device 1.
    const bool failing = config_.failing.empty() || config_.failing.contains(index_);
    // With sync_failures=2, syncs 1 and 2 fail and 3 works. Without it there is no end to the
    // failures.
    bool failing_sync = !config_.sync_failures || syncs <= *config_.sync_failures;
    // Ranges replace sync_failures when both are given. Both ends count, so 2-3 covers syncs 2 and
    // 3.
    if (!config_.failing_syncs.empty()) {
      failing_sync = std::any_of(
          config_.failing_syncs.begin(), config_.failing_syncs.end(),
          [&](const auto& range) { return syncs >= range.first && syncs <= range.second; });
    }
    if (config_.sync == "fail" && failing && failing_sync) {
      return "device lost";
    }
    compute();
    return std::nullopt;
  }
  // A recovery that works resets nothing. The device's count goes on, and it alone decides whether
  // a later sync fails.
  ErrorText recover() override {
    maybe_throw(config_, "recover");
    if (config_.recover_fails) return "reset refused";
    return std::nullopt;
  }
  std::uint64_t nonces_per_batch() override {
    maybe_throw(config_, "nonces");
    return config_.nonces;
  }
  // Follows the nonce count, so hashes is needed only where the two have to differ.
  std::uint64_t hashes_per_batch() override { return config_.hashes.value_or(config_.nonces); }
  ErrorText copy_output(std::vector<std::uint64_t>& candidates) override {
    maybe_throw(config_, "copy");
    if (config_.copy_fails) return "copy failed";
    candidates = candidates_;
    // The extra entries repeat the first candidate, so the host gets duplicates. With no candidate
    // there is nothing to repeat, and the list stays empty.
    if (!candidates.empty())
      candidates.resize(candidates.size() + config_.extra_candidates, candidates[0]);
    // What the host got to check: against a target every hash meets, its finds.
    journal(config_.name + ": candidates " + std::to_string(candidates.size()));
    return std::nullopt;
  }
  // No value means that this worker does not report results; an empty list means that it does and
  // found none.
  std::optional<std::vector<GpuResult>> take_results() override {
    maybe_throw(config_, "take_results");
    if (!gives_results()) return std::nullopt;
    auto results = results_;
    if (!results.empty()) results.resize(results.size() + config_.extra_results, results[0]);
    return results;
  }

 private:
  // With auto, XelisHash and Pearl workers report results and the others give candidates only. Any
  // word besides none and auto turns results on.
  bool gives_results() const {
    if (config_.results == "none") return false;
    if (config_.results == "auto") {
      return hasher_.algorithm() == pow::Algorithm::Xelishash ||
             hasher_.algorithm() == pow::Algorithm::Pearl;
    }
    return true;
  }

  // op is the name of the interface call and goes into the journal only; the throw key knows all
  // four calls as load.
  void load(const char* op, const WorkView& work) {
    maybe_throw(config_, "load");
    journal(config_.name + ": " + op + " " + std::to_string(work.state_id));
    hasher_.load(work);
  }

  void compute() {
    candidates_.clear();
    results_.clear();
    const bool pearl = hasher_.algorithm() == pow::Algorithm::Pearl;
    for (const std::uint64_t nonce : batch_) {
      const pow::U256 value = hasher_.value(nonce);
      const bool meets = hasher_.meets(value);
      // A forged result names a nonce that misses the target and gives zeros in place of its
      // value. There is at most one per batch, and no candidates beside it.
      if (config_.results == "forged") {
        if (!meets && results_.empty()) results_.push_back({std::nullopt, nonce, {}});
        continue;
      }
      // With wrong_candidates the choice is turned round: nonces that miss the target are given
      // and those that meet it are held back.
      if (meets != config_.wrong_candidates) candidates_.push_back(nonce);
      // With results=all, nonces that miss are reported too, with their true values.
      if (meets || config_.results == "all") {
        GpuResult result{std::nullopt, nonce, value.limbs};
        if (pearl && config_.proof) {
          // The text takes 22 characters and the closing NUL. Nonce 255 gives
          // proof-00000000000000ff.
          char proof[40];
          std::snprintf(proof, sizeof proof, "proof-%016llx",
                        static_cast<unsigned long long>(nonce));
          result.proof = proof;
        }
        results_.push_back(std::move(result));
      }
    }
  }

  Config config_;
  int index_;
  Device device_;
  // The next nonce for batches without a list. Device 2 begins 2 * 0x1000000 = 33554432 above
  // start.
  std::uint64_t counter_;
  JobHasher hasher_;
  std::vector<std::uint64_t> batch_;
  std::vector<std::uint64_t> candidates_;
  std::vector<GpuResult> results_;
};

// Can be asked for several workers; each gets its own copy of the configuration and shares the
// device.
class TestSpec final : public plugin_abi::GpuWorkerSpec {
 public:
  TestSpec(Config config, int index, Device device)
      : config_(std::move(config)), index_(index), device_(std::move(device)) {}
  void release() noexcept override {
    journal(config_.name + ": release entry " + std::to_string(index_));
    delete this;
  }
  void reserved() override {}
  std::string label() override { return replace_index(config_.entry_label, index_); }
  plugin_abi::CreateWorkerResult create_worker() override {
    journal(config_.name + ": create_worker " + std::to_string(index_));
    // The delay comes before the outcome is chosen, so a creation that fails or throws is slow
    // too.
    if (config_.create_delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(config_.create_delay_ms));
    }
    // A reply with neither a worker nor an error text, unlike the error case, which gives the
    // text.
    if (config_.create == "none") return {};
    if (config_.create == "error") return {nullptr, config_.create_error};
    if (config_.create == "throw") throw std::runtime_error("create_worker exploded");
    // Once released, a hanging creation still gives a working worker.
    if (config_.create == "hang") wait_for_release(config_);
    return {plugin_abi::Owned<plugin_abi::GpuWorker>(new TestWorker(config_, index_, device_)),
            std::nullopt};
  }

 private:
  Config config_;
  int index_;
  // A worker created again after a failure goes on counting its syncs.
  Device device_;
};

class TestPlugin final : public plugin_abi::MiningPlugin {
 public:
  explicit TestPlugin(Config config) : config_(std::move(config)) {}
  void release() noexcept override {
    journal(config_.name + ": release plugin");
    delete this;
  }
  void reserved() override {}
  std::string name() override { return config_.name; }
  bool is_enabled() override { return config_.enabled; }
  std::vector<plugin_abi::Owned<plugin_abi::GpuWorkerSpec>> workers() override {
    maybe_throw(config_, "workers");
    journal(config_.name + ": workers " + std::to_string(config_.gpus));
    std::vector<plugin_abi::Owned<plugin_abi::GpuWorkerSpec>> entries;
    std::lock_guard lock(mutex_);
    for (int i = 0; i < config_.gpus; ++i) {
      // Only missing devices are added: with gpus=2 the first call makes two and later calls reuse
      // them, so entry i has the same state at each connection.
      if (devices_.size() <= static_cast<std::size_t>(i)) {
        devices_.push_back(std::make_shared<DeviceState>());
      }
      entries.push_back(
          plugin_abi::Owned<plugin_abi::GpuWorkerSpec>(new TestSpec(config_, i, devices_[i])));
    }
    return entries;
  }
  ErrorText process_options(const cli::Matches& matches) override {
    maybe_throw(config_, "options");
    // The host has to set the variable before this call. Both ways in which options reach a
    // plug-in, this list and the matches, go into one journal line.
    const char* args = std::getenv("DROVIK_PLUGIN_ARGS");
    std::string shown = args != nullptr ? args : "<unset>";
    for (char& c : shown) {
      if (c == '\x1f') c = '|';
    }
    journal(config_.name + ": options level=" +
            matches.value(option_name(config_)).value_or("<none>") + " args=" + shown);
    // Refuses after the journal line is written, so a test can still see what the plug-in was
    // given.
    if (config_.refuse_options) return "test back end refuses its options";
    return std::nullopt;
  }

 private:
  Config config_;
  // The host asks for new entries at every connection; a device's syncs and
  // scratchpad last for the life of the plug-in, as a real card's state
  // outlives them.
  std::mutex mutex_;
  std::vector<Device> devices_;
};

}  // namespace

// An empty item between two commas is kept, a comma at the end adds none, and an empty text gives
// an empty list. The items are views, so the text has to outlive them.
static std::vector<std::string_view> comma_list(std::string_view text) {
  std::vector<std::string_view> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    items.push_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return items;
}

// Reads items such as gpus=2;sync=fail from left to right. Keys that are not given keep the
// initial values of Config. A repeated key replaces the earlier value, or adds to it for throw,
// failing and failing_syncs. The first unknown key or bad value ends the parse with an error.
Expected<Config> parse_config(std::string_view text) {
  Config c;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Lets doubled semicolons through.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const std::string key(item.substr(0, eq));
    // Decoded after the cut, so an escaped semicolon does not end the item. Only the first =
    // splits, so a value may contain more of them.
    const std::string value =
        eq == std::string_view::npos ? "" : percent_decode(item.substr(eq + 1));
    bool ok = true;
    if (key == "name")
      c.name = value;
    else if (key == "gpus")
      ok = read_number(value, c.gpus);
    else if (key == "enabled")
      c.enabled = value != "0";
    else if (key == "plugin")
      c.plugin_fails = value == "fail";
    else if (key == "definition")
      c.definition_error = value == "error";
    else if (key == "options")
      c.refuse_options = value == "refuse";
    else if (key == "label")
      c.label = value;
    else if (key == "entry_label")
      c.entry_label = value;
    else if (key == "create")
      c.create = value;
    else if (key == "create_error")
      c.create_error = value;
    else if (key == "create_delay_ms")
      ok = read_number(value, c.create_delay_ms);
    else if (key == "sync")
      c.sync = value;
    else if (key == "sync_failures")
      ok = read_number(value, c.sync_failures.emplace());
    else if (key == "recover")
      c.recover_fails = value == "fail";
    else if (key == "copy")
      c.copy_fails = value == "fail";
    else if (key == "candidates")
      c.wrong_candidates = value == "wrong";
    else if (key == "results")
      c.results = value;
    else if (key == "proof")
      c.proof = value != "0";
    else if (key == "extra_candidates")
      ok = read_number(value, c.extra_candidates);
    else if (key == "extra_results")
      ok = read_number(value, c.extra_results);
    else if (key == "nonces")
      ok = read_number(value, c.nonces);
    else if (key == "hashes")
      ok = read_number(value, c.hashes.emplace());
    else if (key == "start")
      ok = read_number(value, c.start);
    else if (key == "hashed")
      ok = read_number(value, c.hashed);
    else if (key == "release_file")
      c.release_file = value;
    else if (key == "release_text")
      c.release_text = value;
    else if (key == "hang_from")
      ok = read_number(value, c.hang_from);
    else if (key == "throw") {
      for (const auto op : comma_list(value)) c.throws.insert(std::string(op));
    } else if (key == "failing_syncs") {
      // Each item is a range with a dash, so a single sync is written as 4-4.
      for (const auto item : comma_list(value)) {
        const auto dash = item.find('-');
        auto& range = c.failing_syncs.emplace_back();
        // Starts from ok so that a good item cannot hide a bad one before it.
        ok = ok && dash != std::string_view::npos &&
             read_number(item.substr(0, dash), range.first) &&
             read_number(item.substr(dash + 1), range.second);
      }
    } else if (key == "failing") {
      for (const auto item : comma_list(value)) {
        int index = 0;
        ok = ok && read_number(item, index);
        c.failing.insert(index);
      }
    } else {
      return make_error("unknown test back-end key {}", key);
    }
    if (!ok) return make_error("bad value for test back-end key {}: {}", key, value);
  }
  return c;
}

// plugin_create recognises the options of test back ends by this ending, so the two have to change
// together.
std::string option_name(const Config& config) {
  return config.name + "-level";
}

// Each call makes a new device, so two entries with the same index share no sync count, unlike the
// entries a TestPlugin gives.
plugin_abi::Owned<plugin_abi::GpuWorkerSpec> make_entry(const Config& config, int index) {
  return plugin_abi::Owned<plugin_abi::GpuWorkerSpec>(
      new TestSpec(config, index, std::make_shared<DeviceState>()));
}

plugin_abi::Owned<plugin_abi::MiningPlugin> make_plugin(const Config& config) {
  return plugin_abi::Owned<plugin_abi::MiningPlugin>(new TestPlugin(config));
}

// The definition comes in by value and goes back through result on each path: with one more
// option, or with an error in it.
void plugin_create(const Config& config, plugin_abi::PluginCreateResult& result,
                   plugin_abi::PluginDefinition definition) {
  std::string seen;
  for (const auto& option : definition.command.options) {
    if (option.long_name.ends_with("-level")) seen += " " + option.long_name;
  }
  journal(config.name + ": create sees" + (seen.empty() ? " nothing" : seen));
  // An error that is already there stands, and in either case no option is added.
  if (config.definition_error && !definition.error) {
    definition.error = "test back end cannot extend the command line";
  }
  if (!definition.error) {
    cli::OptionSpec option;
    option.long_name = option_name(config);
    option.value_name = "N";
    option.kind = cli::OptionKind::Value;
    option.help = "Test back-end level";
    // Plug-in code that the host's parser runs.
    option.check = [](std::string_view value) -> Status {
      int n = 0;
      if (!read_number(value, n)) return Error{"not a number"};
      return {};
    };
    definition.command.options.push_back(std::move(option));
  }
  result.definition = std::move(definition);
  // The definition has been handed back by now, so a plug-in that fails to start still leaves its
  // option in it.
  if (config.plugin_fails) {
    result.error = "test back end refused to start";
    return;
  }
  result.plugin = make_plugin(config);
}

// Opens the file anew for each line, so no descriptor stays open between calls. With no path set,
// or a file that cannot be opened, the line is dropped here without an error.
void journal_to_file(const std::string& line) {
  if (const char* path = std::getenv(kJournalVariable); path != nullptr && *path != '\0') {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The newline goes out in the same write as the text, and O_APPEND puts both at the end, so
      // lines from several writers stay whole.
      const std::string text = line + "\n";
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
}

// Memory first: once a line is in the file, this code is done with the
// module's statics.
void journal(std::string line) {
  if (g_journal_in_memory.load()) {
    // The lock covers the memory copy only and is released before the file is written.
    std::lock_guard lock(g_journal_mutex);
    g_journal.push_back(line);
  }
  journal_to_file(line);
}

// Affects later lines only; those already held stay until clear_journal.
void keep_journal_in_memory(bool keep) {
  g_journal_in_memory.store(keep);
}

// The copy is made under the lock, so the caller can read it while other threads go on writing.
std::vector<std::string> journal_lines() {
  std::lock_guard lock(g_journal_mutex);
  return g_journal;
}

// Lines in the journal file are kept.
void clear_journal() {
  std::lock_guard lock(g_journal_mutex);
  g_journal.clear();
}

}  // namespace drovik::test_backend
