// The autotune cache of the GPU back-end plug-ins: where it lives, the check
// that deletes a cache written for another program version, other drivers or
// other GPUs, and the reset asked for with --reset-autotune.
//
// Nothing here writes the cache; the plug-ins do. All of it runs once, on
// start-up's task, before any GPU worker exists. The check is serialised by a
// process-wide lock; the reset takes none. Deletion never follows a symbolic
// link at or inside what it removes: a link is removed as a link (a linked
// ~/.nv folder is entered to find its ComputeCache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "log/startup_note.h"

namespace drovik::devices {

inline constexpr std::size_t kMaxAutotuneCacheBytes = 16 * 1024 * 1024;

// The cache document as this program reads it; the plug-ins' `entries` are
// checked for shape only and not kept.
struct AutotuneCacheFile {
  std::uint32_t schema = 2;
  std::string app_version;
  std::string driver_signature;
  std::string gpu_inventory_signature;
};

// Reads a cache document: one JSON object (or an array of its five values in
// order) with `schema` (an unsigned 32-bit integer literal, which must be 2)
// and `entries` (text → text → text) required, the three texts optional;
// other keys are skipped. Nullopt for anything else: a duplicate of the five
// keys, null, a wrong type, trailing text, a byte-order mark, invalid UTF-8.
std::optional<AutotuneCacheFile> parse_autotune_cache(std::string_view text);

// $HOME/.cache/zizareduru/autotune-cache.json; with HOME unset, empty or not
// absolute, "autotune-cache.json" beside the executable.
std::filesystem::path autotune_cache_path();

// DROVIK_PACKAGE_VERSION trimmed, else (unset, not UTF-8, blank) the
// program's own version.
std::string current_program_version();

struct CurrentSignatures {
  std::string driver;
  std::string gpus;
};
using SignatureSource = std::function<CurrentSignatures()>;

// Outcome of a check: nullopt when nothing changed (no cache, or a current
// one); a message when a stale cache was deleted; an error (its text is the
// whole message) when a stale cache could not be deleted, and is kept.
using AutotuneCheck = Expected<std::optional<std::string>>;

// Deletes one file; the error text is the OS error text.
using CacheRemover = std::function<Status(const std::filesystem::path&)>;
Status remove_file(const std::filesystem::path& path);

// Checks the cache at `path` against the current version and the texts from
// `signatures`, which is called only when a cache file exists. A cache that
// cannot be read (no access, a folder, a FIFO) counts as stale. `remove`
// deletes a stale cache (`remove_file` when empty).
AutotuneCheck check_autotune_cache(const std::filesystem::path& path,
                                   const SignatureSource& signatures,
                                   const CacheRemover& remove = {});
// The check of `autotune_cache_path` against the inventory's signatures.
AutotuneCheck load_autotune_cache();

// Runs the check and appends at most one note. `algo` is --algo as the user
// typed it (unset when not given).
void report_autotune_cache(const std::optional<std::string>& algo,
                           std::vector<log::StartupNote>& notes,
                           const SignatureSource& signatures = {});

// Sets VESKA_FORCE_AUTOTUNE=1 for the plug-ins of this process.
void force_fresh_autotune();

// Deletes the autotune cache, the legacy CUDA launch-profile file and
// $HOME/.nv/ComputeCache, in that order; missing items are skipped. Success:
// one text per item deleted. Failure: the OS error text of the first item
// that could not be deleted; later items are not tried.
Expected<std::vector<std::string>> reset_autotune_state();

// Start-up's autotune step: with `reset_autotune`, forces a fresh autotune
// and resets (notes for what was deleted); then, always, the cache report.
// A failed reset returns an error whose text is the whole line to log at
// Error level ("Failed to reset autotune state: ..."); start-up then exits
// with code 2. Otherwise notes are appended and it succeeds.
Status prepare_autotune_state(bool reset_autotune, const std::optional<std::string>& algo,
                              std::vector<log::StartupNote>& notes);

}  // namespace drovik::devices
