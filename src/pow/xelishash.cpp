#include "pow/xelishash.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "crypto/aes_round.h"
#include "crypto/blake3.h"
#include "crypto/chacha8.h"
#include "pow/xelishash_detail.h"

namespace drovik::pow {

// Scratchpad words are little-endian in memory; they are used in place.
static_assert(std::endian::native == std::endian::little);

namespace xelis_detail {
namespace {

constexpr size_t kFillParts = 4;
constexpr size_t kPartBytes = kXelisScratchpadBytes / kFillParts;  // 135,936
constexpr size_t kPartBlocks = kPartBytes / crypto::kChaChaBlockSize;
static_assert(kPartBytes % crypto::kChaChaBlockSize == 0);
constexpr uint8_t kAesKey[16] = {'x', 'e', 'l', 'i', 's', 'h', 'a', 's',
                                 'h', '-', 'p', 'o', 'w', '-', 'v', '3'};

}  // namespace

void fill_scratchpad(const XelisInput& input, uint64_t* m) {
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(m);
  uint8_t message[64];  // h ‖ input chunk ‖ zero padding
  crypto::blake3_hash(input.data(), input.size(), message);
  uint8_t nonce[12];
  std::memcpy(nonce, message, sizeof nonce);
  for (size_t k = 0; k < kFillParts; ++k) {
    // Chunks 0-2 are 32 bytes; chunk 3 is the last 16, padded with zeros.
    const size_t chunk_len = std::min<size_t>(32, kXelisInputSize - 32 * k);
    std::memcpy(message + 32, input.data() + 32 * k, chunk_len);
    std::memset(message + 32 + chunk_len, 0, 32 - chunk_len);
    uint8_t key[32];
    crypto::blake3_hash_small(message, sizeof message, key);
    std::memcpy(message, key, sizeof key);  // the next key chains from this one
    // The part is zero before the keystream is XORed in, so writing the
    // keystream gives the same bytes and needs no zeroed memory.
    uint8_t* const part = bytes + k * kPartBytes;
    crypto::chacha8_keystream(key, nonce, 0, part, kPartBlocks);
    std::memcpy(nonce, part + kPartBytes - sizeof nonce, sizeof nonce);
  }
}

MixState mix_start(const uint64_t* m) {
  MixState s;
  s.addr_a = m[kXelisScratchpadWords - 1];
  s.addr_b = m[kHalfWords - 1] >> 32;
  return s;
}

void begin_pass(const uint64_t* m, MixState& s) {
  const uint64_t a0 = m[map_index(s.addr_a)];
  const uint64_t b0 = m[kHalfWords + map_index(a0 ^ s.addr_b)];
  uint8_t block[16];
  std::memcpy(block, &b0, 8);
  std::memcpy(block + 8, &a0, 8);
  crypto::aes_round(block, kAesKey);
  uint64_t lo, hi;
  std::memcpy(&lo, block, 8);
  std::memcpy(&hi, block + 8, 8);
  s.R = ~(lo ^ hi);
}

void end_pass(MixState& s) {
  const uint64_t p = pow_mod(s.addr_a, s.addr_b, s.R);
  s.addr_b = isqrt(s.R) * (s.r + 1) * isqrt(p);
  s.addr_a = p;
}

void mix_pass(uint64_t* m, MixState& s, uint64_t i) {
  begin_pass(m, s);
  MixState local = s;  // in registers for the loop
  for (uint64_t j = 0; j < kHalfWords; ++j) mix_step(m, local, i, j);
  s = local;
  end_pass(s);
}

void mix_scratchpad(uint64_t* m) {
  MixState s = mix_start(m);
  mix_pass(m, s, 0);
  mix_pass(m, s, 1);
}

XelisHash digest_scratchpad(const uint64_t* m) {
  XelisHash out;
  crypto::blake3_hash(m, kXelisScratchpadBytes, out.data());
  return out;
}

}  // namespace xelis_detail

void XelisScratchpad::Free::operator()(uint64_t* p) const {
  std::free(p);
}

XelisScratchpad::XelisScratchpad() {
  // Cache-line aligned so each cipher part and the walk's words never straddle lines.
  void* p = std::aligned_alloc(64, kXelisScratchpadBytes);
  if (p == nullptr) throw std::bad_alloc();
  words_.reset(static_cast<uint64_t*>(p));
}

XelisHash xelishash_v3(const XelisInput& input, XelisScratchpad& pad) {
  xelis_detail::fill_scratchpad(input, pad.words());
  xelis_detail::mix_scratchpad(pad.words());
  return xelis_detail::digest_scratchpad(pad.words());
}

namespace {

struct SpareScratchpads {
  std::mutex mutex;
  std::vector<std::unique_ptr<XelisScratchpad>> pads;
};

// Never destroyed: a thread may give its scratchpad back after the statics
// of the process are gone.
SpareScratchpads& spare_scratchpads() {
  static auto* spare = new SpareScratchpads;
  return *spare;
}

}  // namespace

XelisScratchpadLease::XelisScratchpadLease() {
  auto& spare = spare_scratchpads();
  {
    std::lock_guard lock(spare.mutex);
    if (!spare.pads.empty()) {
      pad_ = std::move(spare.pads.back());
      spare.pads.pop_back();
    }
  }
  if (!pad_) pad_ = std::make_unique<XelisScratchpad>();
}

XelisScratchpadLease::~XelisScratchpadLease() {
  auto& spare = spare_scratchpads();
  std::lock_guard lock(spare.mutex);
  if (spare.pads.size() < kMaxSpareScratchpads) spare.pads.push_back(std::move(pad_));
}

std::size_t spare_xelis_scratchpads() {
  auto& spare = spare_scratchpads();
  std::lock_guard lock(spare.mutex);
  return spare.pads.size();
}

XelisHash xelishash_v3(const XelisInput& input) {
  thread_local XelisScratchpadLease lease;
  return xelishash_v3(input, lease.pad());
}

void xelis_write_nonce(XelisInput& input, uint64_t nonce) {
  for (int i = 0; i < 8; ++i) {
    input[kXelisNonceOffset + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  }
}

}  // namespace drovik::pow
