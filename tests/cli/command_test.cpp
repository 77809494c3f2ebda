#include "cli/command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cli/option_set.h"

namespace drovik::cli {
namespace {

Command program() {
  return define_cli_options(Command("drovik"));
}

ParseOutcome parse(const Command& command, std::initializer_list<std::string> args) {
  std::vector<std::string> argv = {"drovik"};
  argv.insert(argv.end(), args);
  return parse_command_line(command, argv);
}

Matches matches_of(const ParseOutcome& outcome) {
  if (const auto* stop = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "parse stopped: " << stop->text;
    return {};
  }
  return std::get<Matches>(outcome);
}

ParseExit exit_of(const ParseOutcome& outcome) {
  if (std::holds_alternative<Matches>(outcome)) {
    ADD_FAILURE() << "parse succeeded";
    return {};
  }
  return std::get<ParseExit>(outcome);
}

using Items = std::vector<std::string>;

TEST(OptionSet, HasTheProgramsOptionsInDefinitionOrder) {
  const Command command = program();
  EXPECT_EQ("drovik", command.name);
  EXPECT_EQ("1.0.91", command.version);
  EXPECT_EQ("drovik Miner is high performance GPU miner", command.about);
  const Items expected = {"user",
                          "rpc-user",
                          "rpc-pass",
                          "list-gpus",
                          "devices",
                          "reset-autotune",
                          "enable-autoupdate",
                          "api-port",
                          "api-bind",
                          "api-disable",
                          "api-token",
                          "http-enabled",
                          "api-worker-id",
                          "api-id",
                          "http-no-restricted",
                          "testnet",
                          "mine-when-not-synced",
                          "url",
                          "worker",
                          "pass",
                          "cuda-disable",
                          "cuda-device",
                          "cuda-lock-core-clocks",
                          "cuda-lock-mem-clocks",
                          "cuda-power-limits",
                          "cuda-no-blocking-sync",
                          "prl-cpu-cooldown",
                          "cuda-workload-absolute",
                          "cuda-nonce-gen",
                          "opencl-amd-disable",
                          "opencl-device",
                          "opencl-platform",
                          "opencl-no-amd-binary",
                          "opencl-workload-absolute",
                          "opencl-nonce-gen",
                          "cuda-workload",
                          "opencl-workload",
                          "algo"};
  Items names;
  for (const OptionSpec& opt : command.options) names.push_back(opt.long_name);
  EXPECT_EQ(expected, names);

  Items secrets;
  for (const OptionSpec& opt : command.options) {
    if (opt.secret) secrets.push_back(opt.long_name);
  }
  EXPECT_EQ((Items{"rpc-pass", "api-token", "pass"}), secrets);
}

TEST(OptionSet, EmptyParseGivesExactlyTheSixDefaults) {
  const Matches m = matches_of(parse(program(), {}));
  std::map<std::string, Items> values;
  for (const auto& [id, match] : m.entries) {
    EXPECT_EQ(0u, match.occurrences) << id;
    values[id] = match.values;
  }
  const std::map<std::string, Items> expected = {
      {"api-bind", {"127.0.0.1"}},    {"prl-cpu-cooldown", {"0"}}, {"cuda-nonce-gen", {"lean"}},
      {"opencl-nonce-gen", {"lean"}}, {"cuda-workload", {"128"}},  {"opencl-workload", {"128"}}};
  EXPECT_EQ(expected, values);
  EXPECT_FALSE(m.present("testnet"));
  EXPECT_FALSE(m.present("api-bind"));
}

TEST(OptionSet, ValuesListsAndAliases) {
  const Command command = program();
  struct Case {
    std::vector<std::string> args;
    std::string id;
    Items expected;
  };
  const Case cases[] = {
      {{"--cuda-device", "2,3", "--cuda-device=5"}, "cuda-device", {"2", "3", "5"}},
      {{"--cuda-workload", "64,32"}, "cuda-workload", {"64", "32"}},
      {{"--devices", "0,2,3"}, "devices", {"0,2,3"}},
      {{"-d", "0,2,3"}, "devices", {"0,2,3"}},
      {{"--device", "0,2,3"}, "devices", {"0,2,3"}},
      {{"-d0,2"}, "devices", {"0,2"}},
      {{"-d=1"}, "devices", {"1"}},
      {{"--rpc-password", "s"}, "rpc-pass", {"s"}},
      {{"--http-port", "8080"}, "api-port", {"8080"}},
      {{"--http-host", "0.0.0.0"}, "api-bind", {"0.0.0.0"}},
      {{"--http-access-token=t"}, "api-token", {"t"}},
      {{"-o", "pool:1", "-w", "rig", "-p", "x", "-a", "pearl", "-u", "prl1x"}, "algo", {"pearl"}},
      {{"--url="}, "url", {""}},
      {{"--url=-5"}, "url", {"-5"}},
      {{"--url", "-"}, "url", {"-"}},
      {{"--url", ""}, "url", {""}},
      // Empty items of the clock and power lists leave a GPU unchanged.
      {{"--cuda-lock-core-clocks", ",1200,"}, "cuda-lock-core-clocks", {"", "1200", ""}},
      {{"--cuda-lock-mem-clocks=,810"}, "cuda-lock-mem-clocks", {"", "810"}},
      {{"--cuda-power-limits", "150,", "--cuda-power-limits", "0"},
       "cuda-power-limits",
       {"150", "", "0"}},
      {{"--algo", "xelishash", "--"}, "algo", {"xelishash"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"drovik"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Matches m = matches_of(parse_command_line(command, argv));
    EXPECT_EQ(c.expected, m.values(c.id).value_or(Items{"<none>"})) << c.args.front();
    EXPECT_TRUE(m.present(c.id)) << c.args.front();
  }
}

TEST(OptionSet, FlagsArePresentOnce) {
  const Matches m = matches_of(parse(program(), {"--testnet", "--cuda-disable"}));
  EXPECT_TRUE(m.present("testnet"));
  EXPECT_TRUE(m.present("cuda-disable"));
  EXPECT_FALSE(m.present("api-disable"));
  EXPECT_EQ(std::nullopt, m.value("testnet"));
}

TEST(OptionSet, RefusedCommandLines) {
  const Command command = program();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--testnet", "--testnet"},
       "The argument '--testnet' was provided more than once, but cannot be used multiple times"},
      {{"--api-port", "1", "--http-port", "2"},
       "The argument '--api-port <API_PORT>' was provided more than once, but cannot be used "
       "multiple times"},
      {{"-d", "1", "--device", "2"},
       "The argument '--devices <DEVICES>' was provided more than once, but cannot be used "
       "multiple times"},
      {{"--opencl-workload", "64,32"},
       "Invalid value \"64,32\" for '--opencl-workload <OPENCL_WORKLOAD>': invalid digit found in "
       "string"},
      {{"--cuda-device", ",1"},
       "Invalid value \"\" for '--cuda-device <CUDA_DEVICE>': cannot parse integer from empty "
       "string"},
      {{"--cuda-workload", "64,"},
       "Invalid value \"\" for '--cuda-workload <CUDA_WORKLOAD>': cannot parse integer from empty "
       "string"},
      {{"--cuda-lock-core-clocks", "1,x"},
       "Invalid value \"x\" for '--cuda-lock-core-clocks <CUDA_LOCK_CORE_CLOCKS>': invalid digit "
       "found in string"},
      {{"--api-port", "65536"},
       "Invalid value \"65536\" for '--api-port <API_PORT>': number too large to fit in target "
       "type"},
      {{"--prl-cpu-cooldown=-1"},
       "Invalid value \"-1\" for '--prl-cpu-cooldown <PRL_CPU_COOLDOWN>': --prl-cpu-cooldown must "
       "be greater than or equal to 0"},
      {{"-a", "MemHash"},
       "Invalid value \"MemHash\" for '--algo <ALGO>': Unsupported algorithm 'MemHash'. Supported "
       "algorithms: memhash, hoohash, cryptix, xelishash, capstash, pearl"},
      // A check that quotes the value gets its control characters escaped too.
      {{"--algo", "\x1b[2J"},
       "Invalid value \"\\u{1b}[2J\" for '--algo <ALGO>': Unsupported algorithm '\\x1b[2J'. "
       "Supported algorithms: memhash, hoohash, cryptix, xelishash, capstash, pearl"},
      {{"-V"}, "Found argument '-V' which wasn't expected, or isn't valid in this context"},
      {{"-s"}, "Found argument '-s' which wasn't expected, or isn't valid in this context"},
      {{"-\xC3\xA9"},
       "Found argument '-\xC3\xA9' which wasn't expected, or isn't valid in this context"},
      {{"--foo=7"}, "Found argument '--foo' which wasn't expected, or isn't valid in this context"},
      {{"stray"}, "Found argument 'stray' which wasn't expected, or isn't valid in this context"},
      {{"--", "--url"},
       "Found argument '--url' which wasn't expected, or isn't valid in this context"},
      {{"-"}, "Found argument '-' which wasn't expected, or isn't valid in this context"},
      {{"--url"}, "The argument '--url <URL>' requires a value but none was supplied"},
      {{"--url", "--testnet"}, "The argument '--url <URL>' requires a value but none was supplied"},
      {{"--prl-cpu-cooldown", "-1"},
       "The argument '--prl-cpu-cooldown <PRL_CPU_COOLDOWN>' requires a value but none was "
       "supplied"},
      {{"-u"}, "The argument '--user <USER>' requires a value but none was supplied"},
      {{"--testnet=true"}, "The argument '--testnet' does not take a value"},
      {{"--help=1"}, "The argument '--help' does not take a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"drovik"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ParseExit stop = exit_of(parse_command_line(command, argv));
    EXPECT_EQ(ParseExit::Kind::Error, stop.kind) << c.args.front();
    EXPECT_EQ(2, stop.exit_code);
    EXPECT_EQ(c.message, stop.message) << c.args.front();
    EXPECT_EQ(c.message + "\n\nUSAGE:\n    drovik [OPTIONS]\n\nFor more information try --help",
              stop.text);
  }
}

TEST(OptionSet, OnlyTheDocumentedShortLettersExist) {
  const Command command = program();
  std::string accepted;
  for (char c = '!'; c <= '~'; ++c) {
    if (c == '-') continue;
    const ParseExit stop = exit_of(parse(command, {std::string{'-', c}}));
    if (stop.message.find("wasn't expected") == std::string::npos) accepted += c;
  }
  EXPECT_EQ("adhopuvw", accepted);
}

TEST(OptionSet, VersionAndHelpEndTheParseWithExitZero) {
  const Command command = program();
  for (const char* arg : {"-v", "--version"}) {
    const ParseExit stop = exit_of(parse(command, {"--url", "x", arg, "--bogus"}));
    EXPECT_EQ(ParseExit::Kind::Version, stop.kind);
    EXPECT_EQ(0, stop.exit_code);
    EXPECT_EQ("drovik 1.0.91\n", stop.text);
  }
  const ParseExit short_help = exit_of(parse(command, {"-h"}));
  EXPECT_EQ(ParseExit::Kind::Help, short_help.kind);
  EXPECT_EQ(0, short_help.exit_code);
  EXPECT_EQ(render_help(command, false), short_help.text);
  EXPECT_EQ(render_help(command, true), exit_of(parse(command, {"--help"})).text);
  EXPECT_EQ(render_help(command, false), exit_of(parse(command, {"-hv"})).text);
}

std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(DROVIK_CLI_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OptionSet, HelpScreensMatchTheGoldenFiles) {
  const Command command = program();
  const std::string short_help = read_golden("help_short.txt");
  const std::string long_help = read_golden("help_long.txt");
  ASSERT_FALSE(short_help.empty());
  ASSERT_FALSE(long_help.empty());
  EXPECT_EQ(short_help, render_help(command, false));
  EXPECT_EQ(long_help, render_help(command, true));
}

TEST(OptionSet, HelpListsOptionsInKeyOrderWithNotes) {
  const Command command = program();
  std::vector<std::string> order;
  const std::string help = render_help(command, false);
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("    -") && !line.starts_with("        --")) continue;
    const auto dashes = line.find("--");
    order.push_back(line.substr(dashes + 2, line.find(' ', dashes) - dashes - 2));
  }
  const Items expected = {"algo",
                          "api-bind",
                          "api-disable",
                          "api-id",
                          "api-port",
                          "api-token",
                          "api-worker-id",
                          "cuda-device",
                          "cuda-disable",
                          "cuda-lock-core-clocks",
                          "cuda-lock-mem-clocks",
                          "cuda-no-blocking-sync",
                          "cuda-nonce-gen",
                          "cuda-power-limits",
                          "cuda-workload",
                          "cuda-workload-absolute",
                          "devices",
                          "enable-autoupdate",
                          "help",
                          "http-enabled",
                          "http-no-restricted",
                          "list-gpus",
                          "mine-when-not-synced",
                          "url",
                          "opencl-amd-disable",
                          "opencl-device",
                          "opencl-no-amd-binary",
                          "opencl-nonce-gen",
                          "opencl-platform",
                          "opencl-workload",
                          "opencl-workload-absolute",
                          "pass",
                          "prl-cpu-cooldown",
                          "reset-autotune",
                          "rpc-pass",
                          "rpc-user",
                          "testnet",
                          "user",
                          "version",
                          "worker"};
  EXPECT_EQ(expected, order);
  EXPECT_NE(std::string::npos,
            help.find("HTTP stats API bind address [default: 127.0.0.1] [default: 127.0.0.1]\n"
                      "            [aliases: http-host]\n"));
  EXPECT_NE(std::string::npos, help.find("[aliases: rpc-password]"));
}

TEST(OptionSet, PluginOptionsJoinParseAndHelp) {
  Command command = program();
  OptionSpec extra;
  extra.long_name = "opencl-enable";
  extra.help = "Enable OpenCL workers";
  command.options.push_back(extra);
  OptionSpec lettered;
  lettered.long_name = "zeta";
  lettered.short_letter = 'Z';
  lettered.kind = OptionKind::Value;
  lettered.value_name = "Z";
  lettered.help = "Upper-case letter sorts after lower-case ones";
  command.options.push_back(lettered);

  const Matches m = matches_of(parse(command, {"--opencl-enable", "-Z", "1"}));
  EXPECT_TRUE(m.present("opencl-enable"));
  EXPECT_EQ("1", m.value("zeta"));

  const std::string help = render_help(command, false);
  const auto disable = help.find("--opencl-amd-disable");
  const auto enable = help.find("--opencl-enable");
  const auto device = help.find("--opencl-device");
  EXPECT_LT(disable, device);
  EXPECT_LT(device, enable);
  // An upper-case letter sorts as "z1", after every lower-case letter.
  EXPECT_LT(help.find("-w, --worker"), help.find("-Z, --zeta <Z>"));
}

// Builds every refused form around a secret and checks the secret never shows.
TEST(OptionSet, SecretValuesNeverAppearInParserTexts) {
  Command command = program();
  OptionSpec checked;  // a secret option whose check quotes what it refuses
  checked.long_name = "vault-key";
  checked.kind = OptionKind::Value;
  checked.value_name = "KEY";
  checked.secret = true;
  checked.check = [](std::string_view text) -> Status {
    return make_error("key '{}' is too short", text);
  };
  command.options.push_back(checked);

  const std::string secret = "hunter2";
  const std::vector<std::vector<std::string>> lines = {
      {"--pass", secret, "--pass", secret},
      {"--pass", "hunter", "2"},  // an unquoted space
      {"-p", secret, "-p", "x"},
      {"--api-token=" + secret, "tail"},
      {"--rpc-password", secret, "tail"},
      {"--pas=" + secret},
      {"--vault-key", secret},
      {"--vault-key=" + secret},
  };
  for (const auto& args : lines) {
    std::vector<std::string> argv = {"drovik"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ParseExit stop = exit_of(parse_command_line(command, argv));
    EXPECT_EQ(ParseExit::Kind::Error, stop.kind);
    EXPECT_EQ(std::string::npos, stop.text.find("hunter")) << stop.text;
  }
  EXPECT_EQ("Invalid value <hidden> for '--vault-key <KEY>': key '<hidden>' is too short",
            exit_of(parse(command, {"--vault-key", secret})).message);
  EXPECT_EQ(
      "Found an argument which wasn't expected after the value of '--pass <PASS>' (not shown, as "
      "it may be part of that value)",
      exit_of(parse(command, {"--pass", "hunter", "2"})).message);
  const std::string help = render_help(command, true);
  EXPECT_EQ(std::string::npos, help.find("hunter"));
}

}  // namespace
}  // namespace drovik::cli
