// The running process as the OS sees it: its arguments, environment,
// executable, temporary folder, id and exit.
//
// Everything here is thread-safe except `set_env`/`unset_env`, which change the
// process environment: call them only while no other thread reads it (start-up,
// before workers and plug-ins run).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace drovik::platform {

// SIGINT and SIGTERM, the stop requests. `main` holds them back first thing,
// before any thread starts: every thread inherits the mask, so a request
// waits, pending, until the handler is installed; then `main` lets them
// through to its own thread alone, which takes every request. A program
// started by exec keeps the mask: the caller lets them through first.
void hold_stop_signals();
void let_through_stop_signals();

// Makes a write to a closed pipe or socket fail with an error (EPIPE) that
// the writer handles, instead of killing the process. `main` calls it early.
void ignore_broken_pipe_signal();

// Gives every allocation of a megabyte or more (a node's answer, a
// template's transactions, a block being submitted) pages of its own that go
// back to the system when it is freed. glibc would otherwise raise that bound
// to the largest block freed so far (up to 32 MiB) and keep what is freed in
// the heap of the thread that had it, so a node sending tens of megabytes a
// second left the process holding hundreds of them. `main` calls it before
// any thread starts.
void return_large_blocks_when_freed();

// Keeps the address space the process reserves modest, so that it runs
// under an address-space limit (ulimit -v, prlimit --as): at most two malloc
// arenas (each further one reserves 64 MiB, and glibc makes up to eight per
// processor) and stacks of at most 2 MiB for threads started later without a
// size of their own (the default is the stack limit, 8 MiB as a rule).
// `main` calls it before any thread starts.
void keep_address_space_modest();

// Loads the unwinder glibc needs to pass an exception through its own
// frames (std::call_once). It does so at the first such exception and ends
// the process ("libgcc_s.so.1 must be installed for unwinding to work") when
// memory has run out by then, as in an out-of-memory exception. `main` calls
// it at start.
void load_unwinder();

// Records the process arguments; `main` calls it once, at start.
void record_arguments(int argc, const char* const* argv);

// The argument list: element 0 the program path as invoked, then every
// argument unchanged. When nothing was recorded (or argv was empty) the list
// holds the executable's full path alone.
std::vector<std::string> arguments();

// The value of an environment variable, or nullopt when it is unset.
std::optional<std::string> get_env(std::string_view name);
// Fails for an empty name or one holding "=" or a NUL byte, or a value holding NUL.
Status set_env(std::string_view name, std::string_view value);
Status unset_env(std::string_view name);

// Full path of the running executable (/proc/self/exe).
Expected<std::filesystem::path> executable_path();

// $TMPDIR when set to an absolute path, else /tmp.
std::filesystem::path temp_dir();

std::uint32_t process_id();

// Registers `cleanup` to run once when the process ends, by `exit_process` or
// by a normal return from main. Cleanups must be thread-safe and quick (they
// may run while other threads still work); each runs at most once.
void at_process_exit(void (*cleanup)());

// Flushes standard output and standard error, runs the `at_process_exit`
// cleanups, then ends the process at once with `code` (no static
// destructors: other threads may still be running).
[[noreturn]] void exit_process(int code);

}  // namespace drovik::platform
