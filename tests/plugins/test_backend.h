// A GPU back end that computes on the CPU, for testing the GPU path without a
// GPU. It is built twice from one source:
//   - the static library `drovik_test_backend`, whose objects tests create
//     directly (`make_entry`, `create_plugin`), and
//   - the module `drovik_test_backend.so` (plus the variants below), which a
//     test copies into its own temporary folder under a name the host looks
//     for ("vecnocuda.so", ...) and lets the real host load.
//
// It hashes with the project's own functions: candidate nonces for memhash,
// hoohash, cryptix and capstash; checked results for xelishash and pearl
// (pearl results carry the proof "proof-{nonce as 16 hex digits}").
//
// Behaviour is chosen by a text of "key=value" items separated by ";" (values
// percent-decoded, so "%0A" is a line break and "%3B" a ";"). The module reads
// it from the variable DROVIK_TEST_BACKEND when `_plugin_create` runs.
//   gpus=N            entries per `workers` call (1)
//   enabled=0         the plug-in does not take part in mining
//   plugin=fail       `_plugin_create` creates no plug-in (error "test back end refused to start")
//   definition=error  the definition comes back as the error
//                     "test back end cannot extend the command line"
//   options=refuse    `process_options` fails with "test back end refuses its options"
//   label=TEXT        worker label, "{i}" replaced by the entry index ("#{i} Test GPU")
//   entry_label=TEXT  entry label ("#{i} Test GPU (entry)")
//   create=ok|none|error|throw|hang   outcome of `create_worker`
//   create_error=TEXT the error text of create=error
//   create_delay_ms=N `create_worker` sleeps first
//   sync=ok|fail|hang fail: `sync_failures` times (all when unset), then ok
//   sync_failures=N   counted over every worker of the device, for the life of
//                     the plug-in (every entry of that index that `workers`
//                     gave; an entry from `make_entry` alone is a device of
//                     its own): with sync=fail, the device fails N batches,
//                     then recovers
//   failing_syncs=A-B,C-D   with sync=fail, the device's syncs A to B and C to
//                     D fail (counted as for sync_failures, from 1) and the
//                     rest succeed; in place of sync_failures
//   failing=I,J       with sync=fail, only the entries with these indices fail
//                     (all when unset)
//   recover=ok|fail   copy=ok|fail
//   candidates=honest|wrong   wrong: nonces whose hash misses the target
//   results=auto|none|honest|all|forged   auto: honest for xelishash and
//                     pearl, else none; all: every hashed nonce, met or not;
//                     forged: a missing nonce claimed with hash 0
//   proof=0           pearl results without a proof
//   extra_candidates=N, extra_results=N   copies of the first one appended
//   nonces=N, hashes=N   per batch (256; hashes = nonces)
//   hashed=N          at most this many of a batch's nonces are really hashed (4096)
//   start=N           first value of the back end's own nonce counter (0);
//                     entry i starts i * 2^24 further
//   release_file=PATH the "hang" modes wait until this file exists
//   release_text=TEXT ... and holds TEXT (the program's own log, say, for a
//                     sync held until the host tells of its close)
//   hang_from=N       sync=hang holds only the device's N-th sync and later
//                     ones (counted as for sync_failures, from 1)
//   throw=OP,OP       these operations throw (label, load, update_target,
//                     launch, sync, recover, copy, take_results, nonces, workers, options)
//
// Journal: every call worth checking is recorded as one line, in memory and,
// when DROVIK_TEST_BACKEND_JOURNAL names a file, appended there (so it
// survives the library's unloading); each batch writes "{name}: launch ..."
// and, once copied, "{name}: candidates N" with the count of candidate
// nonces handed back. The module keeps none in memory: nothing
// reads them there, and a program that mines for hours would grow by one line
// a batch. The module records "unload {name}" from its destructor. Lines name
// the plug-in by its file's base name ("vecnocuda").
//
// Module variants: drovik_test_backend_nocreate.so (no `_plugin_create`),
// drovik_test_backend_badabi.so (ABI version one higher),
// drovik_test_backend_noabi.so (no version symbol).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "plugin_abi/plugin_abi.h"

namespace drovik::test_backend {

inline constexpr const char* kConfigVariable = "DROVIK_TEST_BACKEND";
inline constexpr const char* kJournalVariable = "DROVIK_TEST_BACKEND_JOURNAL";

struct Config {
  std::string name = "test";  // the plug-in's name in the journal and its option
  int gpus = 1;
  bool enabled = true;
  bool plugin_fails = false;
  bool definition_error = false;
  bool refuse_options = false;
  std::string label = "#{i} Test GPU";
  std::string entry_label = "#{i} Test GPU (entry)";
  std::string create = "ok";
  std::string create_error = "no device";
  int create_delay_ms = 0;
  std::string sync = "ok";
  std::optional<int> sync_failures;
  std::vector<std::pair<int, int>> failing_syncs;
  std::set<int> failing;
  bool recover_fails = false;
  bool copy_fails = false;
  bool wrong_candidates = false;
  std::string results = "auto";
  bool proof = true;
  std::size_t extra_candidates = 0;
  std::size_t extra_results = 0;
  std::uint64_t nonces = 256;
  std::optional<std::uint64_t> hashes;
  std::uint64_t start = 0;
  std::uint64_t hashed = 4096;
  std::string release_file;
  std::string release_text;
  int hang_from = 1;
  std::set<std::string> throws;
};

// Error for an unknown key or a value that does not read.
Expected<Config> parse_config(std::string_view text);

// The plug-in's option: "--{name}-level" (a number), checked by plug-in code.
std::string option_name(const Config& config);

plugin_abi::Owned<plugin_abi::GpuWorkerSpec> make_entry(const Config& config, int index);
plugin_abi::Owned<plugin_abi::MiningPlugin> make_plugin(const Config& config);

// What `_plugin_create` does with `config`.
void plugin_create(const Config& config, plugin_abi::PluginCreateResult& result,
                   plugin_abi::PluginDefinition definition);

void journal(std::string line);
void journal_to_file(const std::string& line);  // safe while the module unloads
void keep_journal_in_memory(bool keep);         // true at first
std::vector<std::string> journal_lines();       // this copy of the code's lines
void clear_journal();

}  // namespace drovik::test_backend
