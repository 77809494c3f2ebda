#include "pow/xelishash.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "crypto/blake3.h"
#include "crypto/chacha8.h"
#include "pow/xelishash_detail.h"
#include "support/hex_bytes.h"

namespace drovik::pow {
namespace {

using test::hex_bytes;
using namespace xelis_detail;

constexpr uint64_t kMax = ~uint64_t{0};

XelisInput input_from_hex(std::string_view hex) {
  const auto bytes = hex_bytes(hex);
  XelisInput in{};
  DROVIK_CHECK(bytes.size() == in.size());
  std::copy(bytes.begin(), bytes.end(), in.begin());
  return in;
}

std::vector<uint8_t> bytes_of(const XelisHash& h) {
  return {h.begin(), h.end()};
}

struct XelisKnownAnswer {
  const char* input;
  const char* hash;
};
const XelisKnownAnswer kKnownAnswers[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000",
     "69ac67285efd5ca22afc05c4ecee5bda169de4e9ef08fa39d4a6798494cd67a3"},
    {"acec6cd4b51f6d2d2cf236e18f85592cb36c27bf2074e5213f822178b959928d0a4fb76bee7a5cde19865a6b"
     "746eec35ff05d67e18d861c794effd66c7b8e8fd9e9156bb70514e46506e21259fe9c601b26cd2646d9b6a7c"
     "7c535932c573e7204a025c2f19dc87f97aacdc898fea44bc",
     "f208b0decb1b68bb162844494f4f41538a650a74c22999155ca30ccee79c4653"},
};

TEST(XelisHash, KnownAnswers) {
  for (const auto& c : kKnownAnswers) {
    EXPECT_EQ(hex_bytes(c.hash), bytes_of(xelishash_v3(input_from_hex(c.input)))) << c.input;
  }
}

// A scratchpad left dirty by other work, and threads hashing at the same time
// on their own scratchpads, change nothing.
TEST(XelisHash, ReusedScratchpadsAndThreadsGiveTheSameHash) {
  XelisScratchpad dirty;
  std::memset(dirty.words(), 0xa7, kXelisScratchpadBytes);
  for (const auto& c : kKnownAnswers) {
    EXPECT_EQ(hex_bytes(c.hash), bytes_of(xelishash_v3(input_from_hex(c.input), dirty)));
  }
  std::vector<std::vector<uint8_t>> got(4 * 2 * std::size(kKnownAnswers));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&got, t] {
      for (size_t n = 0; n < 2 * std::size(kKnownAnswers); ++n) {
        const auto& c = kKnownAnswers[(n + t) % std::size(kKnownAnswers)];
        got[t * 2 * std::size(kKnownAnswers) + n] = bytes_of(xelishash_v3(input_from_hex(c.input)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 4; ++t) {
    for (size_t n = 0; n < 2 * std::size(kKnownAnswers); ++n) {
      const auto& c = kKnownAnswers[(n + t) % std::size(kKnownAnswers)];
      EXPECT_EQ(hex_bytes(c.hash), got[t * 2 * std::size(kKnownAnswers) + n]) << t << " " << n;
    }
  }
}

// A thread made for one connection and gone with it gives its scratchpad
// back: the next such thread hashes in the same memory instead of making
// another 531 KiB that the C library would keep when it is freed.
TEST(XelisHash, ThreadsMadeOneAfterAnotherShareOneScratchpad) {
  const auto in = input_from_hex(kKnownAnswers[1].input);
  const auto hash_on_a_new_thread = [&] {
    std::thread([&] {
      EXPECT_EQ(hex_bytes(kKnownAnswers[1].hash), bytes_of(xelishash_v3(in)));
    }).join();
  };
  hash_on_a_new_thread();
  const std::size_t spare = spare_xelis_scratchpads();
  EXPECT_GE(spare, 1u);
  for (int round = 0; round < 3; ++round) hash_on_a_new_thread();
  EXPECT_EQ(spare, spare_xelis_scratchpads());

  // A scratchpad given back is the next one lent.
  const uint64_t* lent = nullptr;
  {
    XelisScratchpadLease lease;
    lent = lease.pad().words();
  }
  XelisScratchpadLease again;
  EXPECT_EQ(lent, again.pad().words());
}

TEST(XelisHash, NonceIsWrittenBigEndian) {
  struct Case {
    uint64_t nonce;
    const char* bytes_40_to_47;
  } cases[] = {
      {1, "0000000000000001"},
      {0x0102030405060708, "0102030405060708"},
      {kMax, "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    XelisInput in;
    in.fill(0xee);
    xelis_write_nonce(in, c.nonce);
    EXPECT_EQ(hex_bytes(c.bytes_40_to_47), std::vector<uint8_t>(in.begin() + 40, in.begin() + 48));
    EXPECT_EQ(0xee, in[39]);
    EXPECT_EQ(0xee, in[48]);
  }
}

// Each quarter of the scratchpad is ChaCha8 keystream from block 0 under the
// key chained through the input's 32-byte chunks (the last one 16 bytes plus
// 16 zeros, a 64-byte message) and the nonce taken from the previous quarter.
TEST(XelisHash, FillChainsKeysAndNonces) {
  XelisInput in;
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(3 * i + 1);
  XelisScratchpad pad;
  fill_scratchpad(in, pad.words());
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pad.words());

  constexpr size_t kPart = kXelisScratchpadBytes / 4;
  uint8_t h[32];
  crypto::Blake3Hasher first;
  first.update(in.data(), in.size());
  first.finalize(h, 32);
  uint8_t nonce[12];
  std::memcpy(nonce, h, 12);
  std::vector<uint8_t> expected(kPart);
  for (size_t k = 0; k < 4; ++k) {
    uint8_t message[64] = {};
    std::memcpy(message, h, 32);
    std::memcpy(message + 32, in.data() + 32 * k, k < 3 ? 32 : 16);
    crypto::Blake3Hasher next;
    next.update(message, 64);
    next.finalize(h, 32);
    crypto::chacha_keystream(crypto::ChaChaPath::kScalar, 8, h, nonce, 0, expected.data(),
                             kPart / 64);
    EXPECT_EQ(0, std::memcmp(expected.data(), bytes + k * kPart, kPart)) << "part " << k;
    std::memcpy(nonce, expected.data() + kPart - 12, 12);
  }
}

TEST(XelisHash, IsqrtValues) {
  struct Case {
    uint64_t n, root;
  } cases[] = {
      {0, 0},
      {1, 1},
      {2, 1},
      {3, 1},
      {4, 2},
      {99, 9},
      {100, 10},
      {0x7ffffffe9ea1dc28, 0xb504f332},  // 3037000499^2 - 1, beyond exact doubles
      {0x7ffffffe9ea1dc29, 0xb504f333},  // 3037000499^2
      {0xfffffffe00000000, 0xfffffffe},
      // From (2^32 - 1)^2 up the wrapped correction products take over.
      {0xfffffffe00000001, 0x100000000},
      {0xfffffffffffffbff, 0x100000000},
      {0xfffffffffffffc00, 0x100000001},  // rounds to the double 2^64
      {kMax, 0x100000001},
  };
  for (const auto& c : cases) EXPECT_EQ(c.root, isqrt(c.n)) << std::hex << c.n;
}

// The operations with 128-bit arithmetic, computed the plain way.
uint64_t reference_operation(unsigned op, uint64_t a, uint64_t b, uint64_t c, uint64_t R,
                             uint64_t r, uint64_t i, uint64_t j) {
  const auto wide = [](uint64_t hi, uint64_t lo) { return (u128{hi} << 64) | lo; };
  const uint64_t rot = std::rotl(R, static_cast<int>(r % 64));
  switch (op) {
    case 0:
      return static_cast<uint64_t>(wide(a + i, isqrt(b + j)) % (mix55(c ^ R ^ i ^ j) | 1));
    case 10:
      return static_cast<uint64_t>(wide(a, b) % (c | 1));
    case 11:
      return static_cast<uint64_t>(wide(b, c) % wide(rot, a | 2));
    case 12:
      return static_cast<uint64_t>(wide(c, a) / (b | 4));
    case 13: {
      const u128 d = wide(rot, b), s = wide(a, c | 8);
      return d > s ? static_cast<uint64_t>(d / s) : a ^ b;
    }
  }
  return operation(op, a, b, c, R, r, i, j);
}

TEST(XelisHash, WideOperationsAtTheirBoundaries) {
  struct Case {
    unsigned op;
    uint64_t a, b, c, R, r;
    uint64_t v;
  } cases[] = {
      // 11: dividend below the divisor gives c, its low word.
      {11, 5, 6, 0x1234, 7, 0, 0x1234},
      {11, 0x40, 7, 0x3f, 7, 0, 0x3f},    // equal high words, c < a | 2
      {11, 0x40, 7, 0x42, 7, 0, 0},       // dividend equals divisor
      {11, 0x40, 14, 0x84, 7, 0, 0},      // exactly twice the divisor
      {11, 9, 1, 5, 0, 0, 10},            // rotl(R, r) = 0: (2^64 + 5) mod 11
      {11, 5, 5, 0x1234, 3, 65, 0x1234},  // the rotation is by r mod 64
      // 13: D <= S gives a ^ b, also when D = S (where the quotient is 1).
      {13, 3, 10, 2, 3, 0, 3 ^ 10},                // D = 3·2^64 + 10 = S
      {13, 3, 9, 2, 3, 0, 3 ^ 9},                  // D < S
      {13, 3, 11, 2, 3, 0, 1},                     // D = S + 1
      {13, 0, 1, 8, 1, 0, 0x2000000000000000},     // S = 8: quotient (2^64 + 1) / 8
      {13, 0, 0, 0, kMax, 0, 0xe000000000000000},  // low word of a quotient above 2^64
      {13, 1, 0, 0, 6, 0, 5},                      // (6·2^64) / (2^64 + 8)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v, operation(c.op, c.a, c.b, c.c, c.R, c.r, 0, 0))
        << "op " << c.op << " a " << c.a << " b " << c.b << " c " << c.c << " R " << c.R;
    EXPECT_EQ(c.v, reference_operation(c.op, c.a, c.b, c.c, c.R, c.r, 0, 0));
  }
}

// The 64-bit shortcuts of operations 0 and 10 to 13 agree with plain 128-bit
// arithmetic on random words and on words near 0, 2^32 and 2^64.
TEST(XelisHash, WideOperationShortcutsAreExact) {
  std::mt19937_64 rng(5);
  const uint64_t edges[] = {0, 1, 2, 3, 8, 0xffffffff, 0x100000000, 1ull << 63, kMax - 1, kMax};
  auto pick = [&]() -> uint64_t {
    switch (rng() % 4) {
      case 0:
        return edges[rng() % std::size(edges)];
      case 1:
        return rng() >> (rng() % 64);  // small and mid-sized values
      default:
        return rng();
    }
  };
  for (int n = 0; n < 200'000; ++n) {
    const uint64_t a = pick(), b = pick(), c = pick(), R = pick(), r = rng() % 67968;
    const uint64_t i = rng() % 2, j = rng() % 33984;
    for (unsigned op : {0u, 10u, 11u, 12u, 13u}) {
      ASSERT_EQ(reference_operation(op, a, b, c, R, r, i, j), operation(op, a, b, c, R, r, i, j))
          << "op " << op << " a " << a << " b " << b << " c " << c << " R " << R << " r " << r;
    }
  }
}

TEST(XelisHash, PowModIncludingZeroModulus) {
  struct Case {
    uint64_t base, exp, mod, p;
  } cases[] = {
      {3, 4, 5, 1},
      {7, 0, 1, 1},  // exponent 0: 1, not reduced
      {7, 0, 0, 1},
      {7, 5, 1, 0},  // modulus 1
      {7, 5, 0, 0},  // zero modulus: defined as 0
      {kMax, 2, kMax - 1, 1},
      {2, 64, kMax, 1},                  // 2^64 mod (2^64 - 1)
      {kMax - 1, kMax, kMax, kMax - 1},  // (-1)^odd mod (2^64 - 1)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p, pow_mod(c.base, c.exp, c.mod)) << c.base << "^" << c.exp << " mod " << c.mod;
  }
}

// A pass that ends with R = 0 leaves addr_a = p = 0 and addr_b = 0 instead of
// dividing by zero.
TEST(XelisHash, PassEndingWithZeroR) {
  MixState s;
  s.addr_a = 12345;
  s.addr_b = 678;
  s.R = 0;
  s.r = kHalfWords;
  end_pass(s);
  EXPECT_EQ(0u, s.addr_a);
  EXPECT_EQ(0u, s.addr_b);

  s.addr_a = 5;
  s.addr_b = 3;
  s.R = 100;  // p = 125 mod 100 = 25; addr_b = isqrt(100)·(r + 1)·isqrt(25)
  end_pass(s);
  EXPECT_EQ(25u, s.addr_a);
  EXPECT_EQ(10u * (kHalfWords + 1) * 5, s.addr_b);
}

// Pass 0 ends at r = 33,984; pass 1 goes on from there and its last step
// reads c = M[67,967], wraps r to 0 and rotates by 0.
TEST(XelisHash, PositionRunsThroughBothPassesAndWraps) {
  XelisScratchpad pad;
  XelisInput in{};
  fill_scratchpad(in, pad.words());
  uint64_t* m = pad.words();
  MixState s = mix_start(m);
  mix_pass(m, s, 0);
  EXPECT_EQ(kHalfWords, s.r);
  mix_pass(m, s, 1);
  EXPECT_EQ(0u, s.r);

  s.r = kXelisScratchpadWords - 1;
  s.R = 0x0123456789abcdef;
  const uint64_t R = s.R;
  const uint64_t a = m[map_index(R)];
  const uint64_t b = m[kHalfWords + map_index(~(std::rotr(R, 67967 % 64) ^ a))];
  const uint64_t c = m[kXelisScratchpadWords - 1];
  const unsigned op = std::rotl(R, static_cast<int>(c % 64)) & 15;
  mix_step(m, s, 1, kHalfWords - 1);
  EXPECT_EQ(0u, s.r);
  EXPECT_EQ(R ^ operation(op, a, b, c, R, 0, 1, kHalfWords - 1), s.R);  // rotl(t, 0) = t
}

}  // namespace
}  // namespace drovik::pow
