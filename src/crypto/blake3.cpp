#include "crypto/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/check.h"
#include "crypto/blake3_impl.h"
#include "crypto/variant_choice.h"

namespace drovik::crypto {
namespace blake3_detail {
namespace {

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

inline void compress_rounds(uint32_t v[16], const uint32_t cv[8], const uint8_t block[64],
                            uint8_t block_len, uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

}  // namespace

void compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                       uint8_t flags) {
  uint32_t v[16];
  compress_rounds(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                  uint64_t counter, uint8_t flags, uint8_t out[64]) {
  uint32_t v[16];
  compress_rounds(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

namespace {

size_t hash_many_portable(const ManyJob& job, uint64_t counter, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = job.in + i * job.stride;
    uint32_t cv[8];
    std::memcpy(cv, job.key, sizeof cv);
    for (size_t b = 0; b < job.blocks; ++b) {
      const uint8_t flags =
          job.flags | (b == 0 ? job.flags_start : 0) | (b + 1 == job.blocks ? job.flags_end : 0);
      compress_in_place(cv, in + b * kBlake3BlockLen, kBlake3BlockLen,
                        job.increment_counter ? counter + i : counter, flags);
    }
    std::memcpy(out + i * kBlake3OutLen, cv, sizeof cv);
  }
  return count;
}

constexpr Variant<Blake3Path> kVariants[] = {{Blake3Path::kPortable, 0},
                                             {Blake3Path::kSse41, kCpuSse41},
                                             {Blake3Path::kAvx2, kCpuAvx2},
                                             {Blake3Path::kAvx512, kCpuAvx512}};

}  // namespace

bool blake3_path_supported(Blake3Path path) {
  // Each path hands its tail to the narrower ones, so it needs them too.
  return static_cast<int>(path) <= static_cast<int>(blake3_best_path());
}

Blake3Path blake3_best_path() {
  static const Blake3Path best = fastest_variant(kVariants);
  return best;
}

void hash_many(Blake3Path path, const ManyJob& job, uint64_t counter, size_t count, uint8_t* out) {
  DROVIK_CHECK(blake3_path_supported(path));
  using Group = size_t (*)(const ManyJob&, uint64_t, size_t, uint8_t*);
  const Group widest_first[] = {hash_many_avx512, hash_many_avx2, hash_many_sse41,
                                hash_many_portable};
  ManyJob rest = job;
  for (int g = static_cast<int>(Blake3Path::kAvx512) - static_cast<int>(path); count > 0; ++g) {
    const size_t done = widest_first[g](rest, counter, count, out);
    rest.in += done * rest.stride;
    if (rest.increment_counter) counter += done;
    count -= done;
    out += done * kBlake3OutLen;
  }
}

}  // namespace blake3_detail

using namespace blake3_detail;

// What a node needs to produce either its chaining value or, at the root,
// the hash output.
struct Blake3Hasher::Output {
  uint32_t input_cv[8];
  uint8_t block[64];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  void chaining_value(uint32_t out[8]) const {
    std::memcpy(out, input_cv, sizeof(input_cv));
    compress_in_place(out, block, block_len, counter, flags);
  }

  void root_bytes(uint8_t* out, size_t out_len) const {
    uint8_t full[64];
    for (uint64_t block_counter = 0; out_len > 0; ++block_counter) {
      compress_xof(input_cv, block, block_len, block_counter, flags | kRoot, full);
      const size_t take = std::min<size_t>(out_len, 64);
      std::memcpy(out, full, take);
      out += take;
      out_len -= take;
    }
  }

  static Output parent(const uint32_t key[8], const uint32_t left[8], const uint32_t right[8],
                       uint8_t flags) {
    Output o;
    std::memcpy(o.input_cv, key, 32);
    for (int i = 0; i < 8; ++i) {
      store32(o.block + 4 * i, left[i]);
      store32(o.block + 32 + 4 * i, right[i]);
    }
    o.block_len = 64;
    o.counter = 0;
    o.flags = flags | kParent;
    return o;
  }
};

Blake3Hasher::Blake3Hasher() {
  std::memcpy(key_, kIv, sizeof(key_));
  std::memcpy(cv_, kIv, sizeof(cv_));
}

Blake3Hasher Blake3Hasher::keyed(const uint8_t key[kBlake3KeyLen]) {
  Blake3Hasher h;
  for (int i = 0; i < 8; ++i) h.key_[i] = load32(key + 4 * i);
  std::memcpy(h.cv_, h.key_, sizeof(h.cv_));
  h.flags_ = kKeyedHash;
  return h;
}

Blake3Hasher::Output Blake3Hasher::chunk_output() const {
  Output o;
  std::memcpy(o.input_cv, cv_, sizeof(cv_));
  std::memcpy(o.block, buf_, buf_len_);
  std::memset(o.block + buf_len_, 0, sizeof(o.block) - buf_len_);
  o.block_len = buf_len_;
  o.counter = chunk_counter_;
  o.flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd;
  return o;
}

void Blake3Hasher::compress_buffered_block() {
  compress_in_place(cv_, buf_, kBlake3BlockLen, chunk_counter_,
                    flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
  ++blocks_compressed_;
  buf_len_ = 0;
}

// Merges finished subtrees lazily: a parent is only formed once it is certain
// not to be the root, i.e. when more input has arrived.
void Blake3Hasher::push_cv(const uint32_t cv[8], uint64_t total) {
  uint32_t merged[8];
  std::memcpy(merged, cv, sizeof(merged));
  while ((total & 1) == 0) {
    DROVIK_CHECK(cv_stack_len_ > 0);
    --cv_stack_len_;
    Output::parent(key_, cv_stack_[cv_stack_len_], merged, flags_).chaining_value(merged);
    total >>= 1;
  }
  DROVIK_CHECK(cv_stack_len_ < 54);
  std::memcpy(cv_stack_[cv_stack_len_++], merged, sizeof(merged));
}

void Blake3Hasher::finish_chunk() {
  uint32_t chunk_cv[8];
  chunk_output().chaining_value(chunk_cv);
  push_cv(chunk_cv, chunk_counter_ + 1);
  std::memcpy(cv_, key_, sizeof(cv_));
  ++chunk_counter_;
  blocks_compressed_ = 0;
  buf_len_ = 0;
}

void Blake3Hasher::update(const void* in, size_t len) {
  HasherAccess::update(*this, blake3_best_path(), in, len);
}

namespace blake3_detail {

// The largest subtree hashed in one go: its chaining values live on the stack.
constexpr size_t kMaxSubtreeChunks = 128;

void HasherAccess::update(Blake3Hasher& h, Blake3Path path, const void* in, size_t len) {
  auto p = static_cast<const uint8_t*>(in);
  while (len > 0) {
    size_t chunk_len = h.blocks_compressed_ * kBlake3BlockLen + h.buf_len_;
    if (chunk_len == kBlake3ChunkLen) {
      h.finish_chunk();
      chunk_len = 0;
    }
    // Whole chunks followed by more input are not the root: hash them as
    // complete subtrees, many chunks and then many parents side by side.
    // A subtree of 2^k chunks must start at a multiple of 2^k.
    if (chunk_len == 0 && len > kBlake3ChunkLen) {
      size_t n = std::bit_floor(std::min((len - 1) / kBlake3ChunkLen, kMaxSubtreeChunks));
      while ((h.chunk_counter_ & (n - 1)) != 0) n >>= 1;
      alignas(64) uint8_t cvs[kMaxSubtreeChunks * kBlake3OutLen];
      hash_many(path,
                ManyJob{p, kBlake3ChunkLen, kBlake3ChunkLen / kBlake3BlockLen, h.key_, true,
                        h.flags_, kChunkStart, kChunkEnd},
                h.chunk_counter_, n, cvs);
      for (size_t level = n; level > 1; level /= 2) {
        hash_many(path,
                  ManyJob{cvs, kBlake3BlockLen, 1, h.key_, false,
                          static_cast<uint8_t>(h.flags_ | kParent), 0, 0},
                  0, level / 2, cvs);
      }
      uint32_t cv[8];
      std::memcpy(cv, cvs, sizeof cv);
      h.chunk_counter_ += n;
      h.push_cv(cv, h.chunk_counter_ / n);
      p += n * kBlake3ChunkLen;
      len -= n * kBlake3ChunkLen;
      continue;
    }
    // The last block of a chunk stays buffered until more input shows it is
    // not the last block of the message.
    if (h.buf_len_ == kBlake3BlockLen) h.compress_buffered_block();
    const size_t take = std::min(len, kBlake3BlockLen - h.buf_len_);
    std::memcpy(h.buf_ + h.buf_len_, p, take);
    h.buf_len_ = static_cast<uint8_t>(h.buf_len_ + take);
    p += take;
    len -= take;
  }
}

}  // namespace blake3_detail

void Blake3Hasher::finalize(uint8_t* out, size_t out_len) const {
  Output o = chunk_output();
  for (size_t i = cv_stack_len_; i > 0; --i) {
    uint32_t right[8];
    o.chaining_value(right);
    o = Output::parent(key_, cv_stack_[i - 1], right, flags_);
  }
  o.root_bytes(out, out_len);
}

namespace {

inline void hash_one_block(const uint32_t key[8], uint8_t flags, const void* in, size_t len,
                           uint8_t out[kBlake3OutLen]) {
  DROVIK_CHECK(len <= kBlake3BlockLen);
  uint8_t block[kBlake3BlockLen] = {};
  if (len > 0) std::memcpy(block, in, len);
  uint32_t cv[8];
  std::memcpy(cv, key, sizeof(cv));
  compress_in_place(cv, block, static_cast<uint8_t>(len), 0,
                    flags | kChunkStart | kChunkEnd | kRoot);
  for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
}

}  // namespace

void blake3_hash_small(const void* in, size_t len, uint8_t out[kBlake3OutLen]) {
  hash_one_block(kIv, 0, in, len, out);
}

void blake3_hash(const void* in, size_t len, uint8_t out[kBlake3OutLen]) {
  if (len <= kBlake3BlockLen) return hash_one_block(kIv, 0, in, len, out);
  Blake3Hasher h;
  h.update(in, len);
  h.finalize(out, kBlake3OutLen);
}

void blake3_keyed_hash(const uint8_t key[kBlake3KeyLen], const void* in, size_t len,
                       uint8_t out[kBlake3OutLen]) {
  if (len <= kBlake3BlockLen) {
    uint32_t key_words[8];
    for (int i = 0; i < 8; ++i) key_words[i] = load32(key + 4 * i);
    return hash_one_block(key_words, kKeyedHash, in, len, out);
  }
  Blake3Hasher h = Blake3Hasher::keyed(key);
  h.update(in, len);
  h.finalize(out, kBlake3OutLen);
}

}  // namespace drovik::crypto
