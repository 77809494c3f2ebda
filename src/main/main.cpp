#include <cstdio>

#include <fmt/format.h>

#include "common/shutdown.h"
#include "log/console.h"
#include "main/async_main.h"
#include "main/ctrl_c.h"
#include "main/runtime.h"
#include "platform/process.h"
#include "protowire/vecnod.h"

namespace {

// Ctrl-C and SIGTERM wait from the very start until their watcher runs: the
// executable's pre-initialisers run before any shared library's initialiser,
// so a request while the loader starts those (dozens of libraries on a
// loaded machine take a while) is taken by main instead of ending the
// process. Only the loader's relocation comes before.
void hold_stop_signals_early(int, char**, char**) {
  drovik::platform::hold_stop_signals();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kHoldStopSignalsEarly)(int, char**, char**) = &hold_stop_signals_early;

}  // namespace

int main(int argc, char** argv) {
  using namespace drovik;
  // The stop signals are held again, should a library's initialiser have
  // let them through. No thread exists yet: every thread started later
  // inherits the mask and the stack size below, and the malloc settings
  // hold from its first allocation.
  platform::hold_stop_signals();
  platform::keep_address_space_modest();
  platform::return_large_blocks_when_freed();
  platform::load_unwinder();
  platform::ignore_broken_pipe_signal();  // console write errors are ignored, not fatal
  platform::record_arguments(argc, argv);
  drovik::protowire::prepare_vecnod_messages();

  auto runtime = startup::Runtime::create();
  if (!runtime) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", runtime.error().message);
    return 1;
  }
  auto shutdown = std::make_shared<ShutdownSignal>();
  if (const Status watching =
          startup::start_ctrl_c_watcher((*runtime)->context().get_executor(), shutdown);
      !watching) {
    log::log_line("WARN",
                  fmt::format("Ctrl-C handling is not available; stop the miner another way: {}",
                              watching.error().message),
                  false);
  }
  // This thread takes every request from now on; the run time's threads
  // keep them held back.
  platform::let_through_stop_signals();
  const Status result = (*runtime)->block_on(startup::async_main(shutdown));
  platform::hold_stop_signals();  // the run is over: a late request changes nothing
  runtime->reset();               // stops the run time's threads before the process ends
  return startup::exit_code_for(result);
}
