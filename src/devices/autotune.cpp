#include "devices/autotune.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/text.h"
#include "common/version.h"
#include "devices/signatures.h"
#include "json/sax_parse.h"
#include "platform/pci_bus.h"
#include "platform/process.h"

namespace drovik::devices {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Event reader for the cache document. It keeps the schema and the three
// texts and checks the shape of everything else as it streams by.
class CacheReader : public nlohmann::json_sax<Json> {
 public:
  std::optional<AutotuneCacheFile> result() const {
    if (!finished_) return std::nullopt;
    const bool complete = array_ ? position_ == kSlots : (seen_[kSchema] && seen_[kEntries]);
    if (!complete || file_.schema != 2) return std::nullopt;
    return file_;
  }

  bool null() override { return value(Value::Other); }
  bool boolean(bool) override { return value(Value::Other); }
  bool number_integer(number_integer_t) override { return value(Value::Other); }
  bool number_unsigned(number_unsigned_t number) override { return value(Value::Unsigned, number); }
  bool number_float(number_float_t, const string_t&) override { return value(Value::Other); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& text) override { return value(Value::Text, 0, &text); }
  bool start_object(std::size_t) override { return value(Value::Object); }
  bool start_array(std::size_t) override { return value(Value::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skip_ > 0 || entries_ > 0) return true;
    slot_ = kSkip;
    for (int i = 0; i < kSlots; ++i) {
      if (name == kKeys[i]) slot_ = i;
    }
    if (slot_ == kSkip) return true;
    if (seen_[slot_]) return false;  // a known key given twice
    seen_[slot_] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Value { Unsigned, Text, Object, Array, Other };
  static constexpr int kSkip = -1;
  static constexpr int kSchema = 0;
  static constexpr int kEntries = 4;
  static constexpr int kSlots = 5;
  static constexpr const char* kKeys[kSlots] = {"schema", "app_version", "driver_signature",
                                                "gpu_inventory_signature", "entries"};

  static bool container(Value v) { return v == Value::Object || v == Value::Array; }

  bool value(Value v, std::uint64_t number = 0, std::string* text = nullptr) {
    if (skip_ > 0) {
      if (container(v)) ++skip_;
      return true;
    }
    if (entries_ == 1) {  // `entries` maps text to maps
      if (v != Value::Object) return false;
      entries_ = 2;
      return true;
    }
    if (entries_ == 2) return v == Value::Text;
    if (!open_) {  // the document itself
      if (!container(v) || finished_) return false;
      open_ = true;
      array_ = v == Value::Array;
      return true;
    }
    int slot = slot_;
    if (array_) {
      if (position_ >= kSlots) return false;
      slot = position_++;
    }
    switch (slot) {
      case kSkip:
        if (container(v)) skip_ = 1;
        return true;
      case kSchema:
        if (v != Value::Unsigned || number > 0xffffffffu) return false;
        file_.schema = static_cast<std::uint32_t>(number);
        return true;
      case kEntries:
        if (v != Value::Object) return false;
        entries_ = 1;
        return true;
      default:
        if (v != Value::Text) return false;
        text_field(slot) = std::move(*text);
        return true;
    }
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
    } else if (entries_ > 0) {
      --entries_;
    } else {
      open_ = false;
      finished_ = true;
    }
    return true;
  }

  std::string& text_field(int slot) {
    if (slot == 1) return file_.app_version;
    if (slot == 2) return file_.driver_signature;
    return file_.gpu_inventory_signature;
  }

  AutotuneCacheFile file_;
  bool seen_[kSlots] = {};
  bool open_ = false;   // inside the document's own object or array
  bool array_ = false;  // the document is the five-value array form
  bool finished_ = false;
  int slot_ = kSkip;  // where the next member's value goes
  int position_ = 0;  // values seen so far in array form
  int skip_ = 0;      // nesting inside a skipped value
  int entries_ = 0;   // 1 inside `entries`, 2 inside one of its maps
};

// Display form of a path: bytes that are not UTF-8 become U+FFFD.
std::string display(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  std::string_view rest = raw;
  while (!rest.empty()) {
    if (const auto c = decode_utf8(rest)) {
      out.append(rest.substr(0, c->size));
      rest.remove_prefix(c->size);
    } else {
      out.append("\xef\xbf\xbd");
      rest.remove_prefix(1);
    }
  }
  return out;
}

std::string os_error_text(int error) {
  return std::generic_category().message(error);
}

bool is_not_found(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// HOME when it is usable as a base: set, not empty, absolute. Anything else
// would put the cache and the deletions below the current folder.
std::optional<fs::path> usable_home() {
  const auto home = platform::get_env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return std::nullopt;
  return fs::path(*home);
}

fs::path executable_folder_or_dot() {
  fs::path base = platform::executable_path().value_or(fs::path("."));
  std::error_code ec;
  const auto status = fs::status(base, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) base = base.parent_path();
  return base;
}

std::optional<fs::path> legacy_profile_path() {
  constexpr const char* kFile = "cuda_launch_profiles.tsv";
  if (const auto value = platform::get_env("RIDAZ_CUDA_PROFILE_PATH");
      value && valid_utf8(*value)) {
    const std::string_view trimmed = trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return fs::path(std::string(trimmed));
  }
  if (auto exe = platform::executable_path()) return exe->parent_path() / kFile;
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  if (ec) return std::nullopt;
  return current / kFile;
}

// Unlinks one file (a link goes as a link). True when deleted, false when
// there was nothing; an error for anything else.
Expected<bool> unlink_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (is_not_found(errno)) return false;
  return Error{os_error_text(errno)};
}

// Removes the ComputeCache folder: a link at its place goes as a link and
// links inside it are not followed. A .nv that links to a folder is entered:
// moving the cache to another disk that way is common.
Expected<bool> remove_compute_cache(const fs::path& home) {
  struct stat info {};
  const fs::path nv = home / ".nv";
  if (::stat(nv.c_str(), &info) != 0) {
    if (is_not_found(errno)) return false;
    return Error{os_error_text(errno)};
  }
  if (!S_ISDIR(info.st_mode)) return false;
  const fs::path cache = nv / "ComputeCache";
  if (::lstat(cache.c_str(), &info) != 0) {
    if (is_not_found(errno)) return false;
    return Error{os_error_text(errno)};
  }
  if (!S_ISDIR(info.st_mode)) return unlink_file(cache);
  std::error_code ec;
  fs::remove_all(cache, ec);  // does not follow links inside
  if (ec) return Error{ec.message()};
  return true;
}

std::mutex& cache_lock() {
  static std::mutex lock;
  return lock;
}

CurrentSignatures inventory_signatures() {
  return {driver_signature_text(), gpu_inventory_signature_text()};
}

bool blank(std::string_view text) {
  return trim(text).empty();
}

}  // namespace

std::optional<AutotuneCacheFile> parse_autotune_cache(std::string_view text) {
  // The parser would skip a byte-order mark without a word; it is no JSON.
  if (text.starts_with("\xef\xbb\xbf") || !valid_utf8(text)) return std::nullopt;
  CacheReader reader;
  if (!json::sax_parse_json(text, reader)) return std::nullopt;
  return reader.result();
}

fs::path autotune_cache_path() {
  if (const auto home = usable_home()) {
    return *home / ".cache" / "zizareduru" / "autotune-cache.json";
  }
  return executable_folder_or_dot() / "autotune-cache.json";
}

std::string current_program_version() {
  if (const auto value = platform::get_env("DROVIK_PACKAGE_VERSION"); value && valid_utf8(*value)) {
    const std::string_view trimmed = trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kProgramVersion);
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return Error{os_error_text(errno)};
  return ok_status();
}

AutotuneCheck check_autotune_cache(const fs::path& path, const SignatureSource& signatures,
                                   const CacheRemover& remove) {
  std::lock_guard lock(cache_lock());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::optional<std::string>();
  // What cannot be read (no access, a folder, a FIFO) cannot be trusted
  // either: it counts as an empty cache and goes as stale.
  auto read = platform::read_file_bounded(path, kMaxAutotuneCacheBytes);
  const AutotuneCacheFile file =
      (!read || read->too_large ? std::nullopt : parse_autotune_cache(read->data))
          .value_or(AutotuneCacheFile{2, "", "", ""});

  const std::string version = current_program_version();
  const CurrentSignatures current = signatures();
  std::string reason;
  if (blank(file.app_version)) {
    reason = "cached miner version is missing";
  } else if (file.app_version != version) {
    reason = fmt::format("cached miner version {} != current {}", file.app_version, version);
  } else if (blank(file.driver_signature)) {
    reason = "cached driver version is missing";
  } else if (file.driver_signature != current.driver) {
    reason = "cached driver version changed";
  } else if (blank(file.gpu_inventory_signature)) {
    reason = "cached GPU inventory is missing";
  } else if (file.gpu_inventory_signature != current.gpus) {
    reason = "cached GPU inventory changed";
  } else {
    return std::optional<std::string>();
  }
  if (Status removed = (remove ? remove : CacheRemover(remove_file))(path); !removed) {
    return make_error("failed to remove stale autotune cache {}: {}", display(path),
                      removed.error().message);
  }
  return std::optional<std::string>(
      fmt::format("removed stale autotune cache {} ({})", display(path), reason));
}

AutotuneCheck load_autotune_cache() {
  return check_autotune_cache(autotune_cache_path(), inventory_signatures);
}

void report_autotune_cache(const std::optional<std::string>& algo,
                           std::vector<log::StartupNote>& notes,
                           const SignatureSource& signatures) {
  const fs::path path = autotune_cache_path();
  struct stat info {};
  const bool existed = ::stat(path.c_str(), &info) == 0;
  const AutotuneCheck outcome =
      check_autotune_cache(path, signatures ? signatures : SignatureSource(inventory_signatures));
  if (!outcome) {
    notes.push_back({log::Level::Warn, fmt::format("Failed to validate autotune cache metadata: {}",
                                                   outcome.error().message)});
  } else if (*outcome) {
    notes.push_back({log::Level::Info, fmt::format("Autotune invalidated: {}", **outcome)});
  } else if (existed) {
    notes.push_back({log::Level::Info, "Keeping existing cache"});
  } else if (algo != "pearl") {
    notes.push_back(
        {log::Level::Info, "No autotune cache found; a fresh autotune may be required"});
  }
}

void force_fresh_autotune() {
  (void)platform::set_env("VESKA_FORCE_AUTOTUNE", "1");  // a valid name and value: cannot fail
}

Expected<std::vector<std::string>> reset_autotune_state() {
  std::vector<std::string> removed;
  const fs::path cache = autotune_cache_path();
  auto deleted = unlink_file(cache);
  if (!deleted) return std::move(deleted).error();
  if (*deleted) removed.push_back(fmt::format("removed autotune cache {}", display(cache)));

  if (const auto profile = legacy_profile_path()) {
    deleted = unlink_file(*profile);
    if (!deleted) return std::move(deleted).error();
    if (*deleted) {
      removed.push_back(
          fmt::format("removed legacy CUDA launch profile cache {}", display(*profile)));
    }
  }

  if (const auto home = usable_home()) {
    deleted = remove_compute_cache(*home);
    if (!deleted) return std::move(deleted).error();
    if (*deleted) {
      removed.push_back(
          fmt::format("removed NVIDIA ComputeCache {}", display(*home / ".nv/ComputeCache")));
    }
  }
  return removed;
}

Status prepare_autotune_state(bool reset_autotune, const std::optional<std::string>& algo,
                              std::vector<log::StartupNote>& notes) {
  if (reset_autotune) {
    force_fresh_autotune();
    auto removed = reset_autotune_state();
    if (!removed) {
      return make_error("Failed to reset autotune state: {}", removed.error().message);
    }
    for (const std::string& text : *removed) {
      notes.push_back({log::Level::Info, fmt::format("Reset autotune: {}", text)});
    }
    if (removed->empty()) {
      notes.push_back(
          {log::Level::Info, "Reset autotune requested; no cached autotune state was present"});
    }
    notes.push_back(
        {log::Level::Info, "Reset autotune requested; forcing fresh autotune for this run"});
  }
  report_autotune_cache(algo, notes);
  return ok_status();
}

}  // namespace drovik::devices
