/*
 * Checks two promises tied to the process: a sealed in-memory file reads back exactly and refuses
 * writes and resizing, and a registered cleanup runs however the process exits. For the second, a
 * forked child does the exiting while the parent waits for it, then checks the exit status and
 * whether a marker file is gone.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/memory_file.h"
#include "platform/process.h"

namespace drovik::platform {
namespace {

TEST(MemoryFile, HoldsTheBytesAndCannotChange) {
  auto fd = sealed_memory_file("probe", "exact bytes");
  ASSERT_TRUE(fd) << fd.error().message;
  std::ifstream in("/proc/self/fd/" + std::to_string(*fd), std::ios::binary);
  EXPECT_EQ("exact bytes", std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(-1, ::write(*fd, "x", 1));
  // Shrinking and growing are tried separately, since a file can refuse one and still allow the
  // other.
  EXPECT_EQ(-1, ::ftruncate(*fd, 0));
  EXPECT_EQ(-1, ::ftruncate(*fd, 100));
  ::close(*fd);
}

// The cleanup takes no arguments, so the path is passed through this global. It must be set before
// the fork for the child to have it too.
std::filesystem::path g_marker;
void remove_marker() {
  std::filesystem::remove(g_marker);
}

TEST(ProcessExit, CleanupsRunOnExitProcessAndNormalExit) {
  for (bool through_exit_process : {true, false}) {
    g_marker = std::filesystem::temp_directory_path() /
               ("drovik-exit-" + std::to_string(::getpid()) + (through_exit_process ? "-a" : "-b"));
    std::ofstream(g_marker) << "x";
    std::fflush(nullptr);  // the child flushes on exit: nothing buffered is written twice
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      at_process_exit(remove_marker);
      if (through_exit_process) exit_process(3);
      std::exit(3);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_FALSE(std::filesystem::exists(g_marker)) << through_exit_process;
    std::filesystem::remove(g_marker);
  }
}

}  // namespace
}  // namespace drovik::platform
