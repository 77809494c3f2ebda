#include "pow/algorithm.h"

#include "common/check.h"

namespace drovik::pow {
namespace {

constexpr AlgorithmInfo kAlgorithms[] = {
    {Algorithm::Memhash, "memhash", {"ridaz:"}, 1},
    {Algorithm::Hoohash, "hoohash", {"hoosat:"}, 1},
    {Algorithm::Cryptix, "cryptix", {"cryptix:"}, 1},
    {Algorithm::Xelishash, "xelishash", {"xel:"}, 1},
    {Algorithm::Capstash, "capstash", {"cap:", "caps:", "cap1", "caps1"}, 4},
    {Algorithm::Pearl, "pearl", {"prl:", "prl1"}, 2},
};

template <Algorithm A>
class Descriptor final : public AlgorithmDescriptor {
 public:
  std::string_view name() const override { return algorithm_name(A); }
};

// Inserting under the descriptor's own name replaces an earlier entry.
template <Algorithm A>
void insert(AlgorithmRegistry& registry) {
  auto descriptor = std::make_unique<Descriptor<A>>();
  const std::string_view key = descriptor->name();
  registry.insert_or_assign(key, std::move(descriptor));
}

}  // namespace

std::span<const AlgorithmInfo> algorithm_table() {
  return kAlgorithms;
}

std::string_view algorithm_name(Algorithm algorithm) {
  const auto index = static_cast<size_t>(algorithm);
  DROVIK_CHECK(index < std::size(kAlgorithms) && kAlgorithms[index].algorithm == algorithm);
  return kAlgorithms[index].name;
}

// Called per job and per share: a length switch and at most two comparisons.
Algorithm algorithm_for_selected_name(std::string_view name) {
  switch (name.size()) {
    case 5:
      if (name == "pearl") return Algorithm::Pearl;
      break;
    case 7:
      if (name == "hoohash") return Algorithm::Hoohash;
      if (name == "cryptix") return Algorithm::Cryptix;
      break;
    case 8:
      if (name == "capstash") return Algorithm::Capstash;
      break;
    case 9:
      if (name == "xelishash") return Algorithm::Xelishash;
      break;
  }
  return Algorithm::Memhash;
}

bool SelectedAlgorithmName::set(std::string_view name) {
  bool stored = false;
  std::call_once(once_, [&] {
    name_.assign(name);
    ready_.store(true, std::memory_order_release);
    stored = true;
  });
  return stored;
}

std::optional<std::string_view> SelectedAlgorithmName::get() const {
  if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
  return std::string_view(name_);
}

Algorithm SelectedAlgorithmName::algorithm() const {
  const auto name = get();
  return name ? algorithm_for_selected_name(*name) : Algorithm::Memhash;
}

SelectedAlgorithmName& selected_algorithm_name() {
  static SelectedAlgorithmName instance;
  return instance;
}

Algorithm current_algorithm() {
  return selected_algorithm_name().algorithm();
}

AlgorithmRegistry algorithm_registry() {
  AlgorithmRegistry registry;
  insert<Algorithm::Memhash>(registry);
  insert<Algorithm::Hoohash>(registry);
  insert<Algorithm::Cryptix>(registry);
  insert<Algorithm::Xelishash>(registry);
  insert<Algorithm::Capstash>(registry);
  insert<Algorithm::Pearl>(registry);
  return registry;
}

const AlgorithmDescriptor* lookup_algorithm(const AlgorithmRegistry& registry,
                                            std::string_view name) {
  const auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second.get();
}

}  // namespace drovik::pow
