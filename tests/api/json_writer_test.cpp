#include "api/json_writer.h"

#include "common/peer_text.h"
#include "common/text.h"
#include "support/scoped_secrets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace drovik::api {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

TEST(JsonNumber, LayoutOfTheShortestRoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1200.0, "1200.0"},
      {1250.0, "1250.0"},
      {2500000.5, "2500000.5"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {-3.25, "-3.25"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {2.5e-7, "2.5e-7"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e300, "1e300"},
      {-1e-300, "-1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, json_number(c.value)) << c.text;
}

TEST(JsonNumber, EveryTextReadsBackToTheSameValue) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t raw = bits(rng);
    double value;
    std::memcpy(&value, &raw, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = json_number(value);
    EXPECT_EQ(value, std::strtod(text.c_str(), nullptr)) << text;
    // A JSON reader takes it as a floating-point number.
    const auto parsed = nlohmann::json::parse(text);
    ASSERT_TRUE(parsed.is_number_float()) << text;
    EXPECT_EQ(value, parsed.get<double>()) << text;
  }
}

struct TextCase {
  std::string input;
  std::string json;
};

TEST(JsonString, EscapesAndReplacesInvalidUtf8) {
  const TextCase cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(c.json, out) << c.json;
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(JsonString, AnyBytesGiveValidJsonAndValidTextSurvives) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 24);
  for (int i = 0; i < 5000; ++i) {
    std::string input(static_cast<std::size_t>(length(rng)), '\0');
    for (auto& c : input) c = static_cast<char>(byte(rng));
    std::string out;
    append_json_string(out, input);
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    if (valid_utf8(input)) {
      EXPECT_EQ(input, parsed.get<std::string>());
    }
  }
}

// The API's texts (worker, pool, device names) show no password of the
// process, in the form it was given or as the JSON escaping writes it, and
// a blank never leaves half an escape: the document stays valid.
TEST(JsonWriter, APasswordShowsInNoTextAndTheDocumentStaysValid) {
  std::vector<Secret> passwords;
  for (const std::string text : {R"(Tq8Zp\nvLw9)", "Rk4\x1bWm7Yx2Q"}) {
    const auto more = password_secrets(text);
    passwords.insert(passwords.end(), more.begin(), more.end());
  }
  const drovik::testing::ScopedSecrets secrets(passwords);
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {R"(GPU Tq8Zp\nvLw9)", R"("GPU ***")"}, {"GPU Tq8Zp\nvLw9", R"("GPU ***")"},
      {"GPU Rk4\x1bWm7Yx2Q", R"("GPU ***")"}, {"GPU \x1bWm7Yx2Q!", R"("GPU ***!")"},
      {"GPU 4090", R"("GPU 4090")"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.str(c.text);
    EXPECT_EQ(c.json, w.take()) << c.text;
  }
  std::mt19937 rng(5);
  const std::string pieces[] = {"Tq8Zp", "\\",  "n",   "\n",   "\x1b", "vLw9", "\"",
                                "u001b", "Rk4", "Wm7", "Yx2Q", "\\\\", "x"};
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), count(1, 12);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n) text += pieces[piece(rng)];
    JsonWriter w;
    w.str(text);
    const std::string out = w.take();
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    EXPECT_EQ(out.find("Tq8Zp\\\\nvLw9"), std::string::npos) << out;
    EXPECT_EQ(out.find("Tq8Zp\\nvLw9"), std::string::npos) << out;
  }
}

TEST(JsonWriter, NestsWithCommasAndNulls) {
  JsonWriter w;
  w.begin_object();
  w.key("b").begin_array().uint(1).num(2.0).str("x").boolean(false).end_array();
  w.key("a").begin_object().end_object();
  w.key("n").uint(std::optional<std::uint64_t>{});
  w.key("d").num(std::optional<double>{0.25});
  w.key("e").begin_array().end_array();
  w.end_object();
  EXPECT_EQ(R"({"b":[1,2.0,"x",false],"a":{},"n":null,"d":0.25,"e":[]})", w.take());
}

TEST(JsonWriterDeathTest, SortedObjectRefusesAKeyOutOfOrder) {
  EXPECT_DEATH(
      {
        JsonWriter w;
        w.begin_object(JsonWriter::Keys::sorted);
        w.key("b").uint(1);
        w.key("a").uint(2);
      },
      "check failed");
}

}  // namespace
}  // namespace drovik::api
