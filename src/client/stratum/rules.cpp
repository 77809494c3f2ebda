#include "client/stratum/rules.h"

#include <fmt/format.h>

#include <bit>
#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <cstring>

#include "client/stratum/log_target.h"
#include "common/peer_text.h"
#include "common/text.h"
#include "crypto/sha256d.h"
#include "log/log.h"

namespace drovik::stratum {
namespace {

using Limbs = std::array<std::uint64_t, 4>;

std::string_view trim_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Quotient of a number given most significant limb first by `divisor`;
// the result keeps the four least significant quotient limbs.
pow::U256 divide(std::span<const std::uint64_t> msb_first, std::uint64_t divisor) {
  std::vector<std::uint64_t> quotient(msb_first.size());
  unsigned __int128 remainder = 0;
  for (std::size_t i = 0; i < msb_first.size(); ++i) {
    const unsigned __int128 value = (remainder << 64) | msb_first[i];
    quotient[i] = static_cast<std::uint64_t>(value / divisor);
    remainder = value % divisor;
  }
  pow::U256 out;
  for (std::size_t limb = 0; limb < 4 && limb < quotient.size(); ++limb) {
    out.limbs[limb] = quotient[quotient.size() - 1 - limb];
  }
  return out;
}

std::uint64_t saturate_u64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 18446744073709551616.0) return ~0ULL;
  if (value <= 0) return 0;
  return static_cast<std::uint64_t>(value);
}

Expected<pow::U256> cryptix_target(float difficulty) {
  const double scaled = static_cast<double>(difficulty) * 10000000000.0;
  if (scaled < 1) return Error{"Scaled Cryptix difficulty is too small"};
  const std::uint64_t y = saturate_u64(scaled);
  if (y == 0) return Error{"Scaled Cryptix difficulty rounded to zero"};
  if (y < 3) return Error{"Cryptix target overflow"};
  // (2^224 - 1) * 10^10
  static constexpr std::uint64_t kN[] = {0x2, 0x540be3ffffffffffULL, ~0ULL, ~0ULL,
                                         0xfffffffdabf41c00ULL};
  return divide(kN, y);
}

std::uint64_t whole_divisor(float difficulty) {
  return saturate_u64(std::max(std::floor(static_cast<double>(difficulty)), 1.0));
}

Expected<pow::U256> reciprocal_target(float difficulty, std::uint64_t base) {
  const float r = 1.0f / difficulty;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(r);
  const std::uint32_t exponent = (bits >> 23) & 0xff;
  const std::uint32_t fraction = bits & 0x7fffff;
  const std::uint64_t m = exponent != 0 ? fraction + (1u << 23) : 2ull * fraction;
  if (exponent >= 198) return Error{"Difficulty exponent too large"};
  const std::uint64_t v = base * m;
  const std::uint32_t shift = exponent + 58;
  const std::uint32_t limb = shift / 64;
  const std::uint32_t within = shift % 64;
  pow::U256 target;
  if (limb == 3 && v != 0 && static_cast<std::uint32_t>(std::countl_zero(v)) < within) {
    return Error{"Target is too big"};
  }
  target.limbs[limb] = v << within;
  if (within != 0 && limb < 3) target.limbs[limb + 1] = v >> (64 - within);
  return target;
}

std::uint64_t capstash_base(std::string_view host_port) {
  const auto colon = host_port.find(':');
  if (colon != std::string_view::npos) {
    const auto port = host_port.substr(colon + 1);
    if (port == "4333" || port == "5333" || port == "6333" || port == "6433") return 0xffff;
  }
  return 0x1fffe;
}

// Base-16 digits with one optional "+"; `empty_ok` makes "" read as 0.
Expected<std::uint64_t> parse_hex_number(std::string_view text, std::uint64_t max, bool empty_ok) {
  if (text.empty()) {
    if (empty_ok) return std::uint64_t{0};
    return Error{"cannot parse integer from empty string"};
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return Error{"invalid digit found in string"};
  }
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return Error{"invalid digit found in string"};
    }
    if (value > (max - static_cast<std::uint64_t>(digit)) / 16) too_large = true;
    if (!too_large) value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  if (too_large) return Error{"number too large to fit in target type"};
  return value;
}

void put_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

ServerText split_server_text(std::string_view server) {
  const auto slash = server.find('/');
  if (slash == std::string_view::npos) return {std::string(server), std::string(kDefaultWorker)};
  return {std::string(server.substr(0, slash)), std::string(server.substr(slash + 1))};
}

std::string pool_label(std::string_view host_port) {
  std::string_view text = trim(host_port);
  if (text.empty()) return "pool";
  if (text.front() == '[') {
    text.remove_prefix(1);
    text = text.substr(0, text.find(']'));
  } else if (const auto colon = text.find(':');
             colon != std::string_view::npos && all_digits(text.substr(colon + 1))) {
    text = text.substr(0, colon);
  }
  text = trim_trailing_dots(trim(text));
  if (text.empty()) return "pool";
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(text), ec);
  if (!ec) return std::string(text);
  const auto dot = text.find('.');
  if (dot == 0 || dot == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, dot));
}

std::string build_address_name(pow::Algorithm algorithm, std::string_view address,
                               std::string_view worker) {
  using pow::Algorithm;
  if (algorithm == Algorithm::Capstash) {
    if (address.starts_with("cap:")) {
      address.remove_prefix(4);
    } else if (address.starts_with("caps:")) {
      address.remove_prefix(5);
    }
  } else if (algorithm == Algorithm::Pearl && address.starts_with("prl:")) {
    address.remove_prefix(4);
  }
  if ((algorithm == Algorithm::Capstash || algorithm == Algorithm::Pearl) &&
      (worker == kDefaultWorker || trim(worker).empty())) {
    return std::string(address);
  }
  return fmt::format("{}.{}", address, worker);
}

std::optional<double> shown_share_difficulty(pow::Algorithm algorithm, const pow::MiningBlock& job,
                                             double fallback) {
  double value = fallback;
  if (algorithm != pow::Algorithm::Pearl) {
    if (const auto* pool_job = std::get_if<pow::PoolJob>(&job);
        pool_job != nullptr && pool_job->difficulty != 0) {
      value = pool_job->difficulty;
    }
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::string format_share_difficulty(pow::Algorithm algorithm, const pow::MiningBlock& job,
                                    double fallback) {
  const auto value = shown_share_difficulty(algorithm, job, fallback);
  return value ? fmt::format("{:.4f}", *value) : "?";
}

Expected<pow::U256> pool_target_for(pow::Algorithm algorithm, float difficulty,
                                    std::string_view host_port) {
  switch (algorithm) {
    case pow::Algorithm::Cryptix:
      return cryptix_target(difficulty);
    case pow::Algorithm::Xelishash: {
      if (std::isnan(difficulty)) return Error{"Invalid XelisHash difficulty"};
      static constexpr std::uint64_t kAllOnes[] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
      return divide(kAllOnes, whole_divisor(difficulty));
    }
    case pow::Algorithm::Pearl: {
      if (std::isnan(difficulty)) return Error{"Invalid Pearl difficulty"};
      static constexpr std::uint64_t kBase[] = {0xffffffffULL, ~0ULL, ~0ULL, ~0ULL};
      return divide(kBase, whole_divisor(difficulty));
    }
    case pow::Algorithm::Capstash:
      return reciprocal_target(difficulty, capstash_base(host_port));
    default:
      return reciprocal_target(difficulty, 0xffff);
  }
}

std::string u256_debug(const pow::U256& value) {
  return fmt::format("Uint256([{}, {}, {}, {}])", value.limbs[0], value.limbs[1], value.limbs[2],
                     value.limbs[3]);
}

pow::U256 pearl_challenge_target(std::uint32_t difficulty) {
  pow::U256 target;
  if (difficulty >= 256) return target;
  const std::uint32_t word = difficulty / 64;
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (i < word) {
      target.limbs[i] = 0;
    } else if (i == word) {
      target.limbs[i] = ~0ULL >> (difficulty % 64);
    } else {
      target.limbs[i] = ~0ULL;
    }
  }
  return target;
}

std::string_view strip_0x(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  return text;
}

Expected<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.size() / 2);
  const auto fault = decode_hex_into(text, bytes.data());
  if (!fault) return bytes;
  if (fault->kind == HexFault::Kind::OddLength) return Error{"Odd number of digits"};
  return make_error("Invalid character {} at position {}",
                    debug_quote(escape_control(text.substr(fault->position, 1))), fault->position);
}

Expected<std::uint64_t> parse_hex_u64(std::string_view text) {
  return parse_hex_number(text, ~0ULL, true);
}

Expected<NonceSpace> nonce_space_for(pow::Algorithm algorithm, std::string_view text,
                                     std::uint32_t size, std::string_view worker) {
  const std::uint64_t n = size != 0 ? size : text.size() / 2;
  NonceSpace space;
  switch (algorithm) {
    case pow::Algorithm::Xelishash: {
      auto bytes = decode_hex(text);
      if (!bytes) return std::move(bytes).error();
      if (bytes->size() != 32) {
        return make_error("XelisHash extranonce must be 32 bytes, got {}", bytes->size());
      }
      std::array<std::uint8_t, 32> extranonce{};
      std::memcpy(extranonce.data(), bytes->data(), 32);
      space.xelis_extranonce = extranonce;
      return space;
    }
    case pow::Algorithm::Capstash: {
      auto bytes = decode_hex(text);
      if (!bytes) {
        return make_error("Invalid CapStash extranonce1 '{}': {}", peer_text(text, kPeerTextBytes),
                          bytes.error().message);
      }
      if (n > kMaxExtranonce2Bytes) {
        return make_error("CapStash extranonce2 size {} is more than {} bytes", n,
                          kMaxExtranonce2Bytes);
      }
      space.extranonce2_size = static_cast<std::uint32_t>(n);
      space.nonce_mask = 0xffffffffULL;
      return space;
    }
    case pow::Algorithm::Hoohash: {
      auto v = parse_hex_u64(text);
      if (!v) return std::move(v).error();
      if (n > 8) {
        log::warn(kLogTarget, "Extranonce size {} exceeds 64-bit nonce width for worker {}", n,
                  worker);
        return Error{"Extranonce size exceeds nonce width"};
      }
      if (n == 8) {
        space.nonce_fixed = *v;
        space.nonce_mask = 0;
        return space;
      }
      if ((*v >> (8 * n)) != 0) {
        log::warn(kLogTarget, "Extranonce {} exceeds nonce_size {} for worker {}",
                  peer_text(text, kPeerTextBytes), n, worker);
        return Error{"Extranonce exceeds nonce size"};
      }
      if (n > 0) {
        const unsigned s = 64 - 8 * static_cast<unsigned>(n);
        space.nonce_fixed = *v << s;
        space.nonce_mask = (1ULL << s) - 1;
      }
      return space;
    }
    case pow::Algorithm::Cryptix: {
      auto v = parse_hex_u64(text);
      if (!v) return std::move(v).error();
      const std::size_t chars = text.size();
      const std::size_t m = (chars + 1) / 2;
      if (chars > 16) {
        log::warn(kLogTarget, "Extranonce size {} exceeds 64-bit nonce width for worker {}", m,
                  worker);
        return Error{"Extranonce size exceeds nonce width"};
      }
      const unsigned o = 8 - static_cast<unsigned>(m);
      if (o == 8) {
        space.nonce_fixed = 0;
        space.nonce_mask = ~0ULL;
      } else if (o == 0) {
        space.nonce_fixed = *v;
        space.nonce_mask = 0;
      } else {
        space.nonce_fixed = *v << (8 * o);
        space.nonce_mask = (1ULL << (8 * o)) - 1;
      }
      return space;
    }
    default:
      return space;
  }
}

Expected<std::array<std::uint8_t, 32>> parse_capstash_hash(std::string_view label,
                                                           std::string_view text) {
  auto bytes = decode_hex(strip_0x(text));
  if (!bytes) {
    return make_error("Invalid {} hex '{}': {}", label, peer_text(text, 256),
                      bytes.error().message);
  }
  if (bytes->size() != 32) {
    return make_error("Invalid {} length: got {} bytes, expected {}", label, bytes->size(), 32);
  }
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), bytes->data(), 32);
  return out;
}

Expected<std::uint32_t> parse_capstash_u32(std::string_view label, std::string_view text) {
  auto value = parse_hex_number(strip_0x(text), 0xffffffffULL, false);
  if (!value) {
    return make_error("Invalid {} '{}': {}", label, peer_text(text, 256), value.error().message);
  }
  return static_cast<std::uint32_t>(*value);
}

std::string extranonce2_text(std::uint64_t r, std::uint32_t size) {
  std::string out;
  out.reserve(2 * static_cast<std::size_t>(size));
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint32_t from_end = size - 1 - i;  // byte index from the least significant
    const std::uint8_t byte = from_end < 8 ? static_cast<std::uint8_t>(r >> (8 * from_end)) : 0;
    out += fmt::format("{:02x}", byte);
  }
  return out;
}

Expected<std::array<std::uint8_t, 76>> capstash_header_prefix(const CapStashNotify& notify,
                                                              std::string_view extranonce1,
                                                              std::string_view extranonce2) {
  const std::string coinbase_text =
      notify.coinbase1 + std::string(extranonce1) + std::string(extranonce2) + notify.coinbase2;
  auto coinbase = decode_hex(strip_0x(coinbase_text));
  if (!coinbase) {
    return make_error("Invalid CapStash coinbase hex for job {}: {}", peer_text(notify.job_id, 256),
                      coinbase.error().message);
  }
  auto root = crypto::sha256d(*coinbase);
  for (std::size_t i = 0; i < notify.merkle_branch.size(); ++i) {
    auto branch =
        parse_capstash_hash(fmt::format("CapStash merkle branch {}", i), notify.merkle_branch[i]);
    if (!branch) return std::move(branch).error();
    std::array<std::uint8_t, 64> pair{};
    std::memcpy(pair.data(), root.data(), 32);
    std::memcpy(pair.data() + 32, branch->data(), 32);
    root = crypto::sha256d(pair);
  }
  auto prev = parse_capstash_hash("CapStash previous block hash", notify.prev_hash);
  if (!prev) return std::move(prev).error();
  auto version = parse_capstash_u32("CapStash block version", notify.version);
  if (!version) return std::move(version).error();
  auto ntime = parse_capstash_u32("CapStash ntime", notify.ntime);
  if (!ntime) return std::move(ntime).error();
  auto nbits = parse_capstash_u32("CapStash nbits", notify.nbits);
  if (!nbits) return std::move(nbits).error();

  std::array<std::uint8_t, 76> header{};
  put_le32(header.data(), *version);
  for (std::size_t group = 0; group < 8; ++group) {
    for (std::size_t j = 0; j < 4; ++j) header[4 + 4 * group + j] = (*prev)[4 * group + 3 - j];
  }
  std::memcpy(header.data() + 36, root.data(), 32);
  put_le32(header.data() + 68, *ntime);
  put_le32(header.data() + 72, *nbits);
  return header;
}

std::string_view base_job_id(std::string_view job_id) {
  const auto underscore = job_id.find('_');
  if (underscore != std::string_view::npos && all_digits(job_id.substr(underscore + 1))) {
    return job_id.substr(0, underscore);
  }
  return job_id;
}

}  // namespace drovik::stratum
