// A response body written straight to an open file, for downloads too large
// to hold in memory. The file belongs to the caller; `reset` empties it so a
// retried attempt starts over.
#pragma once

#include "http/client.h"

namespace drovik::http {

class FileSink final : public BodySink {
 public:
  // `fd` open for writing; not owned.
  explicit FileSink(int fd) : fd_(fd) {}

  // Errors carry the OS reason ("write to file failed: No space left on device").
  Status write(std::string_view chunk) override;
  void reset() override;

 private:
  int fd_;
};

}  // namespace drovik::http
