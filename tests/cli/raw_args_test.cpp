#include "cli/raw_args.h"

#include <gtest/gtest.h>

#include <vector>

namespace drovik::cli {
namespace {

using Args = std::vector<std::string>;

Args with_program(Args rest) {
  rest.insert(rest.begin(), "drovik");
  return rest;
}

TEST(ArgsHaveOption, Forms) {
  struct Case {
    Args args;
    bool expected;
  };
  // Looks for list-gpus / help, or the short letters h and V.
  const Case cases[] = {
      {{}, false},
      {{"--list-gpus"}, true},
      {{"--list-gpus=1"}, true},
      {{"--list-gpusx"}, false},
      {{"--List-gpus"}, false},
      {{"-hV"}, true},
      {{"-Vh"}, true},
      {{"-xh"}, false},  // only the first letter counts
      {{"-"}, false},
      {{""}, false},
      {{"--"}, false},
      {{"--", "--help"}, true},  // the scan does not stop at "--"
      {{"--pass", "-h"}, true},  // values of other options are scanned too
      {{"-\xc3\xa9h"}, false},   // a two-byte first character is one letter
      {{"-\xff"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, args_have_option(with_program(c.args), {"list-gpus", "help"}, U"hV"))
        << ::testing::PrintToString(c.args);
  }
}

TEST(ArgsHaveOption, ProgramPathIsNeverExamined) {
  EXPECT_FALSE(args_have_option(Args{"--debug"}, {"debug"}));
  EXPECT_FALSE(args_have_option(Args{"-s"}, {"client-address"}, U"s"));
}

TEST(ArgsHaveOption, ShortLetters) {
  EXPECT_TRUE(args_have_option(with_program({"-a=memhash"}), {"algo"}, U"a"));
  EXPECT_TRUE(args_have_option(with_program({"-amemhash"}), {"algo"}, U"a"));
  EXPECT_TRUE(args_have_option(with_program({"-\xc3\xa9"}), {"x"}, U"\u00e9"));
  EXPECT_FALSE(args_have_option(with_program({"-d"}), {"x"}, U"abcd"));  // fourth letter ignored
  EXPECT_TRUE(args_have_option(with_program({"-c"}), {"x"}, U"abcd"));
}

TEST(RawOptionValue, Forms) {
  struct Case {
    Args args;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--algo=pearl"}, "pearl"},
      {{"-a=pearl"}, "pearl"},
      {{"--algo="}, ""},
      {{"--algo", "pearl"}, "pearl"},
      {{"-a", "pearl"}, "pearl"},
      {{"--algo", "--user", "x"}, "--user"},
      {{"--algo"}, std::nullopt},
      {{"-apearl"}, std::nullopt},
      {{"--algorithm=x"}, std::nullopt},
      {{"--ALGO", "x"}, std::nullopt},
      {{"--algo-x"}, std::nullopt},
      {{"--algo", "a", "--algo", "b"}, "a"},
      {{"-x", "--algo=b"}, "b"},
      {{"--", "--algo", "c"}, "c"},
      {{"=", "--algo", "d"}, "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, raw_option_value(with_program(c.args), "algo", 'a'))
        << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ("a=b", raw_option_value(with_program({"--user=a=b"}), "user", 'u'));
  EXPECT_EQ(std::nullopt, raw_option_value(Args{"--algo=x"}, "algo", 'a'));
  EXPECT_EQ(std::nullopt, raw_option_value(Args{"drovik"}, "algo", 'a'));
}

TEST(GivenOptionValue, AlsoSeesAttachedShortValues) {
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"-apearl"}, "pearl"},
      {{"-a=pearl"}, "pearl"},
      {{"-a", "pearl"}, "pearl"},
      {{"-a"}, std::nullopt},
      {{"-x", "-apearl", "--algo", "b"}, "pearl"},
      {{"--algo", "b", "-apearl"}, "b"},
      {{"-b", "a"}, std::nullopt},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(expected, given_option_value(with_program(args), "algo", 'a'))
        << ::testing::PrintToString(args);
  }
}

TEST(OpenclOptionsPresent, TuningOptionsOnly) {
  EXPECT_TRUE(opencl_options_present(with_program({"--opencl-device", "0"})));
  EXPECT_TRUE(opencl_options_present(with_program({"--opencl-nonce-gen=lean"})));
  EXPECT_TRUE(opencl_options_present(with_program({"--", "--opencl-workload-absolute"})));
  EXPECT_FALSE(opencl_options_present(with_program({"--opencl-amd-disable"})));
  EXPECT_FALSE(opencl_options_present(with_program({"--cuda-device", "0"})));
}

}  // namespace
}  // namespace drovik::cli
