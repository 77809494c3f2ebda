// The proof-of-work algorithms, the process-wide selected algorithm and the
// registry that tells which names are supported.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace drovik::pow {

enum class Algorithm : uint8_t {
  Memhash = 0,
  Hoohash = 1,
  Cryptix = 2,
  Xelishash = 3,
  Capstash = 4,
  Pearl = 5,
};

// The one table of the algorithms: name and the prefixes a mining address
// for it starts with, in enum order.
struct AlgorithmInfo {
  Algorithm algorithm;
  std::string_view name;
  std::array<std::string_view, 4> address_prefixes;
  std::size_t prefix_count;

  std::span<const std::string_view> prefixes() const {
    return {address_prefixes.data(), prefix_count};
  }
};
std::span<const AlgorithmInfo> algorithm_table();

// The fixed name text ("memhash", "hoohash", ...).
std::string_view algorithm_name(Algorithm algorithm);

// The algorithm a selected name stands for: exact, case-sensitive names;
// anything else (also "memhash", "" and capitalised spellings) is Memhash.
Algorithm algorithm_for_selected_name(std::string_view name);

// A text that is set at most once and read lock-free afterwards. Readers see
// either nothing or the complete text. Thread-safe.
class SelectedAlgorithmName {
 public:
  // Sets the text unless it was set before; a later attempt is discarded.
  // Returns true when this call set it.
  bool set(std::string_view name);
  std::optional<std::string_view> get() const;
  // Memhash while unset, else algorithm_for_selected_name of the text.
  Algorithm algorithm() const;

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::string name_;
};

// The process-wide instance, set once by the start-up after a successful lookup.
SelectedAlgorithmName& selected_algorithm_name();
// The algorithm being mined; callable from any thread, never fails, no lock.
Algorithm current_algorithm();

// One stateless descriptor per algorithm.
class AlgorithmDescriptor {
 public:
  virtual ~AlgorithmDescriptor() = default;
  // The algorithm's name text; lives for the whole run.
  virtual std::string_view name() const = 0;
};

// Name text -> descriptor; each descriptor is stored under its own name.
using AlgorithmRegistry =
    std::unordered_map<std::string_view, std::unique_ptr<AlgorithmDescriptor>>;

// A new registry holding the six descriptors.
AlgorithmRegistry algorithm_registry();
// The descriptor stored under exactly `name`, or nullptr. Never changes the map.
const AlgorithmDescriptor* lookup_algorithm(const AlgorithmRegistry& registry,
                                            std::string_view name);

}  // namespace drovik::pow
