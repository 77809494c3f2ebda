#include "devices/autotune.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "devices/signatures.h"
#include "platform/process.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace drovik::devices {
namespace {

namespace fs = std::filesystem;
using drovik::testing::TempDir;
using log::Level;
using Notes = std::vector<log::StartupNote>;

constexpr const char* kDrivers = "drivers=Nvidia|D|550.1|RTX";
constexpr const char* kGpus = "gpus=Nvidia|D|RTX";

std::string document(std::string_view version, std::string_view drivers, std::string_view gpus,
                     int schema = 2) {
  return fmt::format(
      R"({{"schema":{},"app_version":"{}","driver_signature":"{}","gpu_inventory_signature":"{}","entries":{{"k":{{"a":"b"}}}}}})",
      schema, version, drivers, gpus);
}

std::string current_document() {
  return document("1.0.91", kDrivers, kGpus);
}

TEST(CacheDocument, ReadingRules) {
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {current_document(), true},
      {" \n\t" + current_document() + "\r\n ", true},
      {R"({"entries":{},"schema":2})", true},
      {R"({"schema":2,"entries":{},"extra":[{"x":null},[1,2.5,-3]],"more":null})", true},
      {R"([2,"1.0.91","d","g",{}])", true},
      {R"([2,"1.0.91","d","g",{"k":{"a":"b"}}])", true},
      {R"({"schema":2,"entries":{},"x":1,"x":2})", true},  // unknown keys may repeat
      {"", false},
      {"{}", false},
      {R"({"schema":2})", false},
      {R"({"entries":{}})", false},
      {current_document() + " x", false},
      {current_document() + "{}", false},
      {R"({"schema":2,"entries":{},"app_version":null})", false},
      {R"({"schema":null,"entries":{}})", false},
      {R"({"schema":2,"entries":null})", false},
      {R"({"schema":2,"schema":2,"entries":{}})", false},
      {R"({"schema":2,"entries":{},"entries":{}})", false},
      {R"({"schema":1,"entries":{}})", false},
      {R"({"schema":2.0,"entries":{}})", false},
      {R"({"schema":2e0,"entries":{}})", false},
      {R"({"schema":"2","entries":{}})", false},
      {R"({"schema":-2,"entries":{}})", false},
      {R"({"schema":4294967298,"entries":{}})", false},
      {R"({"schema":2,"entries":{},"app_version":1})", false},
      {R"({"schema":2,"entries":{"k":"v"}})", false},
      {R"({"schema":2,"entries":{"k":{"a":1}}})", false},
      {R"({"schema":2,"entries":{"k":{"a":{}}}})", false},
      {R"({"schema":2,"entries":[]})", false},
      {R"([2,"1.0.91","d","g"])", false},
      {R"([2,"1.0.91","d","g",{},1])", false},
      {R"([2,"1.0.91","d",null,{}])", false},
      {"\xef\xbb\xbf" + current_document(), false},
      {R"({"schema":2,"entries":{},"app_version":"a)"
       "\xff"
       R"("})",
       false},
      {"2", false},
      {R"({"schema":2,"entries":{})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.readable, parse_autotune_cache(c.text).has_value()) << c.text;
  }
  const auto array = parse_autotune_cache(R"([2,"v","d","g",{}])");
  ASSERT_TRUE(array);
  EXPECT_EQ("v", array->app_version);
  EXPECT_EQ("d", array->driver_signature);
  EXPECT_EQ("g", array->gpu_inventory_signature);
}

// A temporary HOME, no version override and a legacy profile path inside the
// temporary folder, so nothing outside it is touched.
class AutotuneHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HOME", "DROVIK_PACKAGE_VERSION", "RIDAZ_CUDA_PROFILE_PATH", "VESKA_FORCE_AUTOTUNE"}) {
      saved_.emplace_back(name, platform::get_env(name));
    }
    set("HOME", home.path().string());
    unset("DROVIK_PACKAGE_VERSION");
    unset("VESKA_FORCE_AUTOTUNE");
    set("RIDAZ_CUDA_PROFILE_PATH", (home / "cuda_launch_profiles.tsv").string());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        set(name, *value);
      } else {
        unset(name);
      }
    }
  }
  static void set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(platform::set_env(name, value));
  }
  static void unset(const std::string& name) { ASSERT_TRUE(platform::unset_env(name)); }

  fs::path cache() const { return home / ".cache/zizareduru/autotune-cache.json"; }

  // Signatures that count their uses.
  SignatureSource signatures() {
    return [this] {
      ++signature_calls;
      return CurrentSignatures{kDrivers, kGpus};
    };
  }

  TempDir home;
  int signature_calls = 0;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AutotuneHome, PathFollowsHome) {
  EXPECT_EQ(cache(), autotune_cache_path());
  const fs::path beside_exe = platform::executable_path()->parent_path() / "autotune-cache.json";
  for (const char* home_value : {"", "relative/home", "."}) {
    set("HOME", home_value);
    EXPECT_EQ(beside_exe, autotune_cache_path()) << '"' << home_value << '"';
  }
  unset("HOME");
  EXPECT_EQ(beside_exe, autotune_cache_path());
}

TEST_F(AutotuneHome, StaleDocumentsAreDeletedWithTheirReason) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;  // nullopt: kept
  };
  const std::string missing = "cached miner version is missing";
  const Case cases[] = {
      {current_document(), std::nullopt},
      {R"({"schema":2,"app_version":"1.0.91","driver_signature":"drivers=Nvidia|D|550.1|RTX",)"
       R"("gpu_inventory_signature":"gpus=Nvidia|D|RTX","entries":{},"extra":{"x":[null]}})",
       std::nullopt},
      {fmt::format(R"([2,"1.0.91","{}","{}",{{}}])", kDrivers, kGpus), std::nullopt},
      {document("1.0.91", kDrivers, kGpus, 1), missing},
      {"", missing},
      {"{}", missing},
      {R"({"schema":2,"entries":{}})", missing},
      {current_document() + "x", missing},
      {R"({"schema":2,"entries":{},"app_version":null})", missing},
      {R"({"schema":2,"schema":2,"entries":{}})", missing},
      {R"({"schema":2,"app_version":"1.0.91"})", missing},
      {"\xef\xbb\xbf" + current_document(), missing},
      {"\xff\xfe", missing},
      {document(" ", kDrivers, kGpus), missing},
      {document("1.0.90", kDrivers, kGpus), "cached miner version 1.0.90 != current 1.0.91"},
      {document("1.0.91 ", kDrivers, kGpus), "cached miner version 1.0.91  != current 1.0.91"},
      {document("1.0.91", "", kGpus), "cached driver version is missing"},
      {document("1.0.91", "drivers=other", "gpus=other"), "cached driver version changed"},
      {document("1.0.91", kDrivers, "\\t "), "cached GPU inventory is missing"},
      {document("1.0.91", kDrivers, "gpus=other"), "cached GPU inventory changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    home.write(cache().lexically_relative(home.path()), c.text);
    const AutotuneCheck outcome = check_autotune_cache(cache(), signatures());
    ASSERT_TRUE(outcome);
    if (c.reason) {
      EXPECT_EQ(fmt::format("removed stale autotune cache {} ({})", cache().string(), *c.reason),
                outcome->value_or("(kept)"));
      EXPECT_FALSE(fs::exists(cache()));
    } else {
      EXPECT_EQ(std::nullopt, *outcome);
      EXPECT_TRUE(fs::exists(cache()));
    }
  }
}

TEST_F(AutotuneHome, OversizedCacheIsStale) {
  home.write(cache().lexically_relative(home.path()), current_document());
  fs::resize_file(cache(), kMaxAutotuneCacheBytes + 1);  // trailing zero bytes: over the bound
  const AutotuneCheck outcome = check_autotune_cache(cache(), signatures());
  ASSERT_TRUE(outcome);
  EXPECT_NE(std::string::npos, outcome->value_or("").find("(cached miner version is missing)"));
}

TEST_F(AutotuneHome, CurrentVersionIsTrimmedOrTheProgramsOwn) {
  const std::pair<const char*, const char*> cases[] = {
      {" 2.0.0\t", "2.0.0"}, {"   ", "1.0.91"}, {"", "1.0.91"}, {"\xff", "1.0.91"}};
  for (const auto& [value, current] : cases) {
    set("DROVIK_PACKAGE_VERSION", value);
    EXPECT_EQ(current, current_program_version()) << value;
  }
  set("DROVIK_PACKAGE_VERSION", " 2.0.0 ");
  home.write(cache().lexically_relative(home.path()), current_document());
  EXPECT_EQ(fmt::format("removed stale autotune cache {} (cached miner version 1.0.91 != current "
                        "2.0.0)",
                        cache().string()),
            check_autotune_cache(cache(), signatures())->value_or(""));
}

TEST_F(AutotuneHome, NoFileComputesNoSignature) {
  EXPECT_EQ(std::nullopt, *check_autotune_cache(cache(), signatures()));
  EXPECT_EQ(0, signature_calls);
  home.write(cache().lexically_relative(home.path()), current_document());
  EXPECT_EQ(std::nullopt, *check_autotune_cache(cache(), signatures()));
  EXPECT_EQ(1, signature_calls);
}

// What cannot be read counts as stale and goes; a failed delete is reported.
TEST_F(AutotuneHome, UnreadableCacheIsStale) {
  const Status refused = Error{"Operation not permitted"};
  struct Case {
    const char* what;
    std::function<void()> make;
    CacheRemover remover;
    std::string outcome;
    bool stays;
  };
  const std::string removal = fmt::format(
      "removed stale autotune cache {} (cached miner version is missing)", cache().string());
  const std::string failed = "failed to remove stale autotune cache " + cache().string() + ": ";
  const auto fifo = [this] {
    fs::create_directories(cache().parent_path());
    ASSERT_EQ(0, ::mkfifo(cache().c_str(), 0600));
  };
  const auto stale = [this] {
    home.write(cache().lexically_relative(home.path()), document("1.0.90", kDrivers, kGpus));
  };
  const Case cases[] = {
      {"folder",
       [this] { fs::create_directories(cache() / "inner"); },
       {},
       failed + "Is a directory",
       true},
      {"FIFO", fifo, {}, removal, false},
      {"FIFO, delete refused", fifo, [&](const fs::path&) { return refused; },
       failed + "Operation not permitted", true},
      {"stale file, delete refused", stale, [&](const fs::path&) { return refused; },
       failed + "Operation not permitted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home / ".cache");
    c.make();
    // A blocking open of the FIFO would never return: run the check aside
    // and release it from here if it hangs.
    auto running = std::async(
        std::launch::async, [&] { return check_autotune_cache(cache(), signatures(), c.remover); });
    if (running.wait_for(drovik::testing::kPatience) != std::future_status::ready) {
      const int fd = ::open(cache().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the check hung";
    }
    const AutotuneCheck outcome = running.get();
    if (c.outcome == removal) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(removal, outcome->value_or("(kept)"));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(c.outcome, outcome.error().message);
    }
    EXPECT_EQ(c.stays, fs::exists(fs::symlink_status(cache())));
  }
}

// A file this user may not read (root reads everything, so only as another
// user) is stale too.
TEST_F(AutotuneHome, FileWithoutReadAccessIsStale) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  home.write(cache().lexically_relative(home.path()), current_document());
  fs::permissions(cache(), fs::perms::none);
  const AutotuneCheck outcome = check_autotune_cache(cache(), signatures());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(fmt::format("removed stale autotune cache {} (cached miner version is missing)",
                        cache().string()),
            outcome->value_or("(kept)"));
}

TEST_F(AutotuneHome, ReportNotes) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file; "/" a folder
    std::optional<std::string> algo;
    Notes notes;
  };
  const std::string path = cache().string();
  const Case cases[] = {
      {"no file",
       std::nullopt,
       std::nullopt,
       {{Level::Info, "No autotune cache found; a fresh autotune may be required"}}},
      {"no file, memhash",
       std::nullopt,
       "memhash",
       {{Level::Info, "No autotune cache found; a fresh autotune may be required"}}},
      {"no file, pearl", std::nullopt, "pearl", {}},
      {"current", current_document(), "pearl", {{Level::Info, "Keeping existing cache"}}},
      {"stale",
       document("1.0.91", "drivers=old", kGpus),
       std::nullopt,
       {{Level::Info, "Autotune invalidated: removed stale autotune cache " + path +
                          " (cached driver version changed)"}}},
      {"folder",
       "/",
       "pearl",
       {{Level::Warn,
         "Failed to validate autotune cache metadata: failed to remove stale "
         "autotune cache " +
             path + ": Is a directory"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home / ".cache");
    if (c.content == "/") {
      fs::create_directories(cache());
    } else if (c.content) {
      home.write(cache().lexically_relative(home.path()), *c.content);
    }
    Notes notes;
    report_autotune_cache(c.algo, notes, signatures());
    EXPECT_EQ(c.notes, notes);
  }
}

TEST(Signatures, SortedDistinctEntries) {
  const auto record = [](GpuVendor vendor, std::string key, std::string name, std::string driver) {
    GpuRecord r;
    r.vendor = vendor;
    r.device_key = std::move(key);
    r.name = std::move(name);
    r.driver_version = std::move(driver);
    return r;
  };
  EXPECT_EQ("drivers=none", driver_signature_of({}));
  EXPECT_EQ("gpus=none", gpu_signature_of({}));
  const std::vector<GpuRecord> one = {record(GpuVendor::Nvidia, "D", " N ", "32.0.15.6094")};
  EXPECT_EQ("drivers=Nvidia|D|32.0.15.6094|N", driver_signature_of(one));
  EXPECT_EQ("gpus=Nvidia|D|N", gpu_signature_of(one));

  const std::vector<GpuRecord> mixed = {
      record(GpuVendor::Other, "V", "SVGA", ""),   record(GpuVendor::Nvidia, "N2", "RTX", "1"),
      record(GpuVendor::Amd, "A", "RX;|", "2"),    record(GpuVendor::Intel, "I", "UHD", "3"),
      record(GpuVendor::Nvidia, "N1", "RTX", "1"), record(GpuVendor::Nvidia, "N1", "RTX", "1")};
  const std::string drivers =
      "drivers=Amd|A|2|RX;|;Intel|I|3|UHD;Nvidia|N1|1|RTX;Nvidia|N2|1|RTX;Other|V|driver:unknown|"
      "SVGA";
  EXPECT_EQ(drivers, driver_signature_of(mixed));
  EXPECT_EQ("gpus=Amd|A|RX;|;Intel|I|UHD;Nvidia|N1|RTX;Nvidia|N2|RTX;Other|V|SVGA",
            gpu_signature_of(mixed));
  std::vector<GpuRecord> reversed(mixed.rbegin(), mixed.rend());
  EXPECT_EQ(drivers, driver_signature_of(reversed));
  // The process-wide texts are those of the inventory.
  EXPECT_EQ(driver_signature_of(gpu_inventory()), driver_signature_text());
  EXPECT_EQ(gpu_signature_of(gpu_inventory()), gpu_inventory_signature_text());
}

class AutotuneReset : public AutotuneHome {
 protected:
  fs::path profile() const { return home / "cuda_launch_profiles.tsv"; }
  fs::path compute_cache() const { return home / ".nv/ComputeCache"; }

  void fill_compute_cache() const {
    home.write(".nv/ComputeCache/index", "i");
    home.write(".nv/ComputeCache/a/b/kernel.bin", "k");
  }

  Notes prepare(bool reset, std::optional<std::string> algo = std::nullopt) {
    Notes notes;
    const Status s = prepare_autotune_state(reset, algo, notes);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return notes;
  }
};

TEST_F(AutotuneReset, NothingPresent) {
  EXPECT_EQ((Notes{{Level::Info, "Reset autotune requested; no cached autotune state was present"},
                   {Level::Info, "Reset autotune requested; forcing fresh autotune for this run"},
                   {Level::Info, "No autotune cache found; a fresh autotune may be required"}}),
            prepare(true));
  EXPECT_EQ("1", platform::get_env("VESKA_FORCE_AUTOTUNE"));
  EXPECT_EQ(2u, prepare(true, "pearl").size());
}

TEST_F(AutotuneReset, AllThreePresent) {
  home.write(cache().lexically_relative(home.path()), "anything");
  home.write(profile().filename(), "profiles");
  fill_compute_cache();
  EXPECT_EQ((Notes{{Level::Info, "Reset autotune: removed autotune cache " + cache().string()},
                   {Level::Info, "Reset autotune: removed legacy CUDA launch profile cache " +
                                     profile().string()},
                   {Level::Info,
                    "Reset autotune: removed NVIDIA ComputeCache " + compute_cache().string()},
                   {Level::Info, "Reset autotune requested; forcing fresh autotune for this run"},
                   {Level::Info, "No autotune cache found; a fresh autotune may be required"}}),
            prepare(true));
  for (const fs::path& p : {cache(), profile(), compute_cache()}) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(home / ".nv"));
}

TEST_F(AutotuneReset, NotAskedDeletesNothing) {
  home.write(profile().filename(), "profiles");
  fill_compute_cache();
  home.write(cache().lexically_relative(home.path()),
             document("1.0.91", driver_signature_text(), gpu_inventory_signature_text()));
  EXPECT_EQ((Notes{{Level::Info, "Keeping existing cache"}}), prepare(false));
  EXPECT_EQ(std::nullopt, platform::get_env("VESKA_FORCE_AUTOTUNE"));
  for (const fs::path& p : {cache(), profile(), compute_cache()}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(AutotuneReset, ProfilePathIsTrimmed) {
  home.write(profile().filename(), "profiles");
  set("RIDAZ_CUDA_PROFILE_PATH", "  " + profile().string() + " \t");
  const auto removed = reset_autotune_state();
  ASSERT_TRUE(removed);
  EXPECT_EQ(
      std::vector<std::string>{"removed legacy CUDA launch profile cache " + profile().string()},
      *removed);
  // Blank: no profile path at all, and nothing else is looked at.
  set("RIDAZ_CUDA_PROFILE_PATH", "   ");
  EXPECT_TRUE(reset_autotune_state()->empty());
}

TEST_F(AutotuneReset, LinksAreRemovedNeverFollowed) {
  TempDir outside;
  outside.write("keep/file", "x");
  outside.write("cache.json", "x");
  outside.write("profiles.tsv", "x");

  // Links at the cache and profile paths and at ComputeCache itself.
  fs::create_directories(cache().parent_path());
  fs::create_symlink(outside / "cache.json", cache());
  fs::create_symlink(outside / "profiles.tsv", profile());
  fs::create_directories(home / ".nv");
  fs::create_directory_symlink(outside / "keep", compute_cache());
  auto removed = reset_autotune_state();
  ASSERT_TRUE(removed);
  EXPECT_EQ(3u, removed->size());
  for (const fs::path& p : {cache(), profile(), compute_cache()}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  }

  // Links inside ComputeCache go as links.
  fill_compute_cache();
  fs::create_directory_symlink(outside / "keep", compute_cache() / "a/linked");
  ASSERT_TRUE(reset_autotune_state());
  EXPECT_FALSE(fs::exists(compute_cache()));

  // A .nv linked to a folder is entered; links inside its ComputeCache are
  // still not followed.
  fs::remove_all(home / ".nv");
  outside.write("nv/ComputeCache/file", "x");
  outside.write("nv/keep", "x");
  fs::create_directory_symlink(outside / "keep", outside / "nv/ComputeCache/linked");
  fs::create_directory_symlink(outside / "nv", home / ".nv");
  removed = reset_autotune_state();
  ASSERT_TRUE(removed);
  EXPECT_EQ(std::vector<std::string>{"removed NVIDIA ComputeCache " + compute_cache().string()},
            *removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "nv/ComputeCache")));
  EXPECT_TRUE(fs::is_symlink(home / ".nv"));

  for (const char* p : {"keep/file", "cache.json", "profiles.tsv", "nv/keep"}) {
    EXPECT_TRUE(fs::exists(outside / p)) << p;
  }
}

TEST_F(AutotuneReset, UnusableHomeSkipsComputeCache) {
  fill_compute_cache();
  const fs::path old_cwd = fs::current_path();
  fs::current_path(home.path());
  for (const char* value : {"", "."}) {
    set("HOME", value);
    EXPECT_TRUE(reset_autotune_state()->empty()) << '"' << value << '"';
  }
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::exists(compute_cache() / "a/b/kernel.bin"));
}

TEST_F(AutotuneReset, FailureStopsAtTheFirstItem) {
  fs::create_directories(cache() / "inner");
  home.write(profile().filename(), "profiles");
  fill_compute_cache();
  Notes notes;
  const Status s = prepare_autotune_state(true, std::nullopt, notes);
  ASSERT_FALSE(s);
  EXPECT_EQ("Failed to reset autotune state: Is a directory", s.error().message);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ("1", platform::get_env("VESKA_FORCE_AUTOTUNE"));
  for (const fs::path& p : {cache() / "inner", profile(), compute_cache()}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
}

}  // namespace
}  // namespace drovik::devices
