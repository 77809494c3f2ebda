/*
 * Turns the values of one job into a WorkState that workers can copy, and later compares or
 * retargets such states. Building runs the algorithm's preparation first, because the algorithm
 * branches after it read job data whose presence it has checked. The fields common to all
 * algorithms are filled last, when the block's pointer can be moved into the state.
 */
#include "miner/work_state.h"

#include <bit>
#include <chrono>
#include <cstring>

namespace drovik::miner {
namespace {

// Most significant byte first: 0x0102 gives six zero bytes, then 01 and 02.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
std::uint64_t system_clock_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::uint64_t pearl_nonce_start(std::uint64_t state_id, std::uint64_t nonce_mask,
                                std::uint64_t nonce_fixed, std::uint64_t clock_ns) {
  // The guard also keeps the modulo below from dividing by zero, since a mask under 512 shifts
  // down to 0.
  if (nonce_mask < 1024) return 0;
  const std::uint64_t x =
      (state_id * 0x9E3779B97F4A7C15ULL) ^ std::rotl(nonce_fixed, 17) ^ clock_ns;
  // The shift counts the 512-nonce ranges. With mask 65535 it gives 127, so the highest start is
  // 126 * 512 = 64512 and that range ends at 65023, inside the mask.
  return (x % (nonce_mask >> 9)) * 512;
}

Expected<WorkState> build_work_state(const JobValues& values, std::uint64_t state_id,
                                     Algorithm algorithm, MiningBlock block) {
  return build_work_state(values, state_id, algorithm,
                          std::make_shared<const MiningBlock>(std::move(block)));
}

Expected<WorkState> build_work_state(const JobValues& values, std::uint64_t state_id,
                                     Algorithm algorithm,
                                     std::shared_ptr<const MiningBlock> block) {
  WorkState state;
  state.pow_prefix = pow::make_pow_prefix(values.pre_pow_hash.data(), values.timestamp);

  auto precomputed = prepare_precompute(algorithm, state.pow_prefix, *block);
  if (!precomputed) return std::move(precomputed).error();
  state.precomputed = std::move(*precomputed);

  // Null when the block holds a template instead of a flat job.
  const auto* job = std::get_if<pow::PoolJob>(block.get());
  if (algorithm == Algorithm::Capstash) {
    state.capstash_header = job->capstash_work->header_prefix;  // checked above
    state.capstash_nonce_cursor = std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  if (algorithm == Algorithm::Xelishash) {
    // Bytes 0-31 take the hash, 32-39 the big-endian timestamp and 48-111 the job's 64 bytes;
    // 40-47 stay zero.
    std::array<std::uint8_t, 112> work{};
    std::memcpy(work.data(), values.pre_pow_hash.data(), 32);
    put_be64(work.data() + 32, values.timestamp);
    std::memcpy(work.data() + 48, job->xelis_job->data(), 64);  // checked above
    state.xelis_work = work;
  }
  if (algorithm == Algorithm::Pearl) {
    if (job && job->pearl_header) state.pearl_header = *job->pearl_header;
    state.pearl_nonce_cursor = std::make_shared<std::atomic<std::uint64_t>>(
        pearl_nonce_start(state_id, values.nonce_mask, values.nonce_fixed, system_clock_ns()));
  }

  state.target = values.target;
  state.state_id = state_id;
  state.nonce_mask = values.nonce_mask;
  state.nonce_fixed = values.nonce_fixed;
  state.timestamp = values.timestamp;
  state.algorithm = algorithm;
  state.block = std::move(block);
  state.used_up_reported = std::make_shared<std::atomic<bool>>(false);
  return state;
}

// Target, state id and block are left out, so the same work under a new target compares equal. The
// timestamp counts through the prefix.
WorkIdentity work_identity(const WorkState& state) {
  // The order must follow the declaration of WorkIdentity: swapping the two nonce values would
  // still compile.
  return {state.algorithm,  state.pow_prefix,      state.nonce_mask,  state.nonce_fixed,
          state.xelis_work, state.capstash_header, state.pearl_header};
}

void set_work_target(WorkState& state, const U256& target) {
  state.target = target;
  // A template's block carries no share target. A flat job's record does, and
  // other workers may be reading or copying it right now: it is never written
  // in place, this state gets its own copy.
  const auto* job = state.block ? std::get_if<pow::PoolJob>(state.block.get()) : nullptr;
  if (job == nullptr || job->target == target) return;
  // `job` points into the block held now, so the copy has to be complete before that block is let
  // go below.
  auto own = std::make_shared<MiningBlock>(*job);
  std::get<pow::PoolJob>(*own).target = target;
  state.block = std::move(own);
}

}  // namespace drovik::miner
