/*
 * Runs the two rewrites of the raw argument list that come before parsing. insert_default_algo
 * adds an --algo pair when none was given, and drop_unknown_flags takes out flags that a
 * cli::Command doesn't define and names them. Both are driven by tables of whole argument lists
 * compared element by element, so a lost, added or moved argument fails a case. The last test
 * widens the definition to show that it decides what is known.
 */
#include "main/arg_rewrite.h"

#include <gtest/gtest.h>

#include "cli/option_set.h"

namespace drovik::startup {
namespace {

using Args = std::vector<std::string>;

// The name follows the prefix of the user text: "cap:" and "cap1" give capstash, "hoosat:"
// hoohash, "xel:" xelishash, and memhash is the fallback. An empty list or the program name alone
// stays as it is, yet a lone "--" after the name does get the pair.
TEST(InsertDefaultAlgo, AppendsTheInferredNameBeforeAnyEndOfOptions) {
  struct Case {
    Args in;
    Args out;
  };
  const Case cases[] = {
      {{"drovik"}, {"drovik"}},
      {{}, {}},
      {{"drovik", "--url", "h:1"}, {"drovik", "--url", "h:1", "--algo", "memhash"}},
      {{"drovik", "-u", "cap:abc"}, {"drovik", "-u", "cap:abc", "--algo", "capstash"}},
      {{"drovik", "--user=hoosat:q"}, {"drovik", "--user=hoosat:q", "--algo", "hoohash"}},
      {{"drovik", "--user", "nothing-known"},
       {"drovik", "--user", "nothing-known", "--algo", "memhash"}},
      {{"drovik", "--algo", "cryptix", "-u", "cap:x"},
       {"drovik", "--algo", "cryptix", "-u", "cap:x"}},
      {{"drovik", "-a", "pearl"}, {"drovik", "-a", "pearl"}},
      // Attached short values count as given, as the parser reads them.
      {{"drovik", "-acapstash", "-ucap1x"}, {"drovik", "-acapstash", "-ucap1x"}},
      {{"drovik", "-ucap1x", "--url", "h:1"},
       {"drovik", "-ucap1x", "--url", "h:1", "--algo", "capstash"}},
      {{"drovik", "-uxel:a"}, {"drovik", "-uxel:a", "--algo", "xelishash"}},
      {{"drovik", "-a=pearl"}, {"drovik", "-a=pearl"}},
      // An --algo after "--" still counts as given.
      {{"drovik", "--", "--algo", "x"}, {"drovik", "--", "--algo", "x"}},
      // After "--" the pair would be two positionals: it goes before.
      {{"drovik", "-u", "xel:a", "--", "extra"},
       {"drovik", "-u", "xel:a", "--algo", "xelishash", "--", "extra"}},
      {{"drovik", "--"}, {"drovik", "--algo", "memhash", "--"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.out, insert_default_algo(c.in)) << ::testing::PrintToString(c.in);
  }
}

// An unknown flag takes the next argument with it only when it carries no value itself and that
// argument doesn't start with a dash. So "--foo 7" goes whole, "--foo=7 8" leaves "8", and "--foo
// --url h" loses just "--foo". An empty next argument goes too. Flags are reported without their
// value, "-x5" as "-x", and a two-byte UTF-8 letter must stay in one piece.
TEST(DropUnknownFlags, DropsWhatNoDefinitionKnowsWithItsSeparateValue) {
  struct Case {
    Args in;
    Args out;
    Args unknown;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"drovik"}, {"drovik"}, {}},
      // Known options, aliases, help and both version letters pass.
      {{"drovik", "--url", "h:1", "--http-port=5", "-h", "-V", "-v", "--version", "--help"},
       {"drovik", "--url", "h:1", "--http-port=5", "-h", "-V", "-v", "--version", "--help"},
       {}},
      {{"drovik", "--foo", "7", "--url", "h"}, {"drovik", "--url", "h"}, {"--foo"}},
      {{"drovik", "--foo=7", "8"}, {"drovik", "8"}, {"--foo"}},
      {{"drovik", "--foo", "--url", "h"}, {"drovik", "--url", "h"}, {"--foo"}},
      {{"drovik", "--foo", ""}, {"drovik"}, {"--foo"}},
      {{"drovik", "-x", "5", "-u", "a"}, {"drovik", "-u", "a"}, {"-x"}},
      {{"drovik", "-x5", "6"}, {"drovik", "6"}, {"-x"}},
      {{"drovik", "-x", ""}, {"drovik"}, {"-x"}},
      {{"drovik", "-\xc3\xa9", "v"}, {"drovik", "v"}, {"-\xc3\xa9"}},
      // A negative value is an option of its own, and unknown.
      {{"drovik", "--cuda-workload", "-5"}, {"drovik", "--cuda-workload"}, {"-5"}},
      {{"drovik", "-uabc", "-"}, {"drovik", "-uabc", "-"}, {}},
      {{"drovik", "--", "--foo", "7", "-x"}, {"drovik", "--", "--foo", "7", "-x"}, {}},
      {{"drovik", "--a", "--b=1", "-y", "z"}, {"drovik"}, {"--a", "--b", "-y"}},
  };
  // The program's own option set, so renaming an option used in the table, such as --http-port,
  // breaks its case.
  const cli::Command definition = cli::define_cli_options(cli::Command("drovik"));
  for (const auto& c : cases) {
    const auto dropped = drop_unknown_flags(c.in, definition);
    EXPECT_EQ(c.out, dropped.args) << ::testing::PrintToString(c.in);
    EXPECT_EQ(c.unknown, dropped.unknown_flags) << ::testing::PrintToString(c.in);
  }
}

// The added option must be found by long name, by alias with an attached value and by short
// letter. The "3" after "-B" has to stay as well.
TEST(DropUnknownFlags, KeepsOptionsThatOnlyAPlugInDefines) {
  cli::Command definition = cli::define_cli_options(cli::Command("drovik"));
  cli::OptionSpec extra;
  extra.long_name = "gpu-boost";
  extra.aliases = {"boost"};
  extra.short_letter = 'B';
  definition.options.push_back(extra);
  const Args in{"drovik", "--gpu-boost", "--boost=2", "-B", "3"};
  const auto dropped = drop_unknown_flags(in, definition);
  EXPECT_EQ(in, dropped.args);
  EXPECT_TRUE(dropped.unknown_flags.empty());
}

}  // namespace
}  // namespace drovik::startup
