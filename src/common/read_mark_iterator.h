// A char iterator for a JSON reader that publishes how far the reader has
// read, so that errors and values found between tokens can name their place
// in the text. `mark` may be null (the end iterator needs none).
#pragma once

#include <cstddef>
#include <iterator>

namespace drovik {

class ReadMarkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReadMarkIterator() = default;
  ReadMarkIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  ReadMarkIterator& operator++() {
    ++p_;
    if (mark_) *mark_ = p_;
    return *this;
  }
  ReadMarkIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  friend bool operator==(const ReadMarkIterator& a, const ReadMarkIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_ = nullptr;
  const char** mark_ = nullptr;
};

}  // namespace drovik
