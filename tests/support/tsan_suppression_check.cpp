// Checks the ThreadSanitizer suppression linked into the test binaries
// (tsan_suppressions.cpp) with two threads on one any_io_executor holding a
// strand, which Asio keeps on the heap with a shared count. The steps are
// ordered by relaxed flags, which order nothing for ThreadSanitizer.
//
//   tsan_suppression_check fenced    two owners release their copies, the
//       last one deletes: correct code, which must not be reported.
//   tsan_suppression_check unlocked  one thread copies the executor while the
//       other replaces it, unlocked: the copy reads the strand the
//       replacement deleted, which must be reported as a use after free.
//
// The smoke script (scripts/tsan-smoke.sh) runs both and reads the output.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

void wait_for(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_relaxed)) std::this_thread::yield();
}

void fenced(asio::io_context& io) {
  asio::any_io_executor last = asio::make_strand(asio::any_io_executor(io.get_executor()));
  std::atomic<bool> released{false};
  std::thread other([copy = last, &released]() mutable {
    copy = asio::any_io_executor();  // not the last owner: no delete here
    released.store(true, std::memory_order_relaxed);
  });
  wait_for(released);
  last = asio::any_io_executor();  // the last owner deletes
  other.join();
}

void unlocked(asio::io_context& io) {
  asio::any_io_executor shared = asio::make_strand(asio::any_io_executor(io.get_executor()));
  std::atomic<bool> read{false};
  std::atomic<bool> replaced{false};
  std::thread copier([&] {
    // A copy read in two steps with the replacement in between: the strand
    // is found, then read (only read, so the program itself goes on).
    const Strand* target = shared.target<Strand>();
    read.store(true, std::memory_order_relaxed);
    wait_for(replaced);
    std::printf("read a deleted strand on %p\n", static_cast<void*>(&target->context()));
  });
  wait_for(read);
  shared = asio::any_io_executor();  // the only owner: deletes the strand
  replaced.store(true, std::memory_order_relaxed);
  copier.join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  asio::io_context io;
  if (mode == "fenced") {
    fenced(io);
  } else if (mode == "unlocked") {
    unlocked(io);
  } else {
    std::fprintf(stderr, "usage: tsan_suppression_check fenced|unlocked\n");
    return 2;
  }
  return 0;
}
