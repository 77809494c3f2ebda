/*
 * Builds JSON by appending to one string, while a stack of open objects and arrays decides where
 * commas go. Each value first passes through before_value, which writes the comma in an array or
 * uses up the pending key in an object; between members the comma comes from key. Calls out of
 * order, such as a value without its key or a second top-level value, trip a check. Numbers have a
 * formatter of their own that also works without a writer.
 */
#include "api/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/check.h"
#include "common/peer_text.h"
#include "common/text.h"

namespace drovik::api {

void append_json_number(std::string& out, double value) {
  // The search for the exponent below relies on this exit: to_chars writes inf and nan without
  // one.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  DROVIK_CHECK(result.ec == std::errc{});
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');
  DROVIK_CHECK(e != std::string_view::npos);
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  // The shortest form of a double has at most 17 significant digits, so the bound cuts nothing
  // off. 1234.5 arrives as 1.2345e+03 and leaves the digits 12345 with exponent 3.
  char digits[24];
  std::size_t count = 0;
  for (const char c : mantissa)
    if (c != '.' && count < sizeof digits) digits[count++] = c;
  // atoi accepts the leading plus sign of an exponent such as +03; from_chars would not.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const std::string_view all(digits, count);

  if (negative) out += '-';
  const double magnitude = std::fabs(value);
  // Zero is named apart because it lies below 1e-5; its single digit and exponent 0 give 0.0.
  if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
    const int point = exponent + 1;  // digits before the decimal point
    // 0.00025 is 2.5e-04, so point is -3 and three zeros go between "0." and 25.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += all;
    } else if (static_cast<std::size_t>(point) >= count) {
      // 1200 has the digits 12 and point 4, so two zeros fill the gap before ".0".
      out += all;
      out.append(static_cast<std::size_t>(point) - count, '0');
      out += ".0";
    } else {
      out += all.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += all.substr(static_cast<std::size_t>(point));
    }
    return;
  }
  out += all.front();
  if (count > 1) {
    out += '.';
    out += all.substr(1);
  }
  out += 'e';
  // to_string drops the plus sign and leading zeros, turning e+16 into e16 and e-07 into e-7.
  out += std::to_string(exponent);
}

std::string json_number(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

void JsonWriter::before_value() {
  if (levels_.empty()) {
    DROVIK_CHECK(out_.empty());  // one top-level value
    return;
  }
  Level& level = levels_.back();
  if (level.object) {
    DROVIK_CHECK(after_key_);
    after_key_ = false;
    return;
  }
  if (!level.empty) out_ += ',';
  level.empty = false;
}

JsonWriter& JsonWriter::begin_object(Keys order) {
  before_value();
  out_ += '{';
  levels_.push_back(Level{true, order == Keys::sorted, true, {}});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // A key still waiting for its value also bars the close.
  DROVIK_CHECK(!levels_.empty() && levels_.back().object && !after_key_);
  levels_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back(Level{false, false, true, {}});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  // No pending key needs checking here, since key is accepted only directly inside an object.
  DROVIK_CHECK(!levels_.empty() && !levels_.back().object);
  levels_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  DROVIK_CHECK(!levels_.empty() && levels_.back().object && !after_key_);
  Level& level = levels_.back();
  // The comparison is strict, so a sorted object refuses a repeated key as well as one out of
  // order.
  DROVIK_CHECK(!level.sorted || level.empty || level.last_key < name);
  if (!level.empty) out_ += ',';
  level.empty = false;
  level.last_key = name;
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::str(std::string_view text) {
  before_value();
  // The texts are the user's and the plug-ins' (worker, pool, device names):
  // no password of the process shows in any form the escaping writes.
  std::string quoted;
  // Escaping comes first because the blanking looks for secrets in their escaped form. The quotes
  // are taken off and put back so that it works on the text between them alone.
  append_json_string(quoted, text);
  std::string inside = quoted.substr(1, quoted.size() - 2);
  blank_written_secrets(inside, WrittenAs::JsonString);
  out_ += '"';
  out_ += inside;
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::uint(std::uint64_t value) {
  before_value();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, result.ptr);
  return *this;
}

JsonWriter& JsonWriter::num(double value) {
  before_value();
  append_json_number(out_, value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

// An absent value still goes through null and so through before_value, which keeps commas and the
// pending key right.
JsonWriter& JsonWriter::uint(const std::optional<std::uint64_t>& value) {
  return value ? uint(*value) : null();
}

JsonWriter& JsonWriter::num(const std::optional<double>& value) {
  return value ? num(*value) : null();
}

std::string JsonWriter::take() {
  DROVIK_CHECK(levels_.empty() && !after_key_);
  return std::move(out_);
}

}  // namespace drovik::api
