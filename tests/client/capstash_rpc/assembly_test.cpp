/*
 * Pins down, byte for byte, how a CapStash block is put together from a node's template: payout
 * address to script, coinbase, merkle root, transaction bytes and the 76-byte header prefix.
 * Expected values are literal hex or are rebuilt by small helpers, so a changed field order, width
 * or error text fails a test. Refusals are compared by their full message. Hashes appear in two
 * byte orders: display order in JSON and text, and the reverse inside ids and headers, and many
 * cases exist to catch a mix-up. The tests share only constants and pure helpers, so they can run
 * in any order.
 */
#include "client/capstash_rpc/assembly.h"
#include <gtest/gtest.h>
#include "crypto/sha256d.h"

#include <algorithm>
#include <string>

#include "common/text.h"

namespace drovik::capstash {
namespace {

// Writes bytes in memory order, so a hash printed with it reads back to front against its display
// form.
std::string hex(std::span<const std::uint8_t> bytes) {
  return to_hex(bytes.data(), bytes.size());
}

// Takes the value without checking for an error, so pass it only literals that are valid hex.
Bytes unhex(std::string_view text) {
  return decode_hex_text(text, "test").value();
}

// With every byte the same, the id reads alike in either byte order; tests that use it check tree
// shape and layout, not reversal.
Hash32 id_of(std::uint8_t fill) {
  Hash32 id;
  id.fill(fill);
  return id;
}

// Folds both outcomes into one string so a table needs a single expected column; the "ok " prefix
// keeps decoded hex from being taken for an error text.
std::string error_of(const Expected<Bytes>& result) {
  return result ? "ok " + hex(*result) : result.error().message;
}

// After "cap1" come 39 characters: one for the witness version (q is 0), 32 for the 20-byte
// program (160 bits / 5) and 6 of checksum. The script below is that version, the push length 0x14
// and the program 00 to 13.
constexpr std::string_view kAddress = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
constexpr std::string_view kPayoutScript = "0014000102030405060708090a0b0c0d0e0f10111213";

TEST(CapstashAddress, DecodesOrRefusesWithExactText) {
  struct Case {
    std::string address;
    std::string expected;  // "ok <script hex>" or the error text
  };
  const std::string ok = "ok " + std::string(kPayoutScript);
  // The order of checks shows in which message wins. Outer whitespace, a no-break space included,
  // is trimmed, but an inner space is refused. An upper-case "CAP:" before a lower-case address
  // counts as mixed case. "cap1" plus 87 characters is 91, one over the limit of 90. In "cap13..."
  // the 3 has the value 17, above the highest witness version, 16. The padding cases leave 5 spare
  // bits (more than 4 is too many) and then 2 spare bits that are not zero.
  const Case cases[] = {
      {std::string(kAddress), ok},
      {"CAP1QQQQSYQCYQ5RQWZQFPG9SCRGWPUGPZYSN24QM32", ok},
      {"cap:" + std::string(kAddress), ok},
      {"caps:" + std::string(kAddress), ok},
      {" \t" + std::string(kAddress) + "\xC2\xA0\n", ok},
      {"caps1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sznmxag",
       "ok 0020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"Cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32", "Mixed-case bech32 address is invalid"},
      {"CAP:" + std::string(kAddress), "Mixed-case bech32 address is invalid"},
      {"cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnlfsh5g", "Invalid bech32 checksum"},  // bech32m
      {"cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm33", "Invalid bech32 checksum"},
      {"", "Invalid bech32 address length"},
      {"   ", "Invalid bech32 address length"},
      {"cap1" + std::string(87, 'q'), "Invalid bech32 address length"},
      {"cap1qqq qqq", "Invalid bech32 address character range"},
      {"cap1qqq\x7fqqq", "Invalid bech32 address character range"},
      {"capqqqqqqqq", "Bech32 address is missing separator"},
      {"1qqqqqqqq", "Invalid bech32 separator position"},
      {"cap1qqqqq", "Invalid bech32 separator position"},
      {"cap1qqqbqqqq", "Invalid bech32 character 'b'"},
      {"cap1d6k9g9", "CapStash bech32 address is missing witness version"},
      {"cap13qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq9jhp93", "Invalid CapStash witness version 17"},
      {"cap1qqheu4u9", "Invalid bech32 padding"},
      {"cap1qqpsj7pd9", "Invalid bech32 padding"},
      {"bc1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn4v0345", "Unsupported CapStash address HRP 'bc'"},
      {"cap1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnpthsup", "Unsupported CapStash witness version 1"},
      {"cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs3eyhcs",
       "Unsupported CapStash witness program length 21"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, error_of(decode_capstash_address(c.address))) << c.address;
  }
}

TEST(CapstashHex, PrefixesDigitsAndHashOrder) {
  // A repeated prefix is dropped as a whole, and upper-case digits are accepted.
  EXPECT_EQ("00ab", hex(unhex("0x0x00AB")));
  EXPECT_EQ("", hex(unhex("0x")));
  // Only a lower-case "0x" is a prefix, so here the X itself is the invalid character.
  EXPECT_EQ("Invalid hex in 'bits': invalid character at position 1",
            decode_hex_text("0X00", "bits").error().message);
  // Positions count from the start of the text as given, prefix included: g is at 3, not at 1.
  EXPECT_EQ("Invalid hex in 'target': invalid character at position 3",
            decode_hex_text("0x0g", "target").error().message);
  EXPECT_EQ("Invalid hex in 'target': odd number of digits",
            decode_hex_text("abc", "target").error().message);

  std::string display;
  // Builds 00 01 ... 1f, where each byte's value is its display position, so the checks below show
  // the reversal directly: the last byte shown, 31, comes first in memory.
  for (int i = 0; i < 32; ++i) display += fmt::format("{:02x}", i);
  const auto hash = parse_hash_hex("0x" + display, "txid");
  ASSERT_TRUE(hash);
  EXPECT_EQ(31, (*hash)[0]);
  EXPECT_EQ(0, (*hash)[31]);
  // Dropping two digits leaves 31 whole bytes: valid hex that fails on its length alone.
  EXPECT_EQ("Expected 32-byte hash, got 31",
            parse_hash_hex(display.substr(2), "txid").error().message);
}

TEST(CapstashCompactSize, BoundariesOfEachWidth) {
  // Each pair of neighbours straddles a change of width: 252 is the last single byte, 253 needs
  // the marker fd and two little-endian bytes, 65536 needs fe and four, 2^32 needs ff and eight.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {0xFFFF, "fdffff"},
      {65536, "fe00000100"},
      {0xFFFFFFFF, "feffffffff"},
      {0x100000000, "ff0000000001000000"},
  };
  for (const auto& [count, expected] : cases) {
    // The byte already in the buffer must survive, since callers append the count to what they
    // have written so far.
    Bytes out{0xAA};
    write_compact_size(count, out);
    EXPECT_EQ("aa" + std::string(expected), hex(out)) << count;
  }
}

TEST(CapstashCoinbase, HeightPushesStayDataPushes) {
  // Small heights stay a length and a byte (1 is 0101), not the one-byte number opcodes. Script
  // numbers are signed, so a set top bit needs an extra zero byte: 127 is 017f but 128 is 028000,
  // and the largest height takes nine bytes.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "00"},       {1, "0101"},          {16, "0110"},
      {127, "017f"},   {128, "028000"},      {255, "02ff00"},
      {256, "020001"}, {100000, "03a08601"}, {0xFFFFFFFFFFFFFFFF, "09ffffffffffffffff00"},
  };
  for (const auto& [height, expected] : cases) {
    Bytes out;
    append_height_push(height, out);
    EXPECT_EQ(expected, hex(out)) << height;
  }
}

TEST(CapstashCoinbase, InputScriptHoldsHeightTagAndExtranonce) {
  // The extranonce has eight different bytes, so the expected 0807...01 proves it is written
  // little-endian, at full width.
  const Bytes script = build_coinbase_input_script(100000, 0x0102030405060708);
  EXPECT_EQ(
      "03a08601"
      "082f64726f76696b2f"
      "080807060504030201",
      hex(script));
  // 4 bytes of height push, 9 of tag and 9 of extranonce; 22 is the 0x16 script length in
  // expected_coinbase.
  EXPECT_EQ(22u, script.size());
}

// The same script with extranonce 1, the value both coinbase tests below pass.
constexpr std::string_view kInputScriptHex = "03a08601082f64726f76696b2f080100000000000000";

// Lays out the whole transaction: version, the marker and flag 0001 if it has a witness, one input
// with an all-zero previous hash and index ffffffff, script, sequence, outputs, witness, lock
// time. The outputs argument must start with its own count. The witness is one item of 32 zero
// bytes.
std::string expected_coinbase(std::string_view outputs, bool witness) {
  return fmt::format("02000000{}01{}ffffffff16{}ffffffff{}{}00000000", witness ? "0001" : "",
                     std::string(64, '0'), kInputScriptHex, outputs,
                     witness ? "0120" + std::string(64, '0') : "");
}

TEST(CapstashCoinbase, WithoutCommitmentBothFormsAreEqual) {
  const auto coinbase =
      build_coinbase_script(100000, 5000000000, unhex(kPayoutScript), std::nullopt, 1);
  ASSERT_TRUE(coinbase);
  // One output: 5000000000 is 0x12a05f200, little-endian in eight bytes, then the 22-byte (0x16)
  // payout script.
  const std::string outputs = fmt::format(
      "01"
      "00f2052a01000000"
      "16{}",
      kPayoutScript);
  EXPECT_EQ(expected_coinbase(outputs, false), hex(coinbase->stripped_form));
  // With no commitment there is nothing for a witness to back, so the block form carries neither
  // marker nor witness.
  EXPECT_EQ(coinbase->stripped_form, coinbase->block_form);
}

TEST(CapstashCoinbase, WithCommitmentBlockFormCarriesWitness) {
  const std::string commitment = "6a24aa21a9ed" + std::string(64, 'e');
  const auto coinbase =
      build_coinbase_script(100000, 5000000000, unhex(kPayoutScript), "0x" + commitment, 1);
  ASSERT_TRUE(coinbase);
  // The commitment follows the payout as a second output of value zero; its script is 6 + 32 = 38
  // bytes, hence 0x26. The "0x" it was given with is gone.
  const std::string outputs = fmt::format(
      "02"
      "00f2052a01000000"
      "16{}"
      "0000000000000000"
      "26{}",
      kPayoutScript, commitment);
  EXPECT_EQ(expected_coinbase(outputs, false), hex(coinbase->stripped_form));
  EXPECT_EQ(expected_coinbase(outputs, true), hex(coinbase->block_form));

  EXPECT_EQ("Invalid hex in 'default_witness_commitment': invalid character at position 0",
            build_coinbase_script(1, 1, unhex(kPayoutScript), "zz", 1).error().message);
}

TEST(CapstashMerkle, DoubleShaAndRootsOfOneAndThreeIds) {
  EXPECT_EQ("5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456",
            hex(crypto::sha256d({})));

  EXPECT_EQ("Cannot build CapStash merkle root without transactions",
            capstash_merkle_root({}).error().message);
  // A lone id is the root itself, with no hashing.
  EXPECT_EQ(id_of(7), capstash_merkle_root({id_of(7)}).value());

  // Restates one tree step on its own, left id then right id in memory order, so the expected
  // roots do not come from the code under test.
  auto joined = [](const Hash32& x, const Hash32& y) {
    Bytes both(x.begin(), x.end());
    both.insert(both.end(), y.begin(), y.end());
    return crypto::sha256d(both);
  };
  const Hash32 a = id_of(1), b = id_of(2), c = id_of(3);
  // On a level with an odd count the last id is paired with itself, so c is joined with c.
  EXPECT_EQ(joined(joined(a, b), joined(c, c)), capstash_merkle_root({a, b, c}).value());
  EXPECT_EQ(joined(a, b), capstash_merkle_root({a, b}).value());
}

// The coinbase's branch, computed once per template, gives each job's root
// as the whole tree does, however many transactions follow the coinbase.
TEST(CapstashMerkle, CoinbaseBranchGivesTheRootOfTheWholeTree) {
  // With the coinbase this gives trees of 1 to 18 leaves, covering full trees (2, 4, 8, 16), odd
  // levels and the step past each power of two.
  for (std::uint8_t count = 0; count <= 17; ++count) {
    std::vector<Hash32> ids;
    // Hashing both the index and the count keeps every id distinct, so a swapped or wrongly
    // repeated sibling changes the root.
    for (std::uint8_t i = 0; i < count; ++i) ids.push_back(crypto::sha256d(Bytes{i, count}));
    const auto branch = coinbase_merkle_branch(ids);
    // Two coinbases are tried on one branch, which shows that the branch does not depend on the
    // coinbase.
    for (const Hash32& coinbase : {id_of(0xc0), id_of(0xc1)}) {
      std::vector<Hash32> all{coinbase};
      all.insert(all.end(), ids.begin(), ids.end());
      EXPECT_EQ(capstash_merkle_root(all).value(), merkle_root_with_coinbase(coinbase, branch))
          << int{count} << " transactions";
    }
  }
}

TEST(CapstashBlockBody, TransactionIdChoice) {
  const Coinbase coinbase{unhex("aaaa"), unhex("bbbb")};
  const std::string id_text = std::string(62, '0') + "ff";  // display order
  Hash32 id_internal{};
  id_internal[0] = 0xff;
  struct Case {
    const char* name;
    nlohmann::json tx;
    Hash32 expected;
  };
  const Hash32 from_data = crypto::sha256d(unhex("0102"));
  // A string "txid" wins over "hash", and "hash" serves only when "txid" is absent. A "txid" that
  // is present but not a string does not fall through to "hash": the id is then the double SHA-256
  // of the data.
  const Case cases[] = {
      {"txid", {{"data", "0102"}, {"txid", id_text}, {"hash", std::string(64, '1')}}, id_internal},
      {"hash without txid", {{"data", "0102"}, {"hash", id_text}}, id_internal},
      {"numeric txid beats string hash",
       {{"data", "0102"}, {"txid", 5}, {"hash", id_text}},
       from_data},
      {"numeric hash", {{"data", "0102"}, {"hash", 5}}, from_data},
      {"no id", {{"data", "0102"}}, from_data},
  };
  for (const Case& c : cases) {
    const auto read = read_template_transactions(nlohmann::json::array({c.tx}));
    ASSERT_TRUE(read) << c.name;
    ASSERT_EQ(1u, read->ids.size()) << c.name;
    EXPECT_EQ(c.expected, read->ids[0]) << c.name;
    EXPECT_EQ("0102", hex(read->bytes)) << c.name;
  }
  // The count includes the coinbase, so one template transaction gives 02.
  EXPECT_EQ("02aaaa", hex(block_suffix_head(coinbase, 1)));
}

TEST(CapstashBlockBody, EmptyAndFailingTemplates) {
  const Coinbase coinbase{unhex("aaaa"), unhex("bbbb")};
  const auto empty = read_template_transactions(nlohmann::json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_TRUE(coinbase_merkle_branch(empty->ids).empty());
  EXPECT_EQ("01aaaa", hex(block_suffix_head(coinbase, 0)));

  // Every transaction's bytes, one after another, "0x" prefixes dropped.
  const auto two = read_template_transactions(nlohmann::json::array(
      {{{"data", "0x0102"}}, {{"data", "ff"}, {"txid", std::string(64, '0')}}}));
  ASSERT_TRUE(two);
  EXPECT_EQ("0102ff", hex(two->bytes));
  // An all-zero txid is kept as given and is not taken for a missing one.
  EXPECT_EQ(Hash32{}, two->ids[1]);

  // Here an id that is a string but malformed is an error, unlike a numeric one, which is passed
  // over. Indexes in the messages start at 0, and the last case shows that a bad "txid" is
  // reported without turning to "hash".
  const std::pair<nlohmann::json, std::string> failures[] = {
      {nlohmann::json::object(), "CapStash template is missing transactions"},
      {nlohmann::json::array({{{"txid", std::string(64, '0')}}}),
       "CapStash template transaction is missing data"},
      {nlohmann::json::array({{{"data", 12}}}), "CapStash template transaction is missing data"},
      {nlohmann::json::array({"00"}), "CapStash template transaction is missing data"},
      {nlohmann::json::array({{{"data", "00"}}, {{"data", "0"}}}),
       "Invalid hex in 'transactions[1].data': odd number of digits"},
      {nlohmann::json::array({{{"data", "00"}, {"txid", "00"}}}), "Expected 32-byte hash, got 1"},
      {nlohmann::json::array({{{"data", "00"}, {"hash", "xy"}}}),
       "Invalid hex in 'transactions[0].hash': invalid character at position 0"},
      {nlohmann::json::array({{{"data", "00"}, {"txid", "x"}, {"hash", "00"}}}),
       "Invalid hex in 'transactions[0].txid': invalid character at position 0"},
  };
  for (const auto& [transactions, expected] : failures) {
    const auto read = read_template_transactions(transactions);
    ASSERT_FALSE(read) << transactions.dump();
    EXPECT_EQ(expected, read.error().message);
  }
}

TEST(CapstashHeader, PrefixLayoutAndBits) {
  const std::string previous = std::string(62, '0') + "01";
  // Each argument shows one conversion: -1 becomes ffffffff, the previous hash is reversed so its
  // 01 comes first, the time keeps only its low 32 bits (0x23456789, written 89674523), and the
  // bits are written little-endian. The merkle root goes in as it stands.
  const auto prefix = build_header_prefix(-1, previous, id_of(0x22), 0x1'2345'6789, "207fffff");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(
      "ffffffff"
      "01" +
          std::string(62, '0') + std::string(64, '2') +
          "89674523"
          "ffff7f20",
      hex(*prefix));

  // Stricter than the hex reader: no "0x" and no spaces, though a leading "+", either case and
  // fewer than eight digits pass. 100000000 is 2^32, the first value too large.
  const std::pair<std::string_view, std::string> bits_cases[] = {
      {"+1D00FFFF", "ok 1d00ffff"},
      {"0001", "ok 1"},
      {"", "Invalid CapStash compact bits in 'bits': empty"},
      {"+", "Invalid CapStash compact bits in 'bits': empty"},
      {"0x1d00ffff", "Invalid CapStash compact bits in 'bits': invalid digit"},
      {" 1d00ffff", "Invalid CapStash compact bits in 'bits': invalid digit"},
      {"100000000", "Invalid CapStash compact bits in 'bits': too large for 32 bits"},
  };
  for (const auto& [bits, expected] : bits_cases) {
    const auto parsed = parse_compact_bits(bits);
    EXPECT_EQ(expected, parsed ? fmt::format("ok {:x}", *parsed) : parsed.error().message) << bits;
  }
  // The prefix builder hands on the parser's own message, for the bits here and for the previous
  // hash below.
  EXPECT_EQ("Invalid CapStash compact bits in 'bits': invalid digit",
            build_header_prefix(1, previous, id_of(0), 0, "0x207fffff").error().message);
  EXPECT_EQ("Expected 32-byte hash, got 1",
            build_header_prefix(1, "00", id_of(0), 0, "207fffff").error().message);
}

TEST(CapstashHeader, KnownBlockHashesToItsPublishedId) {
  // The first Bitcoin block: the prefix, its nonce and the hash in display order.
  const auto merkle =
      parse_hash_hex("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b", "txid");
  ASSERT_TRUE(merkle);
  const auto prefix = build_header_prefix(1, std::string(64, '0'), *merkle, 1231006505, "1d00ffff");
  ASSERT_TRUE(prefix);
  Bytes header(prefix->begin(), prefix->end());
  // Appends the nonce little-endian (1d ac 2b 7c), which brings the 76-byte prefix to the full
  // 80-byte header.
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(2083236893u >> (8 * i)));
  Hash32 hash = crypto::sha256d(header);
  // The digest is in memory order; block ids are shown reversed, with the zeros in front.
  std::reverse(hash.begin(), hash.end());
  EXPECT_EQ("000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f", hex(hash));
}

}  // namespace
}  // namespace drovik::capstash
