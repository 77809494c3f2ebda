/*
 * Turns a node's block template JSON into a mining job and checks the result: error texts, target,
 * coinbase, header prefix, template key, fetch plan and refresh mark. The tests patch one valid
 * template through template_json and mostly send it through parse_capstash_template; the sharing
 * test instead reads the template once with read_capstash_template and builds two jobs from it
 * with capstash_job. Expected coinbases and headers are rebuilt with the assembly helpers, so a
 * mismatch there points at how the parts are put together. The last two tests work on a
 * TemplateState filled in by hand.
 */
#include "client/capstash_rpc/template.h"
#include "crypto/sha256d.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "client/capstash_rpc/assembly.h"

namespace drovik::capstash {
namespace {

using nlohmann::json;

// All lower case; the first test sends the same text with a capital C to get the mixed-case error.
constexpr std::string_view kTemplateAddress = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
// 62 zeros and "01" make 64 digits, the 32 bytes of a block hash.
const std::string kPrevious = std::string(62, '0') + "01";

// A template as the node writes it; `patch` members replace or add to it.
json template_json(std::string_view patch = "{}") {
  // The raw string is closed and reopened around kPrevious, so the hash lands between the JSON
  // quotes.
  json tmpl = json::parse(R"({"previousblockhash": ")" + kPrevious +
                          R"(", "bits": "207fffff", "version": 536870912,
      "curtime": 1700000000, "height": 100000, "coinbasevalue": 5000000000, "difficulty": 4.5e-10,
      "transactions": []})");
  // A JSON merge patch removes a member whose patch value is null, so {"version": null} tests a
  // missing member, not a null one. Arrays are replaced whole, not merged.
  tmpl.merge_patch(json::parse(patch));
  return tmpl;
}

// The reference points into t, so the template must outlive it. A job of another variant type
// makes std::get throw, which fails the test.
const pow::PoolJob& job_of(const CapstashTemplate& t) {
  return std::get<pow::PoolJob>(t.job);
}

// Single SHA-256 straight from libsodium, so the expected keys do not come from the code under
// test. The call writes 32 bytes into the key.
TemplateKey sha256_of(std::string_view text) {
  TemplateKey key;
  crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return key;
}

// The error names the first bad member in reading order: with previousblockhash removed and bits
// mistyped, previousblockhash is the one reported.
TEST(CapstashTemplate, MissingOrMistypedMembersFailInReadingOrder) {
  // Integers must be written as JSON integers: 1e3 and 1700000000.0 parse as floating point and
  // count as missing. 9223372036854775808 is 2^63, one more than a signed 64-bit version holds,
  // and 18446744073709551616 is 2^64, too large for the unsigned coinbase value. 545259519 equals
  // 0x207fffff, yet bits must be text. Bits are checked even when a good target is given, and a 0x
  // prefix is accepted on the target but not on the bits.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"previousblockhash": null, "bits": 5})",
       "CapStash template is missing previousblockhash"},
      {R"({"bits": 545259519})", "CapStash template is missing bits"},
      {R"({"version": null})", "CapStash template is missing version"},
      {R"({"version": 9223372036854775808})", "CapStash template is missing version"},
      {R"({"version": 1.5})", "CapStash template is missing version"},
      {R"({"version": 1e3})", "CapStash template is missing version"},
      {R"({"version": "1"})", "CapStash template is missing version"},
      {R"({"curtime": -1})", "CapStash template is missing curtime"},
      {R"({"curtime": 1700000000.0})", "CapStash template is missing curtime"},
      {R"({"height": 1e5})", "CapStash template is missing height"},
      {R"({"coinbasevalue": 18446744073709551616})", "CapStash template is missing coinbasevalue"},
      {R"({"target": "0x00ff"})", "CapStash target must be 32 bytes, got 2"},
      {R"({"target": "zz"})", "Invalid hex in 'target': invalid character at position 0"},
      {R"({"bits": "0x207fffff", "target": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})",
       "Invalid CapStash compact bits in 'bits': invalid digit"},
      {R"({"bits": "0x207fffff"})", "Invalid CapStash compact bits in 'bits': invalid digit"},
      {R"({"default_witness_commitment": "6a2"})",
       "Invalid hex in 'default_witness_commitment': odd number of digits"},
      {R"({"previousblockhash": "0g"})",
       "Invalid hex in 'previousblockhash': invalid character at position 1"},
      {R"({"transactions": null})", "CapStash template is missing transactions"},
      {R"({"transactions": {}})", "CapStash template is missing transactions"},
      {R"({"transactions": [{"txid": "00"}]})", "CapStash template transaction is missing data"},
  };
  for (const auto& [patch, expected] : cases) {
    const auto parsed = parse_capstash_template(template_json(patch), kTemplateAddress, 1, false);
    // Stops at the first patch that parses, since error() has no meaning on a success.
    ASSERT_FALSE(parsed) << patch;
    EXPECT_EQ(expected, parsed.error().message) << patch;
  }
  // An array has no members at all, so it must end in the same error as an object without the
  // first member, not in an exception from the JSON library.
  EXPECT_EQ("CapStash template is missing previousblockhash",
            parse_capstash_template(json::array(), kTemplateAddress, 1, false).error().message);
  // The template is valid here, so the address alone causes the failure.
  EXPECT_EQ("Mixed-case bech32 address is invalid",
            parse_capstash_template(template_json(), "Cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32",
                                    1, false)
                .error()
                .message);
}

// Compact bits hold a byte length in the top byte and a three-byte mantissa: the value is the
// mantissa times 256^(length - 3). The limbs of U256 run from least to most significant.
TEST(CapstashTemplate, TargetFromTextOrCompactBits) {
  struct Case {
    std::string_view patch;
    pow::U256 expected;
  };
  // 1d00ffff shifts 0xffff left by 8 * (29 - 3) = 208 bits, which is 16 bits into the top limb:
  // 0xFFFF0000. A length of 2 shifts right by one byte, so 123456 becomes 0x1234. A length of 0x22
  // shifts by 248 and keeps just the lowest mantissa byte, and 0x23 shifts by 256, leaving zero. A
  // target that is not text, such as 5, falls back to the bits, while a text target wins over them
  // and is read with its most significant byte first.
  const Case cases[] = {
      {R"({"bits": "1d00ffff"})", {{0, 0, 0, 0xFFFF0000ull}}},
      {R"({"bits": "207fffff"})", {{0, 0, 0, 0x7FFFFF0000000000ull}}},
      {R"({"bits": "1d800000"})", {}},
      {R"({"bits": "03123456"})", {{0x123456, 0, 0, 0}}},
      {R"({"bits": "02123456"})", {{0x1234, 0, 0, 0}}},
      {R"({"bits": "227fffff"})", {{0, 0, 0, 0xFF00000000000000ull}}},  // low 256 bits kept
      {R"({"bits": "237fffff"})", {}},
      {R"({"bits": "1d00ffff", "target": 5})", {{0, 0, 0, 0xFFFF0000ull}}},
      {R"({"target": "0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"})",
       {{0x18191a1b1c1d1e1full, 0x1011121314151617ull, 0x08090a0b0c0d0e0full,
         0x0001020304050607ull}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_capstash_template(template_json(c.patch), kTemplateAddress, 1, false);
    ASSERT_TRUE(parsed) << c.patch << ": " << parsed.error().message;
    EXPECT_EQ(c.expected, job_of(*parsed).target) << c.patch;
  }
  // 62 digits are 31 bytes: a text target of the wrong size is an error and does not fall back to
  // the bits.
  EXPECT_EQ("CapStash target must be 32 bytes, got 31",
            capstash_target(json{{"target", std::string(62, 'f')}}, "207fffff").error().message);
}

TEST(CapstashTemplate, JobFields) {
  // The values sit at edges: a negative version, a height of zero, an integer difficulty and a
  // curtime of 2^32 + 1, which no longer fits the header's 32-bit time.
  const auto parsed = parse_capstash_template(
      template_json(R"({"version": -1, "curtime": 4294967297, "height": 0, "difficulty": 3})"),
      kTemplateAddress, 7, true);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const pow::PoolJob& job = job_of(*parsed);
  EXPECT_EQ("0", job.job_id);
  EXPECT_EQ(0u, parsed->height);
  EXPECT_EQ(3.0, parsed->network_difficulty);
  // The job keeps the full 64-bit time, while the ntime text below keeps the low 32 bits,
  // 00000001.
  EXPECT_EQ(4294967297u, job.timestamp);
  // With a full mask and nothing fixed, the whole 32-bit nonce is free to search.
  EXPECT_EQ(0xFFFFFFFFu, job.nonce_mask);
  EXPECT_EQ(0u, job.nonce_fixed);
  EXPECT_TRUE(job.devfee);
  ASSERT_TRUE(job.capstash_work);
  const pow::CapstashWork& work = *job.capstash_work;
  EXPECT_EQ("", work.extranonce2);
  EXPECT_EQ("00000001", work.ntime);

  // The 7 is the extranonce handed to the parser above; it goes into the coinbase, and extranonce2
  // stays empty.
  const auto coinbase = build_coinbase_script(
      0, 5000000000, decode_capstash_address(kTemplateAddress).value(), std::nullopt, 7);
  ASSERT_TRUE(coinbase);
  // The block suffix starts with the transaction count, here 1 for the coinbase alone.
  Bytes suffix{0x01};
  suffix.insert(suffix.end(), coinbase->block_form.begin(), coinbase->block_form.end());
  ASSERT_TRUE(work.block_suffix);
  EXPECT_EQ(suffix, work.block_suffix->head);
  // Without other transactions the pointer is null rather than pointing at an empty buffer.
  EXPECT_FALSE(work.block_suffix->transactions);
  // With one transaction the merkle root is the coinbase's own hash, so no tree is needed. The
  // time passed is 1, the low 32 bits of curtime.
  const auto expected_prefix =
      build_header_prefix(-1, kPrevious, crypto::sha256d(coinbase->stripped_form), 1, "207fffff");
  EXPECT_EQ(expected_prefix.value(), work.header_prefix);

  // Difficulty is optional: a value of the wrong type leaves it unset instead of failing the
  // template.
  const auto no_difficulty =
      parse_capstash_template(template_json(R"({"difficulty": "3"})"), kTemplateAddress, 7, false);
  ASSERT_TRUE(no_difficulty);
  EXPECT_FALSE(no_difficulty->network_difficulty);
  EXPECT_FALSE(job_of(*no_difficulty).devfee);
}

// The template's transactions are read once: every job of it (each with its
// own extranonce, coinbase and merkle root) shares them, behind its own
// count and coinbase. The coinbase's id never covers its witness.
TEST(CapstashTemplate, JobsShareTheTemplatesTransactions) {
  const std::string commitment = "6a24aa21a9ed" + std::string(64, 'e');
  const std::string txid = std::string(62, '0') + "07";
  // The first transaction has no txid, so its id has to come from its data; the second brings its
  // own.
  const auto kept = read_capstash_template(
      template_json(R"({"default_witness_commitment": ")" + commitment +
                    R"(", "transactions": [{"data": "0a0b"}, {"data": "0c", "txid": ")" + txid +
                    R"("}]})"),
      kTemplateAddress);
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_TRUE(kept->transactions);
  // The raw transactions are joined in template order with nothing between them.
  EXPECT_EQ((Bytes{0x0a, 0x0b, 0x0c}), *kept->transactions);

  const auto payout = decode_capstash_address(kTemplateAddress).value();
  for (const std::uint64_t extranonce : {1u, 2u}) {
    const auto job = std::get<pow::PoolJob>(capstash_job(*kept, extranonce, false));
    const pow::CapstashBlockSuffix& suffix = *job.capstash_work->block_suffix;
    EXPECT_EQ(kept->transactions.get(), suffix.transactions.get());  // shared, not copied

    const auto coinbase =
        build_coinbase_script(100000, 5000000000, payout, commitment, extranonce).value();
    // Three transactions: the coinbase and the two from the template.
    Bytes head{0x03};
    head.insert(head.end(), coinbase.block_form.begin(), coinbase.block_form.end());
    EXPECT_EQ(head, suffix.head);
    Hash32 id_of_data = crypto::sha256d(Bytes{0x0a, 0x0b});
    // Leaf order matters: the coinbase first, then the transactions as the template lists them.
    // The coinbase leaf hashes the stripped form, while the block carries the other one.
    const Hash32 root = capstash_merkle_root({crypto::sha256d(coinbase.stripped_form), id_of_data,
                                              parse_hash_hex(txid, "txid").value()})
                            .value();
    EXPECT_EQ(build_header_prefix(536870912, kPrevious, root, 1700000000, "207fffff").value(),
              job.capstash_work->header_prefix);
  }
}

// The key covers what the work is: a template whose target alone changed is
// other work, one whose target the bits already give is the same.
TEST(CapstashTemplate, KeyCoversTheTargetAndIgnoresVersionDifficultyAndExtranonce) {
  // Capital digits show that an id enters the key text unchanged, without lower-casing.
  const std::string a64(64, 'A');
  const std::string b64(64, 'b');
  // The three entries pick their key text differently: txid wins over hash, hash stands in for a
  // missing txid, and the last, with a number as txid and a two-digit hash, is keyed by its data,
  // 03.
  const std::string transactions = R"({"transactions": [{"data": "0x01", "txid": "0x)" + a64 +
                                   R"(", "hash": "00"},
      {"data": "02", "hash": ")" + b64 +
                                   R"("}, {"data": "03", "txid": 5, "hash": "cc"}]})";
  // The key is the SHA-256 of this text; the target is what bits 207fffff give.
  const std::string bits_target = "7fffff" + std::string(58, '0');
  // The fields are joined by colons: previous hash, bits, target, height, time and coinbase value,
  // then the commitment, then a colon and a text for each transaction. The head ends in a colon
  // because the commitment follows it, even when empty.
  const std::string head =
      kPrevious + ":207fffff:" + bits_target + ":100000:1700000000:5000000000:";
  const std::string easy(64, 'f');
  // Sending the target that the bits already give leaves the key alone; a target of all f changes
  // that one field of the text.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", head},
      {R"({"default_witness_commitment": "6a24"})", head + "6a24"},
      {transactions, head + ":0x" + a64 + ":" + b64 + ":03"},  // texts as sent
      {R"({"target": ")" + bits_target + R"("})", head},
      {R"({"target": ")" + easy + R"("})",
       kPrevious + ":207fffff:" + easy + ":100000:1700000000:5000000000:"},
  };
  for (const auto& [patch, expected] : cases) {
    const auto parsed = parse_capstash_template(template_json(patch), kTemplateAddress, 1, false);
    ASSERT_TRUE(parsed) << patch << ": " << parsed.error().message;
    EXPECT_EQ(sha256_of(expected), parsed->template_key) << patch;
  }

  const auto base = parse_capstash_template(template_json(), kTemplateAddress, 1, false);
  // Differs from base in version, difficulty and extranonce, none of which may reach the key.
  const auto other = parse_capstash_template(template_json(R"({"version": 2, "difficulty": 9})"),
                                             kTemplateAddress, 2, false);
  const auto retargeted =
      parse_capstash_template(template_json(R"({"target": ")" + std::string(64, '0') + R"("})"),
                              kTemplateAddress, 1, false);
  ASSERT_TRUE(base);
  ASSERT_TRUE(other);
  ASSERT_TRUE(retargeted);
  EXPECT_EQ(base->template_key, other->template_key);
  EXPECT_NE(base->template_key, retargeted->template_key);
  // A new extranonce gives a new coinbase and so a new merkle root.
  EXPECT_NE(job_of(*base).capstash_work->header_prefix,
            job_of(*other).capstash_work->header_prefix);
}

// is_new depends on the keys alone, and having no last key counts as a change. A job is delivered
// if delivery is asked for and the template is new or its job has not gone out yet, so a fetch
// made without delivery does not lose the job.
TEST(CapstashTemplate, FetchPlanDeliversOncePerTemplate) {
  struct Case {
    const char* name;
    std::optional<TemplateKey> last_key;
    bool job_delivered;
    bool deliver;
    FetchPlan expected;
  };
  const Case cases[] = {
      {"first fetch", std::nullopt, false, true, {true, true}},
      {"first fetch, no delivery", std::nullopt, false, false, {true, false}},
      {"other key after delivery", sha256_of("old"), true, true, {true, true}},
      {"other key, no delivery", sha256_of("old"), true, false, {true, false}},
      {"same key, not yet delivered", sha256_of("k"), false, true, {false, true}},
      {"same key, delivered", sha256_of("k"), true, true, {false, false}},
      {"same key, no delivery", sha256_of("k"), false, false, {false, false}},
  };
  for (const Case& c : cases) {
    TemplateState state;
    state.last_template_key = c.last_key;
    state.job_delivered = c.job_delivered;
    const FetchPlan plan = plan_fetch(state, sha256_of("k"), c.deliver);
    EXPECT_EQ(c.expected.is_new, plan.is_new) << c.name;
    EXPECT_EQ(c.expected.deliver_job, plan.deliver_job) << c.name;
  }
}

// 3'221'225'472 is three quarters of 2^32, the number of nonces one header offers. The mark itself
// already counts as due.
TEST(CapstashTemplate, RefreshAfterThreeQuartersOfTheNonces) {
  struct Case {
    std::uint64_t hashes_at_job;
    std::uint64_t hash_counter;
    bool has_template;
    bool expected;
  };
  // Hashes are counted from hashes_at_job, so a start of 100 moves the mark by 100. In the
  // 5'000'000'000 row a plain unsigned subtraction would wrap to a huge count and ask for a
  // refresh.
  const Case cases[] = {
      {0, 3'221'225'471, true, false},
      {0, 3'221'225'472, true, true},
      {100, 100 + 3'221'225'472, true, true},
      {100, 100 + 3'221'225'471, true, false},
      {5'000'000'000, 3'221'225'472, true, false},  // counter below the mark: no hashes
      {0, 3'221'225'472, false, false},
  };
  for (const Case& c : cases) {
    TemplateState state;
    state.hashes_at_job = c.hashes_at_job;
    // Without a template nothing is due, even at the mark.
    if (c.has_template)
      state.last_template = read_capstash_template(template_json(), kTemplateAddress).value();
    EXPECT_EQ(c.expected, refresh_due(state, c.hash_counter))
        << c.hashes_at_job << " " << c.hash_counter;
  }
}

}  // namespace
}  // namespace drovik::capstash
