// A library a test preloads into the program (LD_PRELOAD): its initialiser
// runs while the loader starts the program's libraries, before main, and
// holds the start there until the test lets it go, as dozens of libraries
// starting on a loaded machine do. A stop request the test sends meanwhile
// comes before main.
//
// It waits only when DROVIK_TEST_PRELOAD_STARTED and
// DROVIK_TEST_PRELOAD_RELEASE name files and the second one does not exist
// yet (a process the program starts later goes on at once): it creates the
// first, then waits until the second exists.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "support/patience.h"

namespace {

bool exists(const char* path) {
  return ::access(path, F_OK) == 0;
}

[[gnu::constructor]] void hold_the_start() {
  const char* started = std::getenv("DROVIK_TEST_PRELOAD_STARTED");
  const char* release = std::getenv("DROVIK_TEST_PRELOAD_RELEASE");
  if (started == nullptr || release == nullptr || exists(release)) return;
  const int fd = ::open(started, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Only a hang of the test reaches the bound; the program then starts.
  const auto give_up = std::chrono::steady_clock::now() + drovik::testing::kPatience;
  while (!exists(release) && std::chrono::steady_clock::now() < give_up) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace
