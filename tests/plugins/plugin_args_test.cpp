/*
 * Checks the step that turns parsed options back into one argument list for the GPU plug-ins and
 * puts it, with the per-device lists, into environment variables. The pure parts,
 * build_plugin_args and per_device_env_value, are compared with tables of exact results. The whole
 * step, apply_plugin_options, then runs against back ends loaded from a ModuleFolder, and against
 * managers built by hand for its two error paths. The variables belong to the test process, so one
 * left set would be seen by the tests that run after it.
 */
#include "plugins/plugin_args.h"

#include <gtest/gtest.h>

#include "cli/option_set.h"
#include "module_folder.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"

namespace drovik::plugins {
namespace {

using Args = std::vector<std::string>;
using drovik::testing::mask_times;

// Just the algorithm and the user are set, so the expected lists also pin how an untouched option
// is written, such as 128 for the workload.
cli::CliOptions defaults() {
  cli::CliOptions o;
  o.algo = "memhash";
  o.user = "ridaz:qqexample";
  return o;
}

// The order counts, as the lists are compared element by element. Switches without a value, such
// as --cuda-no-blocking-sync, are absent while they are off.
const Args kCudaDefaults{"--cuda-workload",        "128", "--cuda-lock-core-clocks", "0",
                         "--cuda-lock-mem-clocks", "0",   "--cuda-power-limits",     "0",
                         "--prl-cpu-cooldown",     "0",   "--cuda-nonce-gen",        "lean"};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PluginArgs, Goldens) {
  struct Case {
    const char* name;
    std::function<void(cli::CliOptions&)> set;
    // What the user typed after the program name. In these cases the OpenCL group is written when
    // CUDA is disabled or an OpenCL option was typed, even after a bare --, and not when AMD is
    // disabled.
    Args process_args;
    Args expected;
  };
  // The case with every CUDA item cannot start with this list, because --list-gpus and --devices
  // are written between its elements.
  const Args head{"drovik", "--algo", "memhash", "--user", "ridaz:qqexample"};
  const std::vector<Case> cases{
      {"defaults", [](auto&) {}, {}, concat({head, kCudaDefaults})},
      {"cuda disabled",
       [](auto& o) { o.cuda_disable = true; },
       {},
       concat(
           {head, {"--cuda-disable", "--opencl-workload", "128", "--opencl-nonce-gen", "lean"}})},
      {"amd disabled",
       [](auto& o) { o.opencl_amd_disable = true; },
       {"--opencl-device", "1"},
       concat({head, kCudaDefaults, {"--opencl-amd-disable"}})},
      {"opencl typed after --",
       [](auto& o) {
         // The typed text asks for a workload of 5 but that field is untouched, so the list says
         // 128: values come from the parsed options, and the typed words only bring in the group.
         o.opencl_device = std::vector<std::uint16_t>{1, 2};
         o.opencl_platform = 3;
         o.opencl_no_amd_binary = true;
       },
       {"--", "--opencl-workload=5"},
       concat({head,
               kCudaDefaults,
               {"--opencl-workload", "128", "--opencl-device", "1,2", "--opencl-platform", "3",
                "--opencl-no-amd-binary", "--opencl-nonce-gen", "lean"}})},
      {"every cuda item",
       [](auto& o) {
         o.list_gpus = true;
         o.devices = "0,1";
         o.cuda_workload = {64, 32};
         o.cuda_device = std::vector<std::uint16_t>{0, 1};
         // An unset entry is written as nothing between its commas, so three entries with only the
         // middle one set give ",1200,".
         o.cuda_lock_core_clocks = cli::PerDeviceList{std::nullopt, 1200, std::nullopt};
         // Zeros are written out here, while per_device_env_value gives no value for the same
         // list.
         o.cuda_lock_mem_clocks = cli::PerDeviceList{0, 0};
         // A list that is present but empty gives an empty argument; an absent one gives 0, as in
         // the defaults.
         o.cuda_power_limits = cli::PerDeviceList{};
         o.cuda_no_blocking_sync = true;
         // Floats are written in plain decimals. In the last case 1e20f is written as
         // 100000002004087734272, the exact value of the float nearest to 1e20.
         o.prl_cpu_cooldown = 2.5f;
         o.cuda_workload_absolute = true;
         o.cuda_nonce_gen = "random";
       },
       {},
       {"drovik",
        "--list-gpus",
        "--algo",
        "memhash",
        "--devices",
        "0,1",
        "--user",
        "ridaz:qqexample",
        "--cuda-workload",
        "64,32",
        "--cuda-device",
        "0,1",
        "--cuda-lock-core-clocks",
        ",1200,",
        "--cuda-lock-mem-clocks",
        "0,0",
        "--cuda-power-limits",
        "",
        "--cuda-no-blocking-sync",
        "--prl-cpu-cooldown",
        "2.5",
        "--cuda-workload-absolute",
        "--cuda-nonce-gen",
        "random"}},
      {"large cooldown without exponent",
       [](auto& o) { o.prl_cpu_cooldown = 1e20f; },
       {},
       concat({head,
               {"--cuda-workload", "128", "--cuda-lock-core-clocks", "0", "--cuda-lock-mem-clocks",
                "0", "--cuda-power-limits", "0", "--prl-cpu-cooldown", "100000002004087734272",
                "--cuda-nonce-gen", "lean"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = defaults();
    c.set(o);
    Args process{"drovik"};
    process.insert(process.end(), c.process_args.begin(), c.process_args.end());
    EXPECT_EQ(c.expected, build_plugin_args(o, process));
  }
}

// A list in which each entry is unset or zero gives no value at all. One real clock is enough to
// keep the whole list, so {1500, 0} gives "1500,0" with its zero.
TEST(PluginArgs, ClockVariablesKeepEmptyPositions) {
  struct Case {
    std::optional<cli::PerDeviceList> list;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {cli::PerDeviceList{}, std::nullopt},
      {cli::PerDeviceList{0, 0}, std::nullopt},
      {cli::PerDeviceList{std::nullopt, 0}, std::nullopt},
      {cli::PerDeviceList{1500, 0}, "1500,0"},
      {cli::PerDeviceList{std::nullopt, 1200, std::nullopt}, ",1200,"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, per_device_env_value(c.list));
}

// The whole step against two loaded test back ends: the variables, the exact
// DROVIK_PLUGIN_ARGS bytes, each plug-in's view of the parse, the count.
TEST(PluginArgs, StepSetsTheEnvironmentAndCountsWorkers) {
  test::ModuleFolder folder;
  // The list for this variable is all zero further down, so the step has to remove the old value
  // and not just skip the variable.
  ASSERT_TRUE(platform::set_env(kMemClocksVariable, "stale"));
  // Applies to the library of that name alone. It is read while the library loads, so it can be
  // unset right after and still takes effect.
  ASSERT_TRUE(platform::set_env("DROVIK_TEST_BACKEND_vecnoopencl", "options=refuse;gpus=3"));
  const auto cuda = folder.add("vecnocuda.so");
  const auto opencl = folder.add("vecnoopencl.so");
  auto loaded =
      load_plugins({{cuda, -1}, {opencl, -1}}, cli::define_cli_options(cli::Command("drovik")));
  (void)platform::unset_env("DROVIK_TEST_BACKEND_vecnoopencl");
  ASSERT_TRUE(loaded.definition_status);

  auto o = defaults();
  o.cuda_lock_core_clocks = cli::PerDeviceList{1500, 0};
  o.cuda_lock_mem_clocks = cli::PerDeviceList{0, 0};
  testing::CaptureConsole console(false);
  auto count = apply_plugin_options(loaded.manager, o, Args{"drovik"});
  ASSERT_TRUE(count) << count.error().message;
  // Three GPUs from the back end configured above and one from the other: refusing its options
  // does not take a back end out of the count.
  EXPECT_EQ(4u, *count);
  EXPECT_EQ("1500,0", platform::get_env(kCoreClocksVariable));
  EXPECT_EQ(std::nullopt, platform::get_env(kMemClocksVariable));
  EXPECT_EQ(std::nullopt, platform::get_env(kPowerLimitsVariable));
  // The arguments are joined with the character 0x1f. The literal is split before a digit because
  // a hex escape takes in all hex digits after it, so \x1f directly before 128 would be one longer
  // escape.
  const std::string expected_env =
      "drovik\x1f--algo\x1fmemhash\x1f--user\x1f"
      "ridaz:qqexample\x1f--cuda-workload\x1f"
      "128\x1f"
      "--cuda-lock-core-clocks\x1f"
      "1500,0\x1f--cuda-lock-mem-clocks\x1f"
      "0,0\x1f"
      "--cuda-power-limits\x1f"
      "0\x1f--prl-cpu-cooldown\x1f"
      "0\x1f--cuda-nonce-gen\x1flean";
  EXPECT_EQ(expected_env, platform::get_env(kPluginArgsVariable));
  // The test back end journals the list with | in place of the separator.
  std::string shown = expected_env;
  std::replace(shown.begin(), shown.end(), '\x1f', '|');
  EXPECT_TRUE(folder.journal_has("vecnocuda: options level=<none> args=" + shown));
  EXPECT_TRUE(folder.journal_has("vecnoopencl: options level=<none> args=" + shown));
  EXPECT_EQ(
      "[TT:TT:TT] [WARN] Failed processing options for vecnoopencl (ignore if you do not "
      "intend to use): \"test back end refuses its options\"\n",
      mask_times(console.out()));
  EXPECT_TRUE(loaded.manager.plugin_matches.has_value());
  drop_plugin_manager(std::move(loaded.manager), false);
  // The other two variables were found unset above.
  for (const char* name : {kCoreClocksVariable, kPluginArgsVariable})
    (void)platform::unset_env(name);
}

// A list the parser refuses (here: a --user the definition does not know)
// is an ERROR and an error for start-up to exit with.
TEST(PluginArgs, RefusedArgumentsAreAnError) {
  testing::CaptureLogger logger;
  PluginManager manager;
  manager.definition = cli::Command("drovik");
  auto count = apply_plugin_options(manager, defaults(), Args{"drovik"});
  ASSERT_FALSE(count);
  // Position 0 means that the fixed text opens the message; what comes after it is left unchecked.
  EXPECT_EQ(
      0u, count.error().message.find("Internal CLI rewrite failed before plugin initialization: "));
  EXPECT_TRUE(logger.contains(log::Level::Error,
                              "Internal CLI rewrite failed before plugin initialization: "));
  (void)platform::unset_env(kPluginArgsVariable);
}

// A variable that cannot be set (here a NUL byte in the list) is an ERROR and
// an error for start-up to exit with; no plug-in sees its options.
TEST(PluginArgs, VariableThatCannotBeSetIsAnError) {
  testing::CaptureLogger logger;
  PluginManager manager;
  manager.definition = cli::define_cli_options(cli::Command("drovik"));
  auto o = defaults();
  // The length is given because a plain C string would end at the NUL: seven characters, the NUL
  // and one more make 9.
  o.user = std::string("ridaz:q\0q", 9);
  auto count = apply_plugin_options(manager, o, Args{"drovik"});
  ASSERT_FALSE(count);
  EXPECT_EQ(0u, count.error().message.find("setting DROVIK_PLUGIN_ARGS: "));
  EXPECT_TRUE(logger.contains(log::Level::Error, "setting DROVIK_PLUGIN_ARGS: "));
  EXPECT_FALSE(manager.plugin_matches.has_value());
}

// The 4 GPUs of the disabled plug-in are left out, so 2 and 3 make 5, both in the count and in the
// entries for a connection.
TEST(PluginArgs, WorkerCountOfEnabledPlugins) {
  PluginManager manager;
  for (const char* config : {"gpus=2", "gpus=4;enabled=0", "gpus=3"}) {
    auto parsed = test_backend::parse_config(config);
    ASSERT_TRUE(parsed);
    manager.plugins.push_back(test_backend::make_plugin(*parsed));
  }
  EXPECT_EQ(5u, process_plugin_options(manager, cli::Matches{}));
  EXPECT_EQ(5u, gpu_specs_for_turn(manager).size());
}

}  // namespace
}  // namespace drovik::plugins
