/*
 * Tests the path that devfee settings take: seal a JSON document under key material, open it into
 * a table keyed by algorithm name, then derive a cleaned plan for one algorithm. The tests enter
 * that path at different points, since tables can also be built straight from plain text or filled
 * in by hand. Building a table overwrites the text it is given, so the helpers take the document
 * by value and loops work on fresh copies. Structural errors surface while the table is built,
 * while percent ranges are checked only when a plan is drawn from it.
 */
#include "client/devfee.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace drovik::client {
namespace {

DevfeeKeyMaterial test_material() {
  // 176 hex digits split as 48 + 64 + 64, the three parts that
  // KeyMaterialMustBeHexOfTheRightLength checks one by one.
  auto material = parse_devfee_key_material(std::string(176, 'a'));
  EXPECT_TRUE(material.has_value());
  return *material;
}

// Reduces a build to one comparable string: the error text, or "ok" when the document reads.
std::string build_error(std::string document) {
  auto table = build_devfee_table(document);
  return table ? std::string("ok") : table.error().message;
}

// Runs build and plan in one go for documents expected to succeed. The result is doubly wrapped:
// the outer layer carries an error, the inner one is empty when the table has no entry for the
// algorithm, so both are checked before unwrapping.
DevfeePlan plan_of(std::string document, std::string_view algorithm = "memhash") {
  auto table = build_devfee_table(document);
  EXPECT_TRUE(table.has_value()) << table.error().message;
  auto plan = devfee_plan_from(table, algorithm);
  EXPECT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_TRUE(plan->has_value());
  return plan->value_or(DevfeePlan{});
}

TEST(DevfeeSeal, RoundTripOpensTheSameDocument) {
  const std::string document =
      R"({"memhash": {"devfee_percent": 1, "devfee_address": "a:bcde", "devfee_worker": "w"}})";
  auto material = test_material();
  Sealed sealed = seal_devfee_settings(document, material);
  // The ciphertext is exactly as long as the document, with the tag adding a fixed number of
  // bytes.
  ASSERT_EQ(sealed.ciphertext_and_tag.size(), document.size() + kDevfeeTagBytes);
  EXPECT_NE(std::string(sealed.ciphertext_and_tag.begin(), sealed.ciphertext_and_tag.begin() + 10),
            document.substr(0, 10));
  auto table = open_devfee_table({sealed.ciphertext_and_tag, sealed.nonce, &material});
  ASSERT_TRUE(table.has_value()) << table.error().message;
  EXPECT_EQ(table->at("memhash").devfee_worker, "w");
}

TEST(DevfeeSeal, TamperingOrAnotherKeyFailsAuthentication) {
  auto material = test_material();
  Sealed sealed = seal_devfee_settings("{}", material);
  const std::string expected =
      "failed to decrypt built-in devfee settings: failed to decrypt drovik devfee settings: "
      "authentication tag mismatch";
  // Flips one bit at each end of the buffer, index 0 and the last byte, so a change at either end
  // must break authentication.
  for (std::size_t at : {std::size_t{0}, sealed.ciphertext_and_tag.size() - 1}) {
    Sealed tampered = sealed;
    tampered.ciphertext_and_tag[at] ^= 0x01;
    auto table = open_devfee_table({tampered.ciphertext_and_tag, tampered.nonce, &material});
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().message, expected);
  }
  DevfeeKeyMaterial other = material;
  // Changes a single digit of the third part and leaves the other two alone. Opening must then
  // fail with the same text as a damaged buffer, so the message does not tell the two causes
  // apart.
  other.value_hex[0] = 'b';
  auto table = open_devfee_table({sealed.ciphertext_and_tag, sealed.nonce, &other});
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().message, expected);
}

TEST(DevfeeSeal, KeyMaterialMustBeHexOfTheRightLength) {
  // 174 digits is an even count of valid hex, so only the length can be refused. The next case has
  // the right length, so only its final "g" can be.
  EXPECT_FALSE(parse_devfee_key_material(std::string(174, 'a')).has_value());
  EXPECT_FALSE(parse_devfee_key_material(std::string(175, 'a') + "g").has_value());
  // Gives each part its own digit so that a wrong split would show: 48 digits decode to 24 bytes
  // of 0x00 and 64 digits to 32 bytes of 0xff, while the last 64 stay as text with their capitals.
  auto material =
      parse_devfee_key_material(std::string(48, '0') + std::string(64, 'f') + std::string(64, 'A'));
  ASSERT_TRUE(material.has_value());
  EXPECT_EQ(material->first[0], 0x00);
  EXPECT_EQ(material->second[31], 0xff);
  EXPECT_EQ(material->value_hex, std::string(64, 'A'));  // hashed as written
}

TEST(DevfeeTable, BuildWipesThePlaintextWhetherOrNotItReads) {
  // The loop variable is a mutable copy because the build overwrites it in place. "[1]" is refused
  // for not being a map, and its text must be wiped all the same.
  for (std::string document : {std::string(R"({"a": [1, "x:yyyy", "w"]})"), std::string("[1]")}) {
    (void)build_devfee_table(document);
    EXPECT_EQ(document, std::string(document.size(), '\0'));
  }
}

TEST(DevfeeTable, RefusedDocumentsGiveTheReadersText) {
  struct Case {
    const char* document;
    const char* error;
  };
  // The positions are part of the contract. A wrongly typed string is reported at its closing
  // quote, as with "1" ending at column 28. A missing field is reported at the closing brace of
  // its entry, and a bad address list at its closing bracket (column 59), not at the offending 5
  // (column 58).
  const Case cases[] = {
      {R"([])",
       "Invalid built-in devfee settings JSON: invalid type: sequence, expected a map at line 1 "
       "column 1"},
      {R"({"m": {"devfee_percent": 1, "devfee_address": 5, "devfee_worker": "w"}})",
       "Invalid built-in devfee settings JSON: data did not match any variant of untagged enum "
       "DevfeeAddressConfig at line 1 column 48"},
      {R"({"m": {"devfee_percent": 1, "devfee_address": ["a:bcde", 5], "devfee_worker": "w"}})",
       "Invalid built-in devfee settings JSON: data did not match any variant of untagged enum "
       "DevfeeAddressConfig at line 1 column 59"},
      {"{\"m\": {\"devfee_percent\": 1,\n \"devfee_address\": \"a:bcde\"}}",
       "Invalid built-in devfee settings JSON: missing field `devfee_worker` at line 2 column 28"},
      {R"({"m": {"devfee_percent": 1, "devfee_percent": 2, "devfee_address": "a:bcde", "devfee_worker": "w"}})",
       "Invalid built-in devfee settings JSON: duplicate field `devfee_percent` at line 1 column "
       "44"},
      {R"({"m": [1, 0, "a:bcde"]})",
       "Invalid built-in devfee settings JSON: invalid length 3, expected struct DevfeeSettings "
       "with 6 "
       "elements at line 1 column 22"},
      {R"({"m": {"devfee_percent": "1", "devfee_address": "a:bcde", "devfee_worker": "w"}})",
       "Invalid built-in devfee settings JSON: invalid type: string \"1\", expected f32 at line 1 "
       "column 28"},
      {R"({"m": {"devfee_percent": 1, "devfee_address": "a:bcde", "devfee_worker": "w", "devfee_pools": "p"}})",
       "Invalid built-in devfee settings JSON: invalid type: string \"p\", expected a sequence at "
       "line 1 "
       "column 97"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_error(c.document), c.error) << c.document;
}

TEST(DevfeeTable, SyntaxTrailingTextAndBadUtf8AreRefused) {
  EXPECT_TRUE(build_error("{} x").starts_with(
      "Invalid built-in devfee settings JSON: parse error at line 1, column 4"))
      << build_error("{} x");
  EXPECT_TRUE(
      build_error("{\"m\": ").starts_with("Invalid built-in devfee settings JSON: parse error"));
  // The index counts bytes from zero: brace, quote and m take 0 to 2, so the bad byte is at 3.
  EXPECT_EQ(build_error("{\"m\xff\": 1}"),
            "built-in devfee settings are not valid UTF-8: invalid utf-8 sequence from index 3");
  EXPECT_EQ(build_error(" {} \n"), "ok");
}

// A repeated algorithm name replaces the earlier entry, unlike a repeated field inside one entry,
// which is refused as a duplicate. The second entry also lists its fields in another order, which
// makes no difference.
TEST(DevfeeTable, UnknownMembersAreSkippedAndLaterEntriesWin) {
  auto table_text = std::string(R"({
    "memhash": {"devfee_percent": 1, "devfee_address": "a:bcde", "devfee_worker": "w",
                "extra": {"deep": [1, {"x": null}]}},
    "memhash": {"devfee_worker": "w2", "devfee_address": "a:bcde", "devfee_percent": 2}
  })");
  auto table = build_devfee_table(table_text);
  ASSERT_TRUE(table.has_value()) << table.error().message;
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->at("memhash").devfee_worker, "w2");
  EXPECT_EQ(table->at("memhash").devfee_percent, 2.0f);
}

TEST(DevfeeTable, DeepUnknownMembersAreBounded) {
  // The brackets balance and the member is unknown, so depth is the only thing to object to: 100
  // arrays inside two maps. Skipping a value must therefore still count its nesting.
  std::string deep = R"({"m": {"x": )" + std::string(100, '[') + std::string(100, ']') + "}}";
  EXPECT_TRUE(build_error(deep).find("recursion limit exceeded") != std::string::npos)
      << build_error(deep);
}

TEST(DevfeePlan, CleaningKeepsQualifyingAddressesAndNonEmptyEntries) {
  // Addresses are trimmed before they are judged. "ab:c" has a colon but only four characters and
  // "novalue" has no colon, so both go. "abcd:" stays, which shows that nothing has to follow the
  // colon.
  DevfeePlan plan = plan_of(R"({"memhash": {
      "devfee_percent": 1.5,
      "devfee_address": ["  ridaz:abc  ", "abcd:", "ab:c", "novalue", "   "],
      "devfee_worker": "  rig  ",
      "fee_exempt_domains": [" pool.example ", ""],
      "devfee_pools": ["  10.0.0.9:3333  ", "   "]}})");
  EXPECT_EQ(plan.devfee_addresses, (std::vector<std::string>{"ridaz:abc", "abcd:"}));
  EXPECT_EQ(plan.devfee_worker, "rig");
  EXPECT_EQ(plan.devfee_pools, std::vector<std::string>{"10.0.0.9:3333"});
  EXPECT_EQ(plan.fee_exempt_domains, std::vector<std::string>{"pool.example"});
  EXPECT_EQ(plan.devfee_percent, 1.5f);
  EXPECT_EQ(plan.devfee_solo_percent, 0.0f);  // left out: direct-node mining uses devfee_percent
}

TEST(DevfeePlan, ArrayFormAndOneTextAddress) {
  // In array form position decides the meaning: percent, solo percent, address, worker. The
  // trailing lists may be left out, and a single text address becomes a list of one.
  DevfeePlan plan = plan_of(R"({"memhash": [2, 3, " x:abcd ", "w"]})");
  EXPECT_EQ(plan.devfee_addresses, std::vector<std::string>{"x:abcd"});
  EXPECT_EQ(plan.devfee_solo_percent, 3.0f);
  EXPECT_TRUE(plan.devfee_pools.empty());
}

TEST(DevfeePlan, PercentRanges) {
  struct Case {
    const char* percents;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"("devfee_percent": 99.5)", ""},
      {R"("devfee_percent": 0)", ""},
      {R"("devfee_percent": 100)",
       "Built-in devfee_percent for 'memhash' must be in range [0, 100)"},
      {R"("devfee_percent": -0.1)",
       "Built-in devfee_percent for 'memhash' must be in range [0, 100)"},
      {R"("devfee_percent": 1, "devfee_solo_percent": -1)",
       "Built-in devfee_solo_percent for 'memhash' must be in range [0, 100)"},
      {R"("devfee_percent": 100, "devfee_solo_percent": -1)",
       "Built-in devfee_percent for 'memhash' must be in range [0, 100)"},
  };
  for (const Case& c : cases) {
    std::string document =
        std::string(R"({"memhash": {"devfee_address": "a:bcde", "devfee_worker": "w", )") +
        c.percents + "}}";
    auto table = build_devfee_table(document);
    // An out-of-range percent still builds, so one bad entry does not cost the whole table; the
    // refusal comes when its plan is requested.
    ASSERT_TRUE(table.has_value());
    auto plan = devfee_plan_from(table, "memhash");
    EXPECT_EQ(plan ? std::string() : plan.error().message, c.error) << c.percents;
    // Other algorithms are unaffected.
    EXPECT_TRUE(devfee_plan_from(table, "hoohash").has_value());
  }
}

// Separates two outcomes that callers must not confuse: an algorithm without an entry is a success
// holding no plan, whereas a table that failed to build passes its own error through unchanged.
TEST(DevfeePlan, MissingAlgorithmAndFailedTable) {
  std::string document = R"({"memhash": [1, 0, "a:bcde", "w"]})";
  auto table = build_devfee_table(document);
  auto none = devfee_plan_from(table, "cryptix");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  Expected<DevfeeTable> failed = Error{"broken table"};
  auto plan = devfee_plan_from(failed, "memhash");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message, "broken table");
}

TEST(DevfeePlan, IsActive) {
  struct Case {
    float percent;
    std::vector<std::string> addresses;
    const char* worker;
    bool active;
  };
  // A plan is active with a percent above zero, a non-empty worker and at least one qualifying
  // address. NaN must count as inactive, so a check written as "percent <= 0 means inactive" would
  // let it through, because comparisons with NaN are false. In the row with "x:ab" and "abcd:",
  // the second address alone is enough.
  const Case cases[] = {
      {5, {"x:abcd"}, "", false},
      {5, {"x:abcd"}, "w", true},
      {0, {"x:abcd"}, "w", false},
      {std::numeric_limits<float>::quiet_NaN(), {"x:abcd"}, "w", false},
      {5, {"xabcde"}, "w", false},
      {5, {"x:ab", "abcd:"}, "w", true},
      {5, {}, "w", false},
  };
  for (const Case& c : cases) {
    // Filled in by hand, so the address cleaning never runs and is_devfee_active has to judge the
    // raw addresses itself.
    DevfeePlan plan;
    plan.devfee_percent = c.percent;
    plan.devfee_solo_percent = 50;  // plays no part
    plan.devfee_addresses = c.addresses;
    plan.devfee_worker = c.worker;
    EXPECT_EQ(is_devfee_active(plan), c.active) << c.percent << " " << c.worker;
  }
}

TEST(DevfeePlan, BuiltInTableOpens) {
  // Whatever table this build was given opens and yields plans in range.
  const auto& table = builtin_devfee_table();
  ASSERT_TRUE(table.has_value()) << table.error().message;
  for (const auto& entry : *table) EXPECT_TRUE(devfee_plan_for_algorithm(entry.first).has_value());
  // Compares addresses, not contents: repeated calls must return the same table object.
  EXPECT_EQ(&builtin_devfee_table(), &table);
}

}  // namespace
}  // namespace drovik::client
