#include "miner/precompute.h"

namespace drovik::miner {
namespace {

const pow::PoolJob* pool_job(const pow::MiningBlock& block) {
  return std::get_if<pow::PoolJob>(&block);
}

}  // namespace

Expected<WorkPrecompute> prepare_precompute(pow::Algorithm algorithm,
                                            const std::array<std::uint8_t, 72>& pow_prefix,
                                            const pow::MiningBlock& block) {
  switch (algorithm) {
    case pow::Algorithm::Memhash:
    case pow::Algorithm::Pearl: {
      return WorkPrecompute{Blake3Prefix{pow::blake3_prefix_state(pow_prefix)}};
    }
    case pow::Algorithm::Hoohash:
      return WorkPrecompute{HoohashJob{pow::hoohash_matrix(std::span(pow_prefix).first<32>())}};
    case pow::Algorithm::Cryptix: {
      auto precomputed = pow::cryptix_precompute(pow_prefix);
      if (!precomputed) return std::move(precomputed).error();
      return WorkPrecompute{CryptixState{std::move(*precomputed)}};
    }
    case pow::Algorithm::Xelishash: {
      const auto* job = pool_job(block);
      if (!job || !job->xelis_job) {
        return Error{"XelisHash stratum work is missing extranonce/public key"};
      }
      return WorkPrecompute{XelisWork{}};
    }
    case pow::Algorithm::Capstash: {
      const auto* job = pool_job(block);
      if (!job || !job->capstash_work) {
        return Error{"CapStash stratum work is missing the 80-byte header prefix"};
      }
      return WorkPrecompute{CapstashPrefix{
          std::make_shared<const pow::CapstashJob>(job->capstash_work->header_prefix)}};
    }
  }
  return make_error("unknown algorithm {}", static_cast<int>(algorithm));
}

}  // namespace drovik::miner
