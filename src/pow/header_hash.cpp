#include "pow/header_hash.h"

#include <sodium.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "crypto/blake3.h"

namespace drovik::pow {
namespace {

constexpr char kKeyText[] = "BlockHash";
constexpr std::size_t kKeyTextLen = sizeof(kKeyText) - 1;
constexpr std::size_t kMaxBlueWorkDigits = 64;

// A refused character as the nodes' decoder shows it: 'g', '\n', '\\', 'Ã'.
std::string quoted_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  char utf8[2];
  std::size_t len = 1;
  if (c < 0x80) {
    utf8[0] = static_cast<char>(c);
  } else {  // a byte read as a Latin-1 character, written as UTF-8
    utf8[0] = static_cast<char>(0xC0 | (c >> 6));
    utf8[1] = static_cast<char>(0x80 | (c & 0x3F));
    len = 2;
  }
  // With its length: a NUL byte is a character here, not the end.
  return fmt::format("'{}'", escape_control(std::string_view(utf8, len)));
}

// Decodes pairs of digits in text order; `text` has an even length.
Status decode_pairs(std::string_view text, std::uint8_t* out) {
  if (const auto fault = decode_hex_into(text, out)) {
    return make_error("Invalid character {} at position {}",
                      quoted_char(static_cast<unsigned char>(text[fault->position])),
                      fault->position);
  }
  return {};
}

class HeaderWriter {
 public:
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void bytes(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }

  Status hash32(std::string_view text) {
    const auto fail = [](std::string_view reason) {
      return make_error("invalid 32-byte hex field: {}", reason);
    };
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    if (text.size() != 64) return fail("Invalid string length");
    std::uint8_t raw[32];
    if (auto st = decode_pairs(text, raw); !st) return fail(st.error().message);
    bytes(raw, sizeof raw);
    return {};
  }

  // The nodes hash blue work as a big-endian number without leading zero
  // bytes, so "00ff" and "ff" hash alike.
  Status blue_work(std::string_view text) {
    if (text.size() > kMaxBlueWorkDigits) {
      return make_error("invalid hex field: blue_work has {} digits, more than {}", text.size(),
                        kMaxBlueWorkDigits);
    }
    std::string padded;
    if (text.size() % 2 != 0) padded.push_back('0');
    padded.append(text);
    std::uint8_t raw[kMaxBlueWorkDigits / 2];
    if (auto st = decode_pairs(padded, raw); !st) {
      return make_error("invalid hex field: {}", st.error().message);
    }
    std::size_t n = padded.size() / 2;
    std::size_t first = 0;
    while (first < n && raw[first] == 0) ++first;
    u64(n - first);
    bytes(raw + first, n - first);
    return {};
  }

  const std::vector<std::uint8_t>& data() const { return out_; }

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> out_;
};

Hash32 finish(const std::vector<std::uint8_t>& data, HeaderHashKind kind) {
  Hash32 out{};
  if (kind == HeaderHashKind::Blake3) {
    std::uint8_t key[crypto::kBlake3KeyLen] = {};
    std::copy_n(kKeyText, kKeyTextLen, key);
    crypto::blake3_keyed_hash(key, data.data(), data.size(), out.data());
  } else {
    static const bool sodium_ready = sodium_init() >= 0;  // picks the fastest BLAKE2b once
    (void)sodium_ready;
    crypto_generichash(out.data(), out.size(), data.data(), data.size(),
                       reinterpret_cast<const unsigned char*>(kKeyText), kKeyTextLen);
  }
  return out;
}

}  // namespace

HeaderHashKind header_hash_kind(Algorithm algorithm) {
  return algorithm == Algorithm::Cryptix ? HeaderHashKind::Blake2b : HeaderHashKind::Blake3;
}

Expected<Hash32> header_hash(const RpcBlockHeader& header, HeaderHashKind kind,
                             std::uint64_t timestamp, std::uint64_t nonce) {
  if (header.version() > 0xFFFF) {
    return make_error("invalid header version {}: does not fit in 16 bits", header.version());
  }
  HeaderWriter w;
  w.u16(static_cast<std::uint16_t>(header.version()));
  w.u64(static_cast<std::uint64_t>(header.parents_size()));
  for (const auto& level : header.parents()) {
    w.u64(static_cast<std::uint64_t>(level.parent_hashes_size()));
    for (const auto& hash : level.parent_hashes()) DROVIK_TRY_STATUS(w.hash32(hash));
  }
  DROVIK_TRY_STATUS(w.hash32(header.hash_merkle_root()));
  DROVIK_TRY_STATUS(w.hash32(header.accepted_id_merkle_root()));
  DROVIK_TRY_STATUS(w.hash32(header.utxo_commitment()));
  w.u64(timestamp);
  w.u32(header.bits());
  w.u64(nonce);
  w.u64(header.daa_score());
  w.u64(header.blue_score());  // before blue work, as the nodes hash it
  DROVIK_TRY_STATUS(w.blue_work(header.blue_work()));
  DROVIK_TRY_STATUS(w.hash32(header.pruning_point()));
  return finish(w.data(), kind);
}

Expected<Hash32> pre_pow_hash(const RpcBlockHeader& header, Algorithm algorithm) {
  return header_hash(header, header_hash_kind(algorithm), 0, 0);
}

Expected<Hash32> block_hash(const RpcBlockHeader& header, Algorithm algorithm) {
  return header_hash(header, header_hash_kind(algorithm),
                     static_cast<std::uint64_t>(header.timestamp()), header.nonce());
}

}  // namespace drovik::pow
