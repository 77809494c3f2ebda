#include "json/sax_parse.h"

#include "common/read_mark_iterator.h"
#include "json/lossy_utf8.h"

namespace drovik::json {
namespace {

// Passes the library's events on to the handler. When the library reads a
// text cut short (`cut` given), it tells in place of the error it finds at the
// cut (or of its success, when the cut text happens to be whole) the error
// of the whole text.
//
// A type of this file alone: the library's reader instantiated with it has
// internal linkage, so the compiler inlines the reader's lexer as it does for
// a reader of one file (a 4 MB block template reads a sixth faster).
class Forwarder final : public SaxHandler {
 public:
  Forwarder(SaxHandler& inner, const char** read_to, const JsonSyntax* cut = nullptr,
            const char* error_at = nullptr)
      : inner_(inner), read_to_(read_to), cut_(cut), error_at_(error_at) {}

  bool null() override { return inner_.null(); }
  bool boolean(bool v) override { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) override { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override {
    return inner_.number_float(v, s);
  }
  bool string(string_t& v) override { return inner_.string(v); }
  bool binary(binary_t& v) override { return inner_.binary(v); }
  bool start_object(std::size_t n) override { return inner_.start_object(n); }
  bool key(string_t& v) override { return inner_.key(v); }
  bool end_object() override { return inner_.end_object(); }
  bool start_array(std::size_t n) override { return inner_.start_array(n); }
  bool end_array() override { return inner_.end_array(); }
  bool parse_error(std::size_t at, const std::string& last_read,
                   const nlohmann::detail::exception& ex) override {
    if (cut_ == nullptr) return inner_.parse_error(at, last_read, ex);
    return report();
  }

  bool reported() const { return reported_; }

  bool report() {
    reported_ = true;
    *read_to_ = error_at_;
    const std::size_t at = cut_->position.chars_read_total;
    if (cut_->id == 406) return inner_.parse_error(at, cut_->last_read, cut_->out_of_range());
    return inner_.parse_error(at, cut_->last_read, cut_->parse_error());
  }

 private:
  SaxHandler& inner_;
  const char** read_to_;
  const JsonSyntax* cut_;
  const char* error_at_;
  bool reported_ = false;
};

bool library_parse(std::string_view text, Forwarder& handler, const char** read_to,
                   InvalidUtf8 invalid) {
  const char* end = text.data() + text.size();
  constexpr auto kFormat = nlohmann::json::input_format_t::json;
  if (invalid == InvalidUtf8::Replace) {
    return nlohmann::json::sax_parse(LossyUtf8Iterator(text.data(), end, read_to),
                                     LossyUtf8Iterator(end, end, nullptr), &handler, kFormat,
                                     /*strict=*/true, /*ignore_comments=*/false);
  }
  return nlohmann::json::sax_parse(ReadMarkIterator(text.data(), read_to),
                                   ReadMarkIterator(end, nullptr), &handler, kFormat,
                                   /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace

bool sax_parse_json(std::string_view text, SaxHandler& handler, const char** read_to,
                    InvalidUtf8 invalid) {
  const char* mark = text.data();
  if (read_to == nullptr) read_to = &mark;
  *read_to = text.data();
  Forwarder whole(handler, read_to);
  // A text too short to make a long quote (replaced bytes read as three
  // characters) goes straight to the library: a pool's usual line.
  const std::size_t most_characters = text.size() * (invalid == InvalidUtf8::Replace ? 3 : 1);
  if (most_characters <= kMaxJsonQuote) return library_parse(text, whole, read_to, invalid);
  const JsonSyntax syntax = check_json_syntax(text, invalid);
  if (syntax.valid || syntax.quoted <= kMaxJsonQuote) {
    return library_parse(text, whole, read_to, invalid);
  }
  Forwarder cut(handler, read_to, &syntax, text.data() + syntax.read);
  const bool read = library_parse(text.substr(0, syntax.cut), cut, read_to, invalid);
  // The handler's own refusal, before the cut, stands.
  if (cut.reported() || !read) return read;
  return cut.report();
}

}  // namespace drovik::json
