// The binary interface between drovik and its GPU back-end plug-ins.
//
// A back end is a shared library built with the same compiler and standard
// library as drovik. It exports two symbols:
//   - `drovik_plugin_abi_version` (a `std::uint32_t`), which the host compares
//     with `kPluginAbiVersion` before it calls anything else, and
//   - `_plugin_create` (type `PluginCreateFn`), which extends the command-line
//     definition with the back end's options and creates its `MiningPlugin`.
//
// Objects made by a back end are released by the back end: every class below
// has a protected destructor and a `release()` that runs the library's own
// `delete`. `Owned<T>` calls it. The host keeps the library loaded while any
// object from it exists.
//
// No exception may leave a back-end call; the host still wraps every call and
// treats an escaped exception as that call's error. Errors cross as
// `std::optional<std::string>` (nullopt is success), values as standard types.
//
// Threading: a `MiningPlugin` is used by one thread at a time (start-up, then
// the client loop). Each `GpuWorkerSpec` and the `GpuWorker` it creates are
// used only by the GPU worker thread that owns them.
//
// Bump `kPluginAbiVersion` on any change to this header, to `cli::Command`,
// `cli::Matches` or `pow::Algorithm`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/command.h"
#include "pow/algorithm.h"

namespace drovik::plugin_abi {

inline constexpr std::uint32_t kPluginAbiVersion = 1;
inline constexpr const char* kAbiVersionSymbol = "drovik_plugin_abi_version";
inline constexpr const char* kCreateSymbol = "_plugin_create";

// An error text, or nullopt for success.
using ErrorText = std::optional<std::string>;

template <typename T>
struct Release {
  void operator()(T* object) const noexcept {
    if (object != nullptr) object->release();
  }
};
// A back-end object owned by its holder; destroying it calls `release()`.
template <typename T>
using Owned = std::unique_ptr<T, Release<T>>;

// A job as a back end sees it: a view of the worker thread's own copy, valid
// only during the call it is passed to. Absent byte blocks are empty spans.
struct WorkView {
  pow::Algorithm algorithm = pow::Algorithm::Memhash;
  std::uint64_t state_id = 0;
  std::array<std::uint64_t, 4> target{};  // share target, least significant limb first
  std::uint64_t nonce_mask = 0;
  std::uint64_t nonce_fixed = 0;
  std::uint64_t timestamp = 0;
  std::span<const std::uint8_t> pow_prefix;       // 72 bytes, always present
  std::span<const std::uint8_t> xelis_work;       // 112 bytes or empty
  std::span<const std::uint8_t> capstash_header;  // 76 bytes or empty
  std::span<const std::uint8_t> pearl_header;     // 76 bytes or empty
};

// A result the back end checked itself.
struct GpuResult {
  std::optional<std::string> proof;     // travels with a Pearl share
  std::uint64_t nonce = 0;              // complete nonce, nonce_fixed merged in
  std::array<std::uint64_t, 4> hash{};  // least significant limb first
};

class GpuWorker {
 public:
  virtual void release() noexcept = 0;

  virtual std::string label() = 0;
  virtual void load_work(std::span<const std::uint8_t, 72> pow_prefix, const WorkView& work) = 0;
  virtual void load_xelis_work(std::span<const std::uint8_t, 112> xelis_work,
                               const WorkView& work) = 0;
  virtual void load_capstash_work(std::span<const std::uint8_t, 76> header,
                                  const WorkView& work) = 0;
  virtual void load_pearl_work(std::span<const std::uint8_t, 76> header, const WorkView& work) = 0;
  virtual void update_target(const WorkView& work) = 0;
  // `start_list`: none for Memhash, Hoohash, Cryptix and XelisHash; one
  // range start below 2^32 for CapStash; one complete nonce per entry for
  // Pearl.
  virtual void launch_batch(std::optional<std::span<const std::uint64_t>> start_list,
                            std::uint64_t nonce_mask, std::uint64_t nonce_fixed,
                            std::uint64_t timestamp) = 0;
  virtual ErrorText sync() = 0;
  virtual ErrorText recover() = 0;
  virtual std::uint64_t nonces_per_batch() = 0;
  virtual std::uint64_t hashes_per_batch() = 0;
  // The host hands an empty list; the back end leaves exactly the candidate
  // nonces of the batch in it (0 is a nonce like any other).
  virtual ErrorText copy_output(std::vector<std::uint64_t>& candidates) = 0;
  // Results the back end checked itself; nullopt: re-check the candidates.
  virtual std::optional<std::vector<GpuResult>> take_results() = 0;

 protected:
  ~GpuWorker() = default;
};

// What `create_worker` gives: a worker, an error, or neither (the back end
// declines this GPU without an error).
struct CreateWorkerResult {
  Owned<GpuWorker> worker;
  ErrorText error;
};

class GpuWorkerSpec {
 public:
  virtual void release() noexcept = 0;

  virtual void reserved() = 0;  // never called by the host
  virtual std::string label() = 0;
  virtual CreateWorkerResult create_worker() = 0;

 protected:
  ~GpuWorkerSpec() = default;
};

class MiningPlugin {
 public:
  virtual void release() noexcept = 0;

  virtual void reserved() = 0;  // never called by the host
  virtual std::string name() = 0;
  virtual bool is_enabled() = 0;
  // A fresh list on every call; the caller owns the entries.
  virtual std::vector<Owned<GpuWorkerSpec>> workers() = 0;
  virtual ErrorText process_options(const cli::Matches& plugin_args) = 0;

 protected:
  ~MiningPlugin() = default;
};

// The command-line definition handed from plug-in to plug-in. A plug-in that
// cannot extend it sets `error`; later plug-ins get it unchanged and start-up
// ends with that error.
struct PluginDefinition {
  cli::Command command;
  ErrorText error;
};

struct PluginCreateResult {
  Owned<MiningPlugin> plugin;   // none when creation failed
  PluginDefinition definition;  // always handed back
  ErrorText error;              // set when `plugin` is none
};

// `_plugin_create(result, definition)`: the definition is moved in and must
// come back in `result.definition`.
using PluginCreateFn = void (*)(PluginCreateResult& result, PluginDefinition definition);

}  // namespace drovik::plugin_abi
