/*
 * Checks the steps that bring GPU plug-ins into the program and take them out again: which back
 * ends the GPUs and the command line call for, which library files those mean, where the files are
 * found, and how they are loaded and dropped. The early steps run from tables, with lambdas in
 * place of the GPU inventory and the resolver, so a test can also tell whether these were asked at
 * all. The loading tests mostly use real shared libraries in a ModuleFolder, whose journal shows
 * what happened inside them. They hand the manager to drop_plugin_manager while that folder still
 * exists.
 */
#include "plugins/plugin_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>

#include "cli/option_set.h"
#include "module_folder.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"

namespace drovik::plugins {
namespace {

using Args = std::vector<std::string>;
using devices::GpuRecord;
using devices::GpuVendor;
using drovik::testing::mask_times;
using test::ModuleFolder;

// Only the vendor is filled in, as the cases differ in nothing else about a GPU.
std::vector<GpuRecord> gpus_of(std::initializer_list<GpuVendor> vendors) {
  std::vector<GpuRecord> out;
  for (auto vendor : vendors) {
    GpuRecord record;
    record.vendor = vendor;
    out.push_back(record);
  }
  return out;
}

// Fits console text in which mask_times has replaced the clock. The newline is part of it, so
// comparing the whole output also shows that no second line was written.
std::string warn_line(const std::string& message) {
  return "[TT:TT:TT] [WARN] " + message + "\n";
}

struct WantedCase {
  std::vector<GpuVendor> gpus;
  Args args;
  // The first flag is CUDA, the second OpenCL.
  WantedBackends wanted;
  // Whether the inventory function was called; it is not when the arguments alone settle that no
  // plug-in is needed.
  bool inventory_asked;
};

// With CUDA disabled an NVIDIA card falls to OpenCL, and --opencl-amd-disable takes that away too.
// An OpenCL option calls for OpenCL even with no GPU listed, whether written with = or after a
// bare --. The help and version switches and --list-gpus settle the matter before the inventory is
// asked.
TEST(PluginHost, WantedBackendsOverInventoryAndFlags) {
  using enum GpuVendor;
  const std::vector<WantedCase> cases{
      {{Nvidia}, {}, {true, false}, true},
      {{Nvidia}, {"--cuda-disable"}, {false, true}, true},
      {{Nvidia}, {"--cuda-disable", "--opencl-amd-disable"}, {false, false}, true},
      {{Amd}, {}, {false, true}, true},
      {{Amd}, {"--opencl-amd-disable"}, {false, false}, true},
      {{Nvidia, Amd}, {}, {true, true}, true},
      {{Intel}, {}, {false, false}, true},
      {{}, {"--opencl-device=0"}, {false, true}, true},
      {{}, {"--", "--opencl-workload", "9"}, {false, true}, true},
      {{Nvidia}, {"--help"}, {false, false}, false},
      {{Nvidia}, {"-h"}, {false, false}, false},
      {{Nvidia}, {"-v"}, {false, false}, false},
      {{Nvidia}, {"-V"}, {false, false}, false},
      {{Nvidia}, {"--version"}, {false, false}, false},
      {{Nvidia}, {"--list-gpus"}, {false, false}, false},
  };
  for (const auto& c : cases) {
    Args args{"drovik"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<GpuRecord> records;
    // gpus_of takes an initializer_list, which cannot be made from a vector, so the records are
    // built one at a time.
    for (auto v : c.gpus) records.push_back(gpus_of({v})[0]);
    bool asked = false;
    // The return type is written out because a deduced one would be a copy of the vector, and the
    // reference would then point to a temporary. records outlives the call.
    const auto wanted = wanted_backends(args, [&]() -> const std::vector<GpuRecord>& {
      asked = true;
      return records;
    });
    // The cases have no names, so the arguments tell which one failed.
    EXPECT_EQ(c.wanted, wanted) << ::testing::PrintToString(c.args);
    EXPECT_EQ(c.inventory_asked, asked) << ::testing::PrintToString(c.args);
  }
}

// The algorithm comes from --algo or -a, otherwise from the prefix of the user, as xel: gives
// xelishash, and is memhash with no arguments at all. Case matters: MemHash is handed back as
// typed but has no files.
TEST(PluginHost, AlgorithmAndFileNames) {
  struct Case {
    Args args;
    std::string algorithm;
    // The CUDA file comes first. The stem is not always the algorithm's name: hoohash gives
    // hoocuda.so and xelishash gives xeliscuda.so.
    std::vector<std::string> files;  // with both back ends wanted
  };
  const std::vector<Case> cases{
      {{}, "memhash", {"vecnocuda.so", "vecnoopencl.so"}},
      {{"-a=hoohash"}, "hoohash", {"hoocuda.so", "hooopencl.so"}},
      {{"--algo", "cryptix"}, "cryptix", {"cryptixcuda.so", "cryptixopencl.so"}},
      {{"-u", "xel:abc"}, "xelishash", {"xeliscuda.so", "xelisopencl.so"}},
      {{"--algo=capstash"}, "capstash", {"capstashcuda.so", "capstashopencl.so"}},
      {{"--algo", "pearl"}, "pearl", {"pearlcuda.so", "pearlopencl.so"}},
      {{"--algo", "MemHash"}, "MemHash", {}},
      // Attached short values, as the parser reads them.
      {{"-acryptix"}, "cryptix", {"cryptixcuda.so", "cryptixopencl.so"}},
      {{"-ucap:abc"}, "capstash", {"capstashcuda.so", "capstashopencl.so"}},
  };
  for (const auto& c : cases) {
    Args args{"drovik"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(c.algorithm, plugin_algorithm(args));
    std::vector<std::string> files;
    for (const auto& w : wanted_plugins(c.algorithm, {true, true})) files.push_back(w.file_name);
    EXPECT_EQ(c.files, files);
  }
  const auto opencl_only = wanted_plugins("memhash", {false, true});
  ASSERT_EQ(1u, opencl_only.size());
  EXPECT_EQ(devices::GpuBackend::Opencl, opencl_only[0].backend);
}

// A regular file beside the executable is used; a folder of that name, a
// missing file or an unknown executable folder go to the resolver.
TEST(PluginHost, FindingFilesBesideTheExecutable) {
  struct Case {
    const char* name;
    bool make_file;
    bool make_folder;
    // When false, no folder is passed although the file exists, so the look-up has no place to
    // find it.
    bool exe_known;
    bool resolver_asked;
  };
  const std::vector<Case> cases{
      {"file", true, false, true, false},
      {"folder", false, true, true, true},
      {"missing", false, false, true, true},
      {"unknown executable", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFolder folder;
    // One byte of text will do, since this test only finds the file and does not load it.
    if (c.make_file) folder.write("vecnocuda.so", "x");
    if (c.make_folder) std::filesystem::create_directory(folder.path() / "vecnocuda.so");
    int asked = 0;
    // Fails each time it is called, so a path in the result can only have come from the folder.
    Resolver resolver = [&](std::string_view algorithm, devices::GpuBackend backend,
                            std::string_view file) -> Expected<ResolvedPlugin> {
      ++asked;
      EXPECT_EQ("memhash", algorithm);
      EXPECT_EQ(devices::GpuBackend::Cuda, backend);
      EXPECT_EQ("vecnocuda.so", file);
      return make_error("no asset for {}", file);
    };
    testing::CaptureConsole console(false);
    const std::vector<WantedPlugin> wanted{{devices::GpuBackend::Cuda, "vecnocuda.so"}};
    const auto exe = c.exe_known ? std::optional(folder.path()) : std::nullopt;
    const auto files = find_plugin_files("memhash", wanted, exe, resolver);
    EXPECT_EQ(c.resolver_asked ? 1 : 0, asked);
    // A plug-in that cannot be had is no error for the caller, who gets a shorter list, here an
    // empty one, while the console gets the reason.
    if (c.resolver_asked) {
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(warn_line("Could not load or download plugin vecnocuda.so for memhash: no asset "
                          "for vecnocuda.so"),
                mask_times(console.out()));
    } else {
      ASSERT_EQ(1u, files.size());
      EXPECT_EQ((folder.path() / "vecnocuda.so").string(), files[0].path);
      // A file found beside the executable is taken without a line.
      EXPECT_EQ("", console.out());
    }
  }
}

// A stop request during a look-up (a manifest that does not answer) ends
// it: that failure is no line, and no further plug-in is looked up.
TEST(PluginHost, AStopEndsTheLookUpsWithoutALine) {
  ModuleFolder folder;
  std::atomic<bool> stop{false};
  int asked = 0;
  Resolver resolver = [&](std::string_view, devices::GpuBackend,
                          std::string_view) -> Expected<ResolvedPlugin> {
    ++asked;
    // Raised inside the look-up itself, so the request arrives while one is running and no second
    // thread is needed.
    stop = true;
    return make_error("failed to download the manifest: stopped");
  };
  testing::CaptureConsole console(false);
  const std::vector<WantedPlugin> wanted{{devices::GpuBackend::Cuda, "vecnocuda.so"},
                                         {devices::GpuBackend::Opencl, "vecnoopencl.so"}};
  const auto files =
      find_plugin_files("memhash", wanted, std::optional(folder.path()), resolver, &stop);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(1, asked);
  EXPECT_EQ("", console.out());
}

// Each way a library can fail to give a plug-in costs one WARN line with the
// loader's reason quoted; a library that loaded stays loaded.
TEST(PluginHost, LoaderFailures) {
  struct Case {
    const char* name;
    const char* variant;  // nullptr: a text file
    const char* config;
    std::string reason;  // "{path}" stands for the library's path
    // Libraries still held after the call. Only the text file gives 0; the others load and then
    // fail on a symbol, the ABI version or the create call.
    std::size_t libraries;
    // The create call writes the journal line, so false shows that the plug-in was turned down
    // before its create code ran.
    bool create_called;
  };
  const std::vector<Case> cases{
      {"not a library", nullptr, "", "failed to load {path}: {path}: invalid ELF header", 0, false},
      {"no create", "drovik_test_backend_nocreate", "",
       "symbol _plugin_create not found in {path}: {path}: undefined symbol: _plugin_create", 1,
       false},
      {"other ABI", "drovik_test_backend_badabi", "", "plug-in ABI version 2 does not match 1", 1,
       false},
      {"no ABI", "drovik_test_backend_noabi", "", "plug-in exports no ABI version", 1, false},
      {"create fails", "drovik_test_backend", "plugin=fail", "test back end refused to start", 1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFolder folder;
    // Set for each case, if need be to an empty text, so that no case inherits the setting of the
    // one before.
    ASSERT_TRUE(platform::set_env(test_backend::kConfigVariable, c.config));
    // The text has to be longer than an ELF header, which is 64 bytes on a 64-bit system: the
    // dynamic loader calls a shorter file too short and does not get to the invalid header.
    const std::string path = c.variant ? folder.add("vecnocuda.so", c.variant)
                                       : folder.write("vecnocuda.so", std::string(256, 't'));
    testing::CaptureConsole console(false);
    // The -1 stands for no descriptor, so the library is loaded from its path.
    auto loaded = load_plugins({{path, -1}}, cli::Command("drovik"));
    // A library that gives no plug-in is not a definition error, so start-up can go on.
    EXPECT_TRUE(loaded.definition_status);
    EXPECT_EQ(c.libraries, loaded.manager.libraries.size());
    EXPECT_TRUE(loaded.manager.plugins.empty());
    std::string reason = c.reason;
    // Puts the path in for each {path}, which is six characters long. Searching from the start
    // again comes to an end because the path holds no {path} itself.
    for (auto at = reason.find("{path}"); at != std::string::npos; at = reason.find("{path}")) {
      reason.replace(at, 6, path);
    }
    EXPECT_EQ(warn_line("Failed loading plugin " + path +
                        " (ignore if you do not intend to use): \"" + reason + "\""),
              mask_times(console.out()));
    EXPECT_EQ(c.create_called, folder.journal_has("vecnocuda: create sees nothing"));
    drop_plugin_manager(std::move(loaded.manager), false);
  }
}

// Given a bare name, the dynamic loader would search its own library folders and could bring in
// some other file of that name. The host refuses such a path and holds no library afterwards.
TEST(PluginHost, OnlyAbsolutePathsAreLoaded) {
  testing::CaptureConsole console(false);
  auto loaded = load_plugins({{"vecnocuda.so", -1}}, cli::Command("drovik"));
  EXPECT_TRUE(loaded.manager.libraries.empty());
  EXPECT_EQ(warn_line("Failed loading plugin vecnocuda.so (ignore if you do not intend to use): "
                      "\"plug-in path vecnocuda.so is not absolute\""),
            mask_times(console.out()));
}

// The second plug-in gets the definition with the first one's option; the
// final definition holds both.
TEST(PluginHost, DefinitionPassesFromPluginToPlugin) {
  ModuleFolder folder;
  const auto cuda = folder.add("vecnocuda.so");
  const auto opencl = folder.add("vecnoopencl.so");
  auto loaded =
      load_plugins({{cuda, -1}, {opencl, -1}}, cli::define_cli_options(cli::Command("drovik")));
  ASSERT_TRUE(loaded.definition_status);
  EXPECT_EQ(2u, loaded.manager.plugins.size());
  EXPECT_TRUE(folder.journal_has("vecnocuda: create sees nothing"));
  EXPECT_TRUE(folder.journal_has("vecnoopencl: create sees vecnocuda-level"));
  // Each plug-in appends its option, so from the end backwards they stand in reverse load order.
  const auto& options = loaded.manager.definition->options;
  EXPECT_EQ("vecnoopencl-level", options.back().long_name);
  EXPECT_EQ("vecnocuda-level", options[options.size() - 2].long_name);
  // The parser runs the plug-in's own value check.
  Args args{"drovik", "--vecnocuda-level", "x"};
  // The value x is no number, so the check refuses it and the parse ends early. The code of the
  // check is in the library, so the parse has to come before the manager is dropped.
  EXPECT_TRUE(std::holds_alternative<cli::ParseExit>(
      cli::parse_command_line(*loaded.manager.definition, args)));
  drop_plugin_manager(std::move(loaded.manager), false);
  EXPECT_TRUE(folder.journal_has("unload vecnocuda"));
}

// At the end of the run every plug-in object goes before any library is
// unloaded, each in load order.
TEST(PluginHost, TwoPluginsAreReleasedThenUnloadedInLoadOrder) {
  ModuleFolder folder;
  const auto cuda = folder.add("vecnocuda.so");
  const auto opencl = folder.add("vecnoopencl.so");
  auto loaded = load_plugins({{cuda, -1}, {opencl, -1}}, cli::Command("drovik"));
  ASSERT_EQ(2u, loaded.manager.plugins.size());
  drop_plugin_manager(std::move(loaded.manager), false);
  std::vector<std::string> ends;
  // The journal holds the create lines too; only releases and unloads are compared.
  for (const auto& line : folder.journal()) {
    if (line.ends_with("release plugin") || line.starts_with("unload ")) ends.push_back(line);
  }
  const std::vector<std::string> expected{"vecnocuda: release plugin",
                                          "vecnoopencl: release plugin", "unload vecnocuda",
                                          "unload vecnoopencl"};
  EXPECT_EQ(expected, ends);
}

// A definition handed back as an error ends start-up after the loop; later
// plug-ins still load and get it unchanged, and no WARN is written.
TEST(PluginHost, DefinitionError) {
  ModuleFolder folder;
  ASSERT_TRUE(platform::set_env("DROVIK_TEST_BACKEND_vecnocuda", "definition=error"));
  const auto cuda = folder.add("vecnocuda.so");
  // On its own this library would cost a WARN line for its missing ABI version, as in
  // LoaderFailures. After a definition error that line is left out, which the empty console shows.
  const auto opencl = folder.add("vecnoopencl.so", "drovik_test_backend_noabi");
  testing::CaptureConsole console(false);
  auto loaded = load_plugins({{cuda, -1}, {opencl, -1}}, cli::Command("drovik"));
  (void)platform::unset_env("DROVIK_TEST_BACKEND_vecnocuda");
  ASSERT_FALSE(loaded.definition_status);
  EXPECT_EQ("test back end cannot extend the command line",
            loaded.definition_status.error().message);
  // Both libraries are held until the manager is dropped, even the one that gave no plug-in.
  EXPECT_EQ(2u, loaded.manager.libraries.size());
  EXPECT_EQ("", console.out());
  drop_plugin_manager(std::move(loaded.manager), false);
}

// An in-memory image is loaded through its descriptor, which is closed.
TEST(PluginHost, ImageDescriptorIsLoadedAndClosed) {
  ModuleFolder folder;
  const auto path = folder.add("vecnocuda.so");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The path is not the one the descriptor was opened from, so getting a plug-in shows that the
  // descriptor was used.
  auto loaded = load_plugins({{"/cache/vecnocuda.so", fd}}, cli::Command("drovik"));
  EXPECT_EQ(1u, loaded.manager.plugins.size());
  // fcntl gives -1 for a descriptor that is no longer open. load_plugins takes the descriptor
  // over, so a caller must not close it again.
  EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
  drop_plugin_manager(std::move(loaded.manager), false);
}

// The host asks the plug-in for new entries at every connection (twice, in
// fact); the test back end counts each device's syncs across all of them, so
// a card can be told to fail for some connections and then to work.
TEST(PluginHost, TestBackEndCountsEachDevicesSyncsAcrossConnections) {
  // Syncs 2 and 3 of each device fail. With two batches per connection these are the second batch
  // of the first connection and the first batch of the next one.
  auto config = test_backend::parse_config("gpus=2;nonces=1;sync=fail;failing_syncs=2-3");
  ASSERT_TRUE(config);
  PluginManager manager;
  // Made in this process with no library behind it, so nothing has to be unloaded.
  manager.plugins.push_back(test_backend::make_plugin(*config));
  const std::array<std::uint8_t, 72> header{};
  plugin_abi::WorkView work;
  work.pow_prefix = header;
  // Per connection, for each device alike: whether each of two batches
  // failed, each batch on a worker of its own.
  const std::vector<std::vector<bool>> failed{{false, true}, {true, false}, {false, false}};
  for (std::size_t turn = 0; turn < failed.size(); ++turn) {
    const auto entries = gpu_specs_for_turn(manager);
    ASSERT_EQ(2u, entries.size());
    for (const auto& entry : entries) {
      std::vector<bool> seen;
      for (std::size_t batch = 0; batch < failed[turn].size(); ++batch) {
        // The worker goes at the end of each pass, and a count kept in it would start at 1 again
        // for the next batch.
        auto created = entry.spec->create_worker();
        ASSERT_TRUE(created.worker);
        created.worker->load_work(header, work);
        // No start list, a mask of all ones and no fixed bits leave the choice of nonces to the
        // back end.
        created.worker->launch_batch(std::nullopt, ~0ULL, 0, 0);
        // sync gives an error text or nothing, so a value means that the batch failed.
        seen.push_back(created.worker->sync().has_value());
      }
      EXPECT_EQ(failed[turn], seen) << "connection " << turn;
    }
  }
}

}  // namespace
}  // namespace drovik::plugins
