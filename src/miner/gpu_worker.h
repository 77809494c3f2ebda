// The GPU worker thread: asks its entry for a back-end worker, reports whether
// that worked, then drives the worker batch by batch on the jobs of the
// miner's command cell, re-checks what the back end found and counts the
// hashes. Lines go to "drovik::miner" and begin "GPU {label}: ".
//
// Everything the back end says is outside input: its label is cut to 256
// bytes and escaped, its error texts are escaped and at most 16 lines long,
// at most 4096 candidates and 256 results of a batch are looked at, and any
// counts it reports are added without overflow. Every call into the back end
// is wrapped, so an exception becomes that call's error. Results of every
// algorithm with a CPU hash are hashed again on this thread and the CPU hash
// decides; Pearl results keep the proof rule.
#pragma once

#include <cstddef>
#include <string>

#include "common/status.h"
#include "miner/miner.h"
#include "miner/work_state.h"
#include "plugin_abi/plugin_abi.h"

namespace drovik::miner {

inline constexpr std::size_t kGpuLabelMaxBytes = 256;
inline constexpr std::size_t kGpuErrorMaxLines = 16;
inline constexpr std::size_t kGpuMaxCandidates = 4096;
inline constexpr std::size_t kGpuMaxResults = 256;
inline constexpr std::size_t kGpuMaxStartList = std::size_t{1} << 22;
inline constexpr int kGpuMaxFailedBatches = 8;

// The thread body for `MinerConfig::gpu_worker_body`. Success after Close,
// when the back end declines or fails to come up, or when the cell closes
// while idle; error "Channel is closed" when it closes while mining. A failed
// batch is followed by the batch back-off, during which commands are taken
// (Close ends it). After 8 failed batches in a row the thread gives up on its
// back-end worker and tells the bundle's fleet. When that ends the turn, it
// waits for Close; otherwise it waits the rebuild back-off (taking commands)
// and asks the entry for a new worker, again and again until one comes up.
// Its line comes after `give_up_settle` (at most the pause): when the turn
// ends meanwhile, because the others gave up too, it says so instead.
// The rebuild back-off grows with the device's give-ups in the bundle's
// GpuGiveUps, which may outlive the miner; the device counts as mining again
// from its first good batch, and its give-ups start over once it has mined for
// `steady_mining` (on the bundle's `steady_now`) without a failed batch.
Status gpu_worker_thread(GpuWorkerBundle bundle);

// The back end's view of a work state; borrows from `state`.
plugin_abi::WorkView work_view(const WorkState& state);

// A label from a back end as it may appear in lines and as a registry key:
// escaped, cut to 256 bytes, "?" when blank.
std::string safe_gpu_label(std::string_view label);

}  // namespace drovik::miner
