// Process-wide values that the clients and the workers share.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace drovik::miner {

// Set by the stratum client while the pool takes Pearl's compact submit form;
// read by the GPU workers.
inline std::atomic<bool> pearl_compact_submit_active{false};

// The hashrate the watchdog last measured (hashes per second), which the
// stratum client reports to pools that ask for it.
inline std::atomic<std::uint64_t> latest_hashrate_bits{0};
inline double latest_hashrate() {
  return std::bit_cast<double>(latest_hashrate_bits.load());
}
inline void set_latest_hashrate(double hs) {
  latest_hashrate_bits.store(std::bit_cast<std::uint64_t>(hs));
}

}  // namespace drovik::miner
