#include "http/file_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drovik::http {

Status FileSink::write(std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error("write to file failed: {}", std::strerror(errno));
    if (n == 0) return make_error("write to file failed: no bytes accepted");
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void FileSink::reset() {
  // A failure here shows as a wrong length or a failed write later.
  (void)::ftruncate(fd_, 0);
  (void)::lseek(fd_, 0, SEEK_SET);
}

}  // namespace drovik::http
