// Anonymous in-memory files whose contents can no longer change.
#pragma once

#include <string_view>

#include "common/status.h"

namespace drovik::platform {

// A new in-memory file (close-on-exec) holding exactly `bytes`, sealed so that
// nobody can write, grow or shrink it any more. The caller owns the returned
// descriptor; "/proc/self/fd/N" opens it by path (for dlopen). The error
// names the step and the OS reason.
Expected<int> sealed_memory_file(std::string_view name, std::string_view bytes);

}  // namespace drovik::platform
