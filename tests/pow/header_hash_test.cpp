#include "pow/header_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "support/node_header.h"

namespace drovik::pow {
namespace {

RpcBlockHeader header_h1() {
  return testing::vector_header_h1();
}

std::string hex(const Expected<Hash32>& h) {
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message);
  return h ? to_hex(h->data(), h->size()) : "";
}

TEST(HeaderHash, KnownValuesOfBothHashKinds) {
  const auto h = header_h1();
  EXPECT_EQ("41b4b4c59a8467763431032b55928c03c2bfdfc650144a4039f6066640db7454",
            hex(pre_pow_hash(h, Algorithm::Memhash)));
  EXPECT_EQ("3df6092f975070384aed026638d1998eec57529fd1a9c188d23e8b309ebe8b0d",
            hex(block_hash(h, Algorithm::Capstash)));
  EXPECT_EQ("21ee78ef42f04540833291c10e437842e3a74ea01ffd1cda9e32fd61c9998571",
            hex(pre_pow_hash(h, Algorithm::Cryptix)));
  // Cryptix nodes identify a block by its keyed BLAKE2b-256 hash.
  EXPECT_EQ("ece3668be210867979cf4ef75635d2dcd340c601a056a8885cbcd5f0a80a25bf",
            hex(block_hash(h, Algorithm::Cryptix)));
}

TEST(HeaderHash, PrePowHashIgnoresTimestampAndNonce) {
  auto h = header_h1();
  const auto before = hex(pre_pow_hash(h, Algorithm::Memhash));
  const auto block_before = hex(block_hash(h, Algorithm::Memhash));
  h.set_timestamp(h.timestamp() + 1);
  h.set_nonce(h.nonce() + 1);
  EXPECT_EQ(before, hex(pre_pow_hash(h, Algorithm::Memhash)));
  EXPECT_NE(block_before, hex(block_hash(h, Algorithm::Memhash)));
}

TEST(HeaderHash, EquivalentTextsHashAlike) {
  const auto reference = hex(pre_pow_hash(header_h1(), Algorithm::Memhash));
  struct Case {
    const char* name;
    void (*edit)(RpcBlockHeader&);
  } cases[] = {
      {"upper-case blue work", [](RpcBlockHeader& h) { h.set_blue_work("1A2B3C"); }},
      // The nodes hash blue work as a number: leading zeros do not count.
      {"blue work with a leading zero byte",
       [](RpcBlockHeader& h) { h.set_blue_work("001a2b3c"); }},
      {"blue work with many leading zeros",
       [](RpcBlockHeader& h) { h.set_blue_work(std::string(58, '0') + "1a2b3c"); }},
  };
  for (const auto& c : cases) {
    auto h = header_h1();
    c.edit(h);
    EXPECT_EQ(reference, hex(pre_pow_hash(h, Algorithm::Memhash))) << c.name;
  }
}

// Hash texts are read as bytes: the case of their hex letters changes
// nothing, in a root field as in a parent hash.
TEST(HeaderHash, UpperCaseHexLettersHashAlike) {
  const auto with_parents = [](RpcBlockHeader& h, const std::string& a, const std::string& b) {
    h.clear_parents();
    auto* level = h.add_parents();
    level->add_parent_hashes(a);
    level->add_parent_hashes(b);
  };
  auto lower = header_h1();
  lower.set_hash_merkle_root(testing::repeat_hex("af"));
  lower.set_accepted_id_merkle_root(testing::repeat_hex("b1"));
  lower.set_utxo_commitment(testing::repeat_hex("c2"));
  lower.set_pruning_point(testing::repeat_hex("ed"));
  with_parents(lower, testing::repeat_hex("0c"), testing::repeat_hex("de"));
  const auto reference = hex(pre_pow_hash(lower, Algorithm::Memhash));
  auto upper = lower;
  upper.set_hash_merkle_root(testing::repeat_hex("AF"));
  upper.set_accepted_id_merkle_root(testing::repeat_hex("B1"));
  upper.set_utxo_commitment(testing::repeat_hex("C2"));
  upper.set_pruning_point(testing::repeat_hex("eD"));
  with_parents(upper, testing::repeat_hex("0C"), testing::repeat_hex("dE"));
  EXPECT_EQ(reference, hex(pre_pow_hash(upper, Algorithm::Memhash)));
  EXPECT_EQ(hex(block_hash(lower, Algorithm::Memhash)), hex(block_hash(upper, Algorithm::Memhash)));
  // The letters do count: another byte is another hash.
  upper.set_hash_merkle_root(testing::repeat_hex("AE"));
  EXPECT_NE(reference, hex(pre_pow_hash(upper, Algorithm::Memhash)));
}

TEST(HeaderHash, ZeroBlueWorkHashesAsNoBytes) {
  auto h = header_h1();
  h.set_blue_work("");
  const auto empty = hex(pre_pow_hash(h, Algorithm::Memhash));
  for (const char* zero : {"0", "00", "000"}) {
    h.set_blue_work(zero);
    EXPECT_EQ(empty, hex(pre_pow_hash(h, Algorithm::Memhash))) << zero;
  }
  h.set_blue_work("abc");  // odd length: a zero digit in front
  EXPECT_EQ(hex(pre_pow_hash(h, Algorithm::Memhash)), [&] {
    h.set_blue_work("0abc");
    return hex(pre_pow_hash(h, Algorithm::Memhash));
  }());
}

TEST(HeaderHash, RefusesFieldsThatCannotBeEncoded) {
  struct Case {
    const char* name;
    void (*edit)(RpcBlockHeader&);
    const char* error;
  } cases[] = {
      {"odd hash", [](RpcBlockHeader& h) { h.mutable_utxo_commitment()->pop_back(); },
       "invalid 32-byte hex field: Odd number of digits"},
      {"short hash", [](RpcBlockHeader& h) { h.mutable_pruning_point()->resize(62); },
       "invalid 32-byte hex field: Invalid string length"},
      {"bad parent",
       [](RpcBlockHeader& h) { (*h.mutable_parents(0)->mutable_parent_hashes(1))[5] = 'g'; },
       "invalid 32-byte hex field: Invalid character 'g' at position 5"},
      {"control character", [](RpcBlockHeader& h) { (*h.mutable_hash_merkle_root())[0] = '\n'; },
       "invalid 32-byte hex field: Invalid character '\\n' at position 0"},
      {"nul character", [](RpcBlockHeader& h) { (*h.mutable_hash_merkle_root())[3] = '\0'; },
       "invalid 32-byte hex field: Invalid character '\\x00' at position 3"},
      {"backslash", [](RpcBlockHeader& h) { (*h.mutable_hash_merkle_root())[4] = '\\'; },
       "invalid 32-byte hex field: Invalid character '\\\\' at position 4"},
      {"bad blue work", [](RpcBlockHeader& h) { h.set_blue_work("12z4"); },
       "invalid hex field: Invalid character 'z' at position 2"},
      {"long blue work", [](RpcBlockHeader& h) { h.set_blue_work(std::string(65, '1')); },
       "invalid hex field: blue_work has 65 digits, more than 64"},
      {"wide version", [](RpcBlockHeader& h) { h.set_version(65536); },
       "invalid header version 65536: does not fit in 16 bits"},
  };
  for (const auto& c : cases) {
    auto h = header_h1();
    c.edit(h);
    for (auto algorithm : {Algorithm::Memhash, Algorithm::Cryptix}) {
      auto result = pre_pow_hash(h, algorithm);
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(c.error, result.error().message) << c.name;
    }
  }
}

TEST(HeaderHash, EmptyParentListsAreCounted) {
  auto none = header_h1();
  none.clear_parents();
  auto empty_level = header_h1();
  empty_level.clear_parents();
  empty_level.add_parents();
  EXPECT_NE(hex(pre_pow_hash(none, Algorithm::Memhash)),
            hex(pre_pow_hash(empty_level, Algorithm::Memhash)));
}

}  // namespace
}  // namespace drovik::pow
