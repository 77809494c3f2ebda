// XelisHash v3: the memory-hard proof-of-work function of the Xelis chain.
//
// One evaluation fills a 531 KiB scratchpad from ChaCha8, walks it twice in a
// data-dependent way and hashes all of it with BLAKE3. Every evaluation
// overwrites the whole scratchpad before reading it, so one scratchpad serves
// any number of hashes in turn; the hot loop of a worker allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace drovik::pow {

// Input layout: work hash (32) ‖ timestamp BE64 ‖ nonce BE64 ‖ extra nonce (32)
// ‖ miner public key (32).
inline constexpr size_t kXelisInputSize = 112;
inline constexpr size_t kXelisNonceOffset = 40;
inline constexpr size_t kXelisHashSize = 32;
inline constexpr size_t kXelisScratchpadWords = 67'968;
inline constexpr size_t kXelisScratchpadBytes = kXelisScratchpadWords * 8;

using XelisInput = std::array<uint8_t, kXelisInputSize>;
// The result; callers read it as a big-endian 256-bit number.
using XelisHash = std::array<uint8_t, kXelisHashSize>;

// Working memory of one evaluation at a time: owned by one thread while it
// hashes, never shared by two evaluations at once. Allocation failure ends the
// process like any other.
class XelisScratchpad {
 public:
  XelisScratchpad();
  uint64_t* words() { return words_.get(); }

 private:
  struct Free {
    void operator()(uint64_t* p) const;
  };
  std::unique_ptr<uint64_t, Free> words_;
};

// A scratchpad borrowed from the process's spare ones for as long as this
// lives, made when none is spare, given back when it goes. Threads made anew
// for every connection (a GPU worker that re-checks results) so reuse the
// same memory, instead of each leaving behind a freed 531 KiB block that the
// C library keeps and later small allocations split. At most
// `kMaxSpareScratchpads` wait spare; the rest are freed. Thread-safe.
class XelisScratchpadLease {
 public:
  static constexpr std::size_t kMaxSpareScratchpads = 64;

  XelisScratchpadLease();
  ~XelisScratchpadLease();
  XelisScratchpadLease(const XelisScratchpadLease&) = delete;
  XelisScratchpadLease& operator=(const XelisScratchpadLease&) = delete;

  XelisScratchpad& pad() { return *pad_; }

 private:
  std::unique_ptr<XelisScratchpad> pad_;
};

// Scratchpads waiting spare now.
std::size_t spare_xelis_scratchpads();

// Hashes one 112-byte input using `pad` as working memory.
XelisHash xelishash_v3(const XelisInput& input, XelisScratchpad& pad);

// The same on a scratchpad the calling thread borrows at its first call and
// gives back when it ends.
XelisHash xelishash_v3(const XelisInput& input);

// Writes `nonce` into bytes 40-47, most significant byte first.
void xelis_write_nonce(XelisInput& input, uint64_t nonce);

}  // namespace drovik::pow
