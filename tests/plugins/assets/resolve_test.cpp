/*
 * Runs plug-in resolution end to end against a local HTTP server: a signed manifest is fetched,
 * the asset it names is downloaded, checked, stored in a cache folder and handed back as an open
 * image descriptor for dlopen. The fixture owns the server, the signing key, a temporary folder
 * and the recorded announcements, and builds the settings from them. A second RuntimeAssets on the
 * same fixture therefore acts as a later run of the program over the same cache. Request counts on
 * the server show what came over the network. The last test needs no fixture and checks the
 * default cache folders alone.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "asset_fixture.h"
#include "platform/process.h"
#include "plugins/assets/runtime_assets.h"
#include "plugins/assets/store.h"
#include "support/http_test_server.h"
#include "support/patience.h"

namespace drovik::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kManifestPath = "/downloads/downloads.json";
constexpr const char* kAssetPath = "/downloads/vecnoopencl.so";
// Tests count this line: one for a download of the asset, none when the cached file is used.
constexpr const char* kAnnounce = "Downloading plugin vecnoopencl.so ...";

// Loads a plug-in image the way the host does and calls its entry point.
std::string call_entry(int image_fd) {
  // The path goes through the descriptor, so dlopen maps the image that was checked and whatever
  // now lies at the cache path plays no part. The descriptor stays open; the caller closes it.
  const std::string path = "/proc/self/fd/" + std::to_string(image_fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::string("dlopen failed: ") + ::dlerror();
  auto create = reinterpret_cast<const char* (*)()>(::dlsym(handle, "_plugin_create"));
  // The returned pointer may lie inside the image, so its text is copied into a std::string before
  // dlclose can unmap it.
  std::string result = create != nullptr ? create() : "no _plugin_create";
  ::dlclose(handle);
  return result;
}

// GoogleTest builds a new fixture for each test, so request counts, cache and announcements start
// empty. Within one test they persist across RuntimeAssets objects, which the repeated-run checks
// depend on.
class Resolution : public ::testing::Test {
 public:  // the failure table's rows set the fixture up
  Resolution() {
    probe_ = testing::read_file(DROVIK_ASSET_PROBE_PATH);
    // The manifest entry is made from the probe's bytes and key_, so probe_ has to be read first.
    // Rows that later serve other bytes leave this entry alone and so create the mismatch they
    // test.
    asset_ = testing::plugin_asset(key_, probe_, "memhash", "opencl", "vecnoopencl.so");
    server_.serve(kManifestPath, testing::manifest_json({asset_}));
    server_.serve(kAssetPath, probe_);
    // Only the parent of the volatile folders is made here. base() is left missing, so the first
    // resolution has to create it with the right modes.
    fs::create_directory(temp_.path() / "tmp");
  }

  // The candidate list replaces the default search, which keeps the tests out of the user's real
  // cache. The announce callback captures this, so a RuntimeAssets built from these settings must
  // not outlive the fixture.
  RuntimeAssetSettings settings(std::vector<fs::path> candidates) {
    RuntimeAssetSettings s;
    s.public_key_hex = key_.public_hex();
    s.default_manifest_url = server_.url(kManifestPath);
    s.program_version = "1.0.91";
    s.get_env = testing::lookup_in(env_);
    s.cache_candidates = [candidates] { return candidates; };
    s.temp_dir = temp_.path() / "tmp";
    // Pauses between tries return at once, so a test that meets a retry does not wait for it.
    s.sleep = [](std::chrono::milliseconds) {};
    s.announce = [this](std::string_view line) {
      // Two threads may resolve at the same time; lines() takes the same mutex.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    return s;
  }
  fs::path base() const { return temp_.path() / "cache"; }
  // The version folder repeats program_version from settings(), so the two must be changed
  // together.
  fs::path cache_file() const {
    return base() / "plugins" / "v1.0.91" / "linux-x86_64" / "vecnoopencl.so";
  }
  Expected<ResolvedPlugin> resolve_once(RuntimeAssets& assets) {
    return assets.resolve("memhash", devices::GpuBackend::Opencl, "vecnoopencl.so");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  testing::TestKey key_;
  std::string probe_;
  DownloadAsset asset_;
  drovik::testing::HttpTestServer server_;
  testing::TempFolder temp_;
  std::map<std::string, std::string> env_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The first run fills an empty cache and the second finds the file there; the counts at the end
// are totals over both runs.
TEST_F(Resolution, DownloadsVerifiesCachesAndLoadsTheSealedImage) {
  RuntimeAssets first(settings({base()}));
  auto got = resolve_once(first);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(cache_file().string(), got->path);
  EXPECT_EQ(probe_, testing::read_file(cache_file()));
  // Code is loaded from this place, so the file and its folder must be closed to other users
  // whatever the umask is.
  EXPECT_EQ(0600u, testing::mode_of(cache_file()));
  EXPECT_EQ(0700u, testing::mode_of(cache_file().parent_path()));
  EXPECT_EQ(std::vector<std::string>{kAnnounce}, lines());
  ASSERT_GE(got->image_fd, 0);
  EXPECT_EQ("asset-probe", call_entry(got->image_fd));
  // The image cannot be changed after the check.
  EXPECT_EQ(-1, ::write(got->image_fd, "x", 1));
  ::close(got->image_fd);

  // Same run, the other back end's resolution: the manifest is not fetched again.
  EXPECT_FALSE(first.resolve("memhash", devices::GpuBackend::Cuda, "vecnocuda.so"));
  // The manifest lists memhash for opencl alone, so the Cuda request fails, and it does so from
  // the manifest already held: the count stays at one.
  EXPECT_EQ(1, server_.requests(kManifestPath));

  // A second run: only the manifest is fetched, nothing is printed.
  RuntimeAssets second(settings({base()}));
  auto again = resolve_once(second);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(cache_file().string(), again->path);
  EXPECT_EQ("asset-probe", call_entry(again->image_fd));
  ::close(again->image_fd);
  EXPECT_EQ(std::vector<std::string>{kAnnounce}, lines());
  EXPECT_EQ(2, server_.requests(kManifestPath));
  EXPECT_EQ(1, server_.requests(kAssetPath));
}

TEST_F(Resolution, DamagedCacheFileIsFetchedAgainOnce) {
  {
    RuntimeAssets run(settings({base()}));
    auto got = resolve_once(run);
    ASSERT_TRUE(got);
    ::close(got->image_fd);
  }
  std::string damaged = probe_;
  // One flipped bit in the middle keeps the size right, so a size check alone would accept the
  // file and the hash has to catch it.
  damaged[damaged.size() / 2] ^= 0x01;
  std::ofstream(cache_file(), std::ios::binary | std::ios::trunc) << damaged;
  // The first pass finds the damage and downloads again; the second must accept the repaired file.
  // With the download that filled the cache this makes two asset requests, not three.
  for (int run_number = 0; run_number < 2; ++run_number) {
    RuntimeAssets run(settings({base()}));
    auto got = resolve_once(run);
    ASSERT_TRUE(got) << got.error().message;
    ::close(got->image_fd);
  }
  EXPECT_EQ(2, server_.requests(kAssetPath));
  EXPECT_EQ((std::vector<std::string>{kAnnounce, kAnnounce}), lines());
  EXPECT_EQ(probe_, testing::read_file(cache_file()));
}

TEST_F(Resolution, FolderPartsOfTheFileNameOnlyChooseTheDownloadPlace) {
  // The signed file name holds a folder while the caller still asks for the bare name. The folder
  // shows up in the download path but not in the cache path.
  auto nested = testing::plugin_asset(key_, probe_, "memhash", "opencl", "linux/vecnoopencl.so");
  server_.serve(kManifestPath, testing::manifest_json({nested}));
  server_.serve("/downloads/linux/vecnoopencl.so", probe_);
  RuntimeAssets run(settings({base()}));
  auto got = resolve_once(run);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(cache_file().string(), got->path);
  EXPECT_EQ(1, server_.requests("/downloads/linux/vecnoopencl.so"));
  ::close(got->image_fd);
}

TEST_F(Resolution, FileSwappedAfterTheCheckDoesNotGetLoaded) {
  RuntimeAssets run(settings({base()}));
  auto got = resolve_once(run);
  ASSERT_TRUE(got);
  fs::remove(cache_file());
  // The replacement has the same size but holds only zero bytes, so loading it would fail. The
  // entry call succeeds because it uses the descriptor, not the path.
  std::ofstream(cache_file(), std::ios::binary) << std::string(probe_.size(), '\0');
  EXPECT_EQ("asset-probe", call_entry(got->image_fd));
  ::close(got->image_fd);
}

TEST_F(Resolution, TwoThreadsDownloadOnce) {
  drovik::testing::ScriptedResponse slow;
  slow.body = probe_;
  // The delay keeps the first download under way while the other thread asks for the same plug-in.
  // Without it the second call could simply find a finished cache file and prove nothing about
  // waiting.
  slow.head_delay = 300ms;
  server_.script(kAssetPath, {slow});
  RuntimeAssets run(settings({base()}));
  // Both slots start as errors, so a thread that never stored its result fails the checks below.
  // Each thread writes its own element, and the joins come before the reads.
  Expected<ResolvedPlugin> results[2] = {Error{}, Error{}};
  std::thread a([&] { results[0] = resolve_once(run); });
  std::thread b([&] { results[1] = resolve_once(run); });
  a.join();
  b.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(cache_file().string(), r->path);
    ::close(r->image_fd);
  }
  EXPECT_EQ(1, server_.requests(kAssetPath));
  EXPECT_EQ(1, server_.requests(kManifestPath));
  EXPECT_EQ(std::vector<std::string>{kAnnounce}, lines());
}

TEST_F(Resolution, UnusableBasesAreSkipped) {
  const fs::path shared = temp_.path() / "shared";
  // The mode is set by a separate chmod because the mode a new folder gets depends on the umask.
  // Group write access alone makes this base unusable.
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0775);
  const fs::path file = temp_.path() / "file";
  std::ofstream(file) << "x";
  // Candidates are tried in order: a plain file, a folder others can write to, then the good base.
  // A refused one must not end the search.
  RuntimeAssets run(settings({file, shared, base()}));
  auto got = resolve_once(run);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(cache_file().string(), got->path);
  // A refused base is left untouched, without even an empty subfolder.
  EXPECT_FALSE(fs::exists(shared / "plugins"));
  ::close(got->image_fd);
}

TEST_F(Resolution, WithoutABaseAPrivateVolatileFolderIsUsedAndRemoved) {
  const fs::path shared = temp_.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  const fs::path file = temp_.path() / "file";
  std::ofstream(file) << "x";
  // Neither candidate is usable and base() is not offered, so the resolution falls back to a new
  // folder directly under temp_dir.
  RuntimeAssets run(settings({file, shared}));
  auto got = resolve_once(run);
  ASSERT_TRUE(got) << got.error().message;
  const fs::path path = got->path;
  const fs::path folder = path.parent_path();
  EXPECT_EQ(temp_.path() / "tmp", folder.parent_path());
  // The process id is part of the name, so the prefix is built from this process, before the fork
  // further down.
  EXPECT_TRUE(
      folder.filename().string().starts_with("drovik-runtime-" + std::to_string(::getpid()) + "-"))
      << folder;
  EXPECT_EQ("vecnoopencl.so", path.filename());
  EXPECT_EQ(0700u, testing::mode_of(folder));
  EXPECT_EQ(probe_, testing::read_file(path));
  EXPECT_EQ("asset-probe", call_entry(got->image_fd));
  ::close(got->image_fd);

  // Every volatile resolution downloads again into a new folder.
  auto second = resolve_once(run);
  ASSERT_TRUE(second);
  ::close(second->image_fd);
  // The same RuntimeAssets object does not reuse its earlier volatile file: a second folder and a
  // second asset request are expected.
  EXPECT_NE(folder, fs::path(second->path).parent_path());
  EXPECT_EQ(2, server_.requests(kAssetPath));

  // Ending the process removes them, also on an early exit.
  std::fflush(nullptr);  // the child flushes on exit: nothing buffered is written twice
  // The child inherits the memory of this process and with it the knowledge of both folders. Its
  // exit must remove them, which the parent can then check while the test goes on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to end here; if it returned, it would run the remaining tests a second time.
  // Status 4 tells this exit from a plain success.
  if (child == 0) platform::exit_process(4);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(fs::path(second->path).parent_path()));
  // The child's clean-up could not change the parent's memory, so the parent runs its own, here
  // with the folders already gone.
  remove_volatile_folders();
}

TEST_F(Resolution, FailuresAreReturnedAndLeaveNoFile) {
  struct Case {
    const char* name;
    // Runs after the server and the settings are in their good state and spoils one thing, so each
    // row has a single cause of failure.
    std::function<void(Resolution&, RuntimeAssetSettings&)> setup;
    // Built only when the row is checked, because most messages contain the test server's URL.
    std::function<std::string(Resolution&)> error;
  } cases[] = {
      {"no key in this build", [](Resolution&, RuntimeAssetSettings& s) { s.public_key_hex = ""; },
       [](Resolution&) {
         return std::string("runtime asset public key is not configured in this drovik build");
       }},
      {"asset missing on the server",
       [](Resolution& t, RuntimeAssetSettings&) {
         t.server_.script(kAssetPath, {drovik::testing::respond(404)});
       },
       [](Resolution& t) {
         return "HTTP status 404 Not Found for url (" + t.server_.url(kAssetPath) + ")";
       }},
      {"asset one byte short",
       [](Resolution& t, RuntimeAssetSettings&) {
         // Dropping the first byte leaves the manifest entry unchanged, so the expected size is
         // one more than what arrives.
         t.server_.serve(kAssetPath, t.probe_.substr(1));
       },
       [](Resolution& t) {
         return fmt::format("runtime asset {} size mismatch: expected {}, got {}",
                            t.server_.url(kAssetPath), t.probe_.size(), t.probe_.size() - 1);
       }},
      {"asset over plain http elsewhere",
       [](Resolution& t, RuntimeAssetSettings&) {
         auto a = t.asset_;
         // The host is never contacted: the address is refused for its scheme. Plain http works
         // for the other rows because the test server is on a loopback address.
         a.href = "http://downloads.example/vecnoopencl.so";
         t.server_.serve(kManifestPath, testing::manifest_json({a}));
       },
       [](Resolution&) {
         return std::string(
             "refusing to download http://downloads.example/vecnoopencl.so: only https is "
             "allowed (http only to a loopback address)");
       }},
      {"manifest over 4 MiB",
       [](Resolution& t, RuntimeAssetSettings&) {
         // 5 << 20 is 5242880 bytes, above the limit of 4194304. The size is reported before the
         // blanks could be rejected as JSON.
         t.server_.serve(kManifestPath, std::string(5 << 20, ' '));
       },
       [](Resolution& t) {
         return "downloads manifest " + t.server_.url(kManifestPath) +
                " is larger than 4194304 bytes";
       }},
      {"empty manifest URL variable",
       [](Resolution& t, RuntimeAssetSettings&) {
         // A variable that is set but empty still wins. Neither the second variable nor the
         // default URL, both of which would work, is used in its place.
         t.env_["DROVIK_ASSET_MANIFEST_URL"] = "";
         t.env_["DROVIK_AUTOUPDATE_MANIFEST_URL"] = t.server_.url(kManifestPath);
       },
       [](Resolution&) { return std::string("relative URL without a base"); }},
      {"no entry for the algorithm",
       [](Resolution& t, RuntimeAssetSettings&) {
         t.server_.serve(kManifestPath, testing::manifest_json({}));
       },
       [](Resolution&) {
         return std::string("downloads manifest has no plugin asset for memhash/opencl");
       }},
  };
  for (const auto& c : cases) {
    // The rows share one server and one environment map, so what the previous row changed is put
    // back first.
    server_.serve(kManifestPath, testing::manifest_json({asset_}));
    server_.serve(kAssetPath, probe_);
    env_.clear();
    auto s = settings({base()});
    c.setup(*this, s);
    RuntimeAssets run(std::move(s));
    auto got = resolve_once(run);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(c.error(*this), got.error().message) << c.name;
    EXPECT_FALSE(fs::exists(cache_file())) << c.name;
    // The folder may exist if the failure came late, but then it must be empty, which also rules
    // out a leftover temporary file.
    if (fs::exists(cache_file().parent_path())) {
      EXPECT_TRUE(fs::is_empty(cache_file().parent_path())) << c.name;
    }
  }
}

TEST_F(Resolution, FailedManifestFetchIsNotCached) {
  // The answers are given in this order: the first call gets the 404, the second the good
  // manifest.
  server_.script(kManifestPath, {drovik::testing::respond(404),
                                 drovik::testing::respond(200, testing::manifest_json({asset_}))});
  RuntimeAssets run(settings({base()}));
  auto failed = resolve_once(run);
  ASSERT_FALSE(failed);
  EXPECT_EQ("HTTP status 404 Not Found for url (" + server_.url(kManifestPath) + ")",
            failed.error().message);
  auto got = resolve_once(run);
  ASSERT_TRUE(got) << got.error().message;
  ::close(got->image_fd);
  // Both requests come from one RuntimeAssets object. A 404 is asked again on the next call,
  // unlike the stalled manifest in the next test, whose error is kept for the run.
  EXPECT_EQ(2, server_.requests(kManifestPath));
}

// A manifest that does not answer, before its head or in its body, holds the
// start for one try, not five with pauses between them, and the next plug-in
// of the run fails at once with the same error instead of waiting again. The
// server stalls until the test ends: the try's limit always runs out.
TEST_F(Resolution, AStalledManifestHoldsTheStartForOneTry) {
  struct Case {
    const char* name;
    drovik::testing::ScriptedResponse stall;
    std::string error;  // around the manifest's URL
  };
  drovik::testing::ScriptedResponse before_head;
  before_head.head_delay = drovik::testing::kPatience;
  drovik::testing::ScriptedResponse in_body = drovik::testing::respond(200, "[");
  // The head promises 100 bytes but the body given is the single character "[", so the client goes
  // on waiting for the rest.
  in_body.content_length = 100;
  in_body.body_delay = drovik::testing::kPatience;
  const Case cases[] = {
      {"before its head", before_head, "failed to download {}: no response within 50 ms"},
      {"in its body", in_body,
       "failed to read HTTP response from {}: body not complete within 50 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script(kManifestPath, {c.stall});
    // The request count runs on from row to row, so each row compares with the value it started
    // from.
    const int asked_before = server_.requests(kManifestPath);
    auto s = settings({base()});
    s.manifest_time_limit = 50ms;
    std::vector<std::chrono::milliseconds> pauses;
    // Pauses are recorded instead of slept, so a retry shows up in the list even though it would
    // cost no time.
    s.sleep = [&pauses](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    RuntimeAssets run(std::move(s));
    for (int plugin = 0; plugin < 2; ++plugin) {
      auto got = resolve_once(run);
      ASSERT_FALSE(got);
      // The format string comes from the table at run time, so fmt::runtime is needed to skip the
      // compile-time check.
      EXPECT_EQ(fmt::format(fmt::runtime(c.error), server_.url(kManifestPath)),
                got.error().message);
    }
    EXPECT_EQ(asked_before + 1, server_.requests(kManifestPath));
    EXPECT_TRUE(pauses.empty());
  }
}

TEST_F(Resolution, AssetSizeLimit) {
  RuntimeAssets run(settings({base()}));
  const std::string url = server_.url("/big.so");
  // One byte over the limit of 268435456 (256 MiB). The size given by the caller decides, so the
  // refusal comes before a request is sent.
  auto refused = run.download_runtime_asset(url, 268'435'457);
  ASSERT_FALSE(refused);
  EXPECT_EQ("runtime asset " + url + " is too large: 268435457 bytes", refused.error().message);
  EXPECT_EQ(0, server_.total_requests());

  // Exactly the limit is still allowed, and the whole body must arrive.
  server_.serve("/big.so", std::string(268'435'456, 'p'));
  auto largest = run.download_runtime_asset(url, 268'435'456);
  ASSERT_TRUE(largest) << largest.error().message;
  EXPECT_EQ(268'435'456u, largest->size());
}

TEST(CacheCandidates, EnvironmentExecutableAndHomeInOrder) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  // This candidate depends on where the test binary lies, so it is worked out here. It is expected
  // in every row, after the variable's folder and before the one under HOME.
  const fs::path beside = exe->parent_path() / ".drovik-cache";
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<fs::path> expected;
  } cases[] = {
      {{}, {beside}},
      {{{"HOME", "/home/u"}}, {beside, "/home/u/.cache/drovik"}},
      // Used unchanged, also relative or with spaces.
      {{{"DROVIK_ASSET_CACHE_DIR", " rel/dir "}, {"HOME", "/h"}},
       {" rel/dir ", beside, "/h/.cache/drovik"}},
  };
  for (const auto& c : cases) {
    auto get_env = testing::lookup_in(c.env);
    EXPECT_EQ(c.expected, default_cache_candidates(get_env));
  }
}

}  // namespace
}  // namespace drovik::plugins
