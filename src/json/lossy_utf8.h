// A char iterator that reads a text as if each byte of no valid UTF-8
// sequence were U+FFFD, so that a peer's stray byte costs no copy of its
// whole text. Publishes how far it has read in the text, as
// ReadMarkIterator does; `mark` may be null (the end iterator needs none).
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "common/text.h"

namespace drovik::json {

class LossyUtf8Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  LossyUtf8Iterator() = default;
  LossyUtf8Iterator(const char* p, const char* end, const char** mark)
      : p_(p), end_(end), mark_(mark) {
    classify();
  }

  char operator*() const { return replacing_ ? kReplacement[step_] : *p_; }
  LossyUtf8Iterator& operator++() {
    if (replacing_) {
      if (++step_ < sizeof kReplacement - 1) return *this;
      replacing_ = false;
      step_ = 0;
      ++p_;
      classify();
    } else {
      ++p_;
      if (--left_ == 0) classify();
    }
    if (mark_) *mark_ = p_;
    return *this;
  }
  LossyUtf8Iterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // Steps at once over the ASCII characters from here on that `take`
  // accepts; how many. None from inside a character.
  template <typename Take>
  std::size_t skip_ascii(Take take) {
    if (replacing_ || left_ != 1) return 0;
    const char* start = p_;
    while (p_ != end_ && static_cast<unsigned char>(*p_) < 0x80 && take(*p_)) ++p_;
    if (p_ == start) return 0;
    classify();
    if (mark_) *mark_ = p_;
    return static_cast<std::size_t>(p_ - start);
  }
  friend bool operator==(const LossyUtf8Iterator& a, const LossyUtf8Iterator& b) {
    return a.p_ == b.p_ && a.step_ == b.step_;
  }

 private:
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";

  // At a character's first byte: how many bytes it has, or none that fit.
  void classify() {
    if (p_ == end_) return;
    if (static_cast<unsigned char>(*p_) < 0x80) {
      left_ = 1;
      return;
    }
    const auto c = decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (c) {
      left_ = c->size;
    } else {
      replacing_ = true;
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  const char** mark_ = nullptr;
  std::size_t left_ = 0;  // bytes of the current character still to read
  std::size_t step_ = 0;  // the byte of U+FFFD being read
  bool replacing_ = false;
};

}  // namespace drovik::json
