// Feeds arbitrary bytes to the reader of node answers (parse_bounded_json)
// and to the syntax check every JSON reader runs first.
//
// The first byte picks the budget and the UTF-8 mode. Besides "no crash" and
// the RSS limit the run sets:
// - an answer the reader accepts is the document the library's plain reader
//   builds of the same text (invalid UTF-8 replaced first, in that mode);
// - the check's verdict is the library's, and of an error its text, its
//   quote and how far the text had been read;
// - the library, reading the text only up to where the check cuts it,
//   quotes no more than the bound the check was given.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/bounded_json.h"
#include "json/lossy_utf8.h"
#include "json/syntax.h"
#include "support/json_library.h"

namespace {

using drovik::json::InvalidUtf8;

void require(bool condition) {
  if (!condition) std::abort();
}

// The library's quote counts characters, each control character written as
// "<U+XXXX>".
std::size_t quoted_chars(const std::string& quote) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < quote.size(); ++n) {
    i += quote.compare(i, 3, "<U+") == 0 && quote.size() - i >= 8 ? 8 : 1;
  }
  return n;
}

std::string replaced(std::string_view text) {
  const char* end = text.data() + text.size();
  return std::string(drovik::json::LossyUtf8Iterator(text.data(), end, nullptr),
                     drovik::json::LossyUtf8Iterator(end, end, nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const InvalidUtf8 invalid = (pick & 1) != 0 ? InvalidUtf8::Replace : InvalidUtf8::Refuse;

  // The check against the library, with the bound far above any input...
  bool consistent = false;
  const auto library = drovik::testing::library_verdict(text, invalid, &consistent);
  require(consistent);
  const auto whole = drovik::json::check_json_syntax(text, invalid);
  require(whole.valid == library.valid);
  if (!whole.valid) {
    require(whole.what() == library.what);
    require(whole.last_read == library.last_read);
    require(whole.read == library.read);
  }
  // ...and with a small one: the text cut where the check says is read with
  // a quote no longer than the bound.
  const std::size_t bound = drovik::json::kJsonQuoteTail + (pick >> 4);
  const auto small = drovik::json::check_json_syntax(text, invalid, bound);
  require(small.valid == whole.valid);
  if (!small.valid && small.quoted > bound) {
    require(small.cut <= text.size());
    const auto cut = drovik::testing::library_verdict(text.substr(0, small.cut), invalid);
    if (!cut.valid) require(quoted_chars(cut.last_read) <= bound);
    require(small.what().size() < 400);
  }

  // The reader within a small budget.
  const drovik::json::JsonBudget budget{.max_depth = 1u + ((pick >> 1) & 7),
                                        .max_values = 1u + ((pick >> 4) & 15) * 8,
                                        .max_items = 1u + ((pick >> 3) & 7) * 4,
                                        .max_string_bytes = 1u + ((pick >> 5) & 7) * 16};
  const auto read = drovik::json::parse_bounded_json(text, budget, invalid);
  if (!read) return 0;
  const auto plain = invalid == InvalidUtf8::Replace
                         ? nlohmann::json::parse(replaced(text), nullptr, false)
                         : nlohmann::json::parse(text, nullptr, false);
  require(!plain.is_discarded());
  require(*read == plain);
  return 0;
}
