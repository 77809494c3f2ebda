#include <cstdio>

#include <fmt/format.h>

#include "main/async_main.h"
#include "main/runtime.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace drovik;
  platform::return_large_blocks_when_freed();
  platform::ignore_broken_pipe_signal();  // console write errors are ignored, not fatal
  platform::record_arguments(argc, argv);

  auto runtime = startup::Runtime::create();
  if (!runtime) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", runtime.error().message);
    return 1;
  }
  const Status result = (*runtime)->block_on(startup::async_main());
  runtime->reset();  // stops the run time's threads before the process ends
  return startup::exit_code_for(result);
}
