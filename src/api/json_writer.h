// Compact JSON text for the monitoring documents.
//
// The writer never fails: a number that is not finite is written as null and
// invalid UTF-8 in a text (a plug-in's or the GPU library's device name) as
// U+FFFD, one per invalid byte, and no password of the process shows in a
// text (`blank_written_secrets`). Strings are written by
// `append_json_string` (common/text.h). Not thread-safe; one writer per
// document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace drovik::api {

// The shortest decimal that reads back to `value`: a whole value keeps one
// fractional zero (1200.0), magnitudes from 1e-5 to below 1e16 are written in
// plain notation, others as 1e16 or 2.5e-7; NaN and infinities as null.
void append_json_number(std::string& out, double value);
std::string json_number(double value);

class JsonWriter {
 public:
  // Sorted objects check that every key comes after the one before: documents
  // whose keys must be in ascending byte order are written in that order.
  enum class Keys { declared, sorted };

  JsonWriter& begin_object(Keys order = Keys::declared);
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next member's name; `name` must outlive the enclosing object.
  JsonWriter& key(std::string_view name);

  JsonWriter& str(std::string_view text);
  JsonWriter& uint(std::uint64_t value);
  JsonWriter& num(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& uint(const std::optional<std::uint64_t>& value);
  JsonWriter& num(const std::optional<double>& value);

  // The finished text; every object and array must be closed.
  std::string take();

 private:
  struct Level {
    bool object = false;
    bool sorted = false;
    bool empty = true;
    std::string_view last_key;
  };
  void before_value();

  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace drovik::api
