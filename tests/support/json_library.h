// The JSON library's strict SAX reader on its own, as the program's readers
// would call it without the syntax check in front: what the tests and the
// fuzz target compare the check and the program's readers with.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/read_mark_iterator.h"
#include "json/lossy_utf8.h"
#include "json/syntax.h"

namespace drovik::testing {

// The library's sax_parse of `text`, `mark` following how far it has read.
inline bool library_sax_parse(std::string_view text, nlohmann::json_sax<nlohmann::json>& handler,
                              const char** mark, json::InvalidUtf8 invalid) {
  const char* end = text.data() + text.size();
  *mark = text.data();
  if (invalid == json::InvalidUtf8::Replace) {
    return nlohmann::json::sax_parse(json::LossyUtf8Iterator(text.data(), end, mark),
                                     json::LossyUtf8Iterator(end, end, nullptr), &handler);
  }
  return nlohmann::json::sax_parse(ReadMarkIterator(text.data(), mark),
                                   ReadMarkIterator(end, nullptr), &handler);
}

// What the library says of a text: whether it reads it, and of its error
// the text, what it quotes and how far it had read.
struct LibraryVerdict {
  bool valid = true;
  std::string what;
  std::string last_read;
  std::size_t read = 0;
};

class VerdictRecorder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  VerdictRecorder(const char* const* mark, const char* begin) : mark_(mark), begin_(begin) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string& last_read,
                   const nlohmann::detail::exception& ex) override {
    verdict.valid = false;
    verdict.what = ex.what();
    verdict.last_read = last_read;
    verdict.read = static_cast<std::size_t>(*mark_ - begin_);
    return false;
  }

  LibraryVerdict verdict;

 private:
  const char* const* mark_;
  const char* begin_;
};

// `consistent`, when given, is told whether the library's result and its
// error agree (an error exactly when it does not read the text).
inline LibraryVerdict library_verdict(std::string_view text, json::InvalidUtf8 invalid,
                                      bool* consistent = nullptr) {
  const char* mark = text.data();
  VerdictRecorder recorder(&mark, text.data());
  const bool read = library_sax_parse(text, recorder, &mark, invalid);
  if (consistent != nullptr) *consistent = read == recorder.verdict.valid;
  return recorder.verdict;
}

}  // namespace drovik::testing
