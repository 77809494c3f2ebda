// The status table: hashrate scaling, cell styles and whole tables compared
// byte for byte with the files under golden/.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/text.h"
#include "fake_shares.h"
#include "miner/process_flags.h"
#include "miner/status_table.h"
#include "support/capture_console.h"

namespace drovik::miner {
namespace {

using drovik::testing::CaptureConsole;
using test::FakeShares;

// Checks the status table's formatting from the smallest helper up to the printed result. The
// first tests call the scaling, number-parsing and cell-styling functions directly, and the later
// ones build or print whole tables from hand-made rows. A CaptureConsole has to be alive around
// styling and printing, since its flag decides whether escape sequences appear. Printing also
// publishes the summed hashrate to state that outlives a test, so the tests that read it back
// first store a value the print must replace.
TEST(ScaleHashrate, UnitBoundaries) {
  struct Case {
    double hs;
    double value;
    const char* unit;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Non-finite rates collapse to zero, and so does 2^-53, while 2^-52 (the machine epsilon of
  // double) is kept as it is. A prefix starts exactly at its power of ten, so 999999 stays 999.999
  // Khash/s and 1e6 becomes 1 Mhash/s. From 1e15 no prefix applies and the plain value comes back
  // in hash/s.
  const Case cases[] = {
      {std::nan(""), 0.0, "hash/s"},
      {inf, 0.0, "hash/s"},
      {-inf, 0.0, "hash/s"},
      {std::ldexp(1.0, -53), 0.0, "hash/s"},
      {std::ldexp(1.0, -52), std::ldexp(1.0, -52), "hash/s"},
      {0.0, 0.0, "hash/s"},
      {999.99, 999.99, "hash/s"},
      {1e3, 1.0, "Khash/s"},
      {999999.0, 999.999, "Khash/s"},
      {1e6, 1.0, "Mhash/s"},
      {1e9, 1.0, "Ghash/s"},
      {1e12, 1.0, "Thash/s"},
      {999e12, 999.0, "Thash/s"},
      {1e15, 1e15, "hash/s"},
      {3e18, 3e18, "hash/s"},
  };
  for (const auto& c : cases) {
    const ScaledRate r = scale_hashrate(c.hs);
    EXPECT_EQ(c.unit, r.unit) << c.hs;
    EXPECT_DOUBLE_EQ(c.value, r.value) << c.hs;
  }
}

TEST(ShortHashrateText, ShortUnits) {
  // The value is already scaled, so the unit only picks the suffix and two decimals are kept:
  // 123.456 gives 123.46. A unit it does not know falls back to plain H, as the last line shows.
  EXPECT_EQ("123.46 MH", short_hashrate_text(123.456, "Mhash/s"));
  EXPECT_EQ("1.00 KH", short_hashrate_text(1.0, "Khash/s"));
  EXPECT_EQ("2.50 GH", short_hashrate_text(2.5, "Ghash/s"));
  EXPECT_EQ("9.99 TH", short_hashrate_text(9.99, "Thash/s"));
  EXPECT_EQ("0.00 H", short_hashrate_text(0.0, "hash/s"));
  EXPECT_EQ("5.00 H", short_hashrate_text(5.0, "bogus"));
}

TEST(LeadingNumber, FirstWordOnly) {
  constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
  // The first word must be a number as a whole: a leading plus and leading spaces pass, while a
  // minus sign or a trailing letter as in "7x" gives nothing.
  EXPECT_EQ(73u, leading_number("73 C", u64));
  EXPECT_EQ(73u, leading_number("  +73", u64));
  EXPECT_EQ(std::nullopt, leading_number("N/A", u64));
  EXPECT_EQ(std::nullopt, leading_number("", u64));
  EXPECT_EQ(std::nullopt, leading_number("-1 C", u64));
  EXPECT_EQ(std::nullopt, leading_number("7x C", u64));
  // The limit itself is accepted and one more is refused rather than wrapped or clamped. The last
  // line repeats this with a 32-bit limit.
  EXPECT_EQ(u64, leading_number("18446744073709551615 W", u64));
  EXPECT_EQ(std::nullopt, leading_number("18446744073709551616 W", u64));
  EXPECT_EQ(std::nullopt, leading_number("4294967296 C", 4294967295u));
}

TEST(StyleCells, TemperatureThresholds) {
  {
    // The inner scope ends this plain capture before the coloured one below begins. Without
    // colours only the padding to five characters remains.
    CaptureConsole console(false);
    EXPECT_EQ("90 C ", style_temp_cell("90 C", 5));
  }
  CaptureConsole console(true);
  struct Case {
    const char* text;
    const char* styled;
  };
  // Green runs up to 83, colour 172 from 84 to 89 and bold red from 90. Padding sits inside the
  // escape codes, so their bytes do not count towards the width. Text without a usable number is
  // green, and so is 4294967296, which is one past the 32-bit range; that cell is also longer than
  // five characters and is not cut.
  const Case cases[] = {
      {"N/A", "\x1b[2mN/A  \x1b[0m"},
      {"83 C", "\x1b[32m83 C \x1b[0m"},
      {"84 C", "\x1b[38;5;172m84 C \x1b[0m"},
      {"89 C", "\x1b[38;5;172m89 C \x1b[0m"},
      {"90 C", "\x1b[31m\x1b[1m90 C \x1b[0m"},
      {"hot", "\x1b[32mhot  \x1b[0m"},
      {"", "\x1b[32m     \x1b[0m"},
      {"4294967296 C", "\x1b[32m4294967296 C\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.styled, style_temp_cell(c.text, 5)) << c.text;
  EXPECT_EQ("\x1b[2mN/A\x1b[0m", style_value_cell("N/A", 2));
  EXPECT_EQ("\x1b[32m50 % \x1b[0m", style_value_cell("50 %", 5));
  EXPECT_EQ("\x1b[36mFan %\x1b[0m", style_header_cell("Fan %", 5));
}

// Fields not set here keep the defaults of StatusRow, so the golden files with CPU rows also pin
// how those defaults print.
StatusRow cpu_row(std::uint64_t index) {
  StatusRow row;
  row.index = index;
  row.worker_id = "#" + std::to_string(index);
  row.backend = "cpu";
  row.name = "CPU";
  return row;
}

StatusRow gpu_row(std::uint64_t index, std::string name, std::string temp, std::string fan,
                  std::string power, double rate, std::string unit, std::uint64_t accepted,
                  std::uint64_t failed) {
  StatusRow row;
  row.index = index;
  row.worker_id = "#" + std::to_string(index);
  row.backend = "cuda";
  row.name = std::move(name);
  // One more than the index, so the bus id and the row number never coincide.
  row.bus_id = std::to_string(index + 1);
  row.temp = std::move(temp);
  row.fan = std::move(fan);
  row.power = std::move(power);
  row.rate_value = rate;
  row.rate_unit = std::move(unit);
  row.accepted = accepted;
  row.failed = failed;
  return row;
}

// One printed table: an empty `shares` is passed on as a null pointer, and `total_hs` is what
// latest_hashrate() must return after the print.
struct GoldenCase {
  const char* file;
  bool colours;
  std::vector<StatusRow> rows;
  std::optional<FakeShares> shares;
  double total_hs;
};

FakeShares shares_with(std::uint8_t mode, double effective) {
  FakeShares s;
  s.mode = mode;
  s.effective = effective;
  return s;
}

// Each total is the sum of the row rates in hash/s, whatever units the rows use: 10 Khash/s and
// 500 hash/s make 10500, and 600 and 400 Thash/s make 1e15, the first value that is no longer
// scaled. CPU rows add nothing. The effective rate in the shares is independent of this sum. The
// coloured case puts its temperatures on both sides of the 84 and 90 degree steps.
std::vector<GoldenCase> golden_cases() {
  return {
      {"one_cpu_row.txt", false, {cpu_row(0)}, std::nullopt, 0.0},
      {"long_name.txt",
       false,
       {gpu_row(0, "NVIDIA GeForce RTX 3080 Ti Laptop GPU", "61 C", "45 %", "215 W", 1.5, "Mhash/s",
                3, 0)},
       shares_with(1, 2.5e6),
       1.5e6},
      {"summary_values.txt",
       false,
       {gpu_row(0, "NVIDIA NVIDIA RTX A4000", "70 C", "40 %", "120 W", 10.0, "Khash/s", 12, 1),
        gpu_row(1, "AMD AMD Radeon RX 6800", "75 C", "N/A", "N/A", 500.0, "hash/s", 7, 2)},
       shares_with(1, 0.0),
       10500.0},
      {"solo_node.txt", false, {cpu_row(0), cpu_row(1)}, shares_with(2, 5e9), 0.0},
      {"unscaled_total.txt",
       false,
       {gpu_row(0, "Big", "N/A", "N/A", "N/A", 600.0, "Thash/s", 0, 0),
        gpu_row(1, "Bigger", "N/A", "N/A", "N/A", 400.0, "Thash/s", 0, 0)},
       std::nullopt,
       1e15},
      {"non_ascii_name.txt",
       false,
       {gpu_row(0, "AMD Radeon\u2122 RX 7900 XTX Graphics", "N/A", "N/A", "N/A", 1.0, "Mhash/s", 1,
                0),
        gpu_row(1, "Radeon RX 7900 XTX Graphics Card", "N/A", "N/A", "N/A", 1.0, "Mhash/s", 1, 0)},
       std::nullopt,
       2e6},
      {"colours.txt",
       true,
       {gpu_row(0, "NVIDIA GeForce RTX 4090", "83 C", "30 %", "300 W", 2.0, "Ghash/s", 10, 0),
        gpu_row(1, "NVIDIA GeForce RTX 4090", "84 C", "N/A", "N/A", 2.0, "Ghash/s", 10, 1),
        gpu_row(2, "NVIDIA GeForce RTX 4080", "89 C", "60 %", "250 W", 1.0, "Ghash/s", 5, 0),
        gpu_row(3, "NVIDIA GeForce RTX 4070", "90 C", "100 %", "200 W", 1.0, "Ghash/s", 5, 0),
        cpu_row(4)},
       shares_with(1, 4.2e9),
       6e9},
  };
}

// Binary mode keeps line endings untouched. A file that cannot be opened yields an empty string,
// so a missing golden file shows up as a failed comparison.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The printed bytes, from the leading blank line to the trailing one. Set
// DROVIK_WRITE_GOLDEN=1 to rewrite the files after a deliberate change.
TEST(StatusTable, GoldenFiles) {
  const std::filesystem::path dir = DROVIK_MINER_GOLDEN_DIR;
  // Only the presence of the variable counts, so even a value of 0 turns writing on.
  const bool write = std::getenv("DROVIK_WRITE_GOLDEN") != nullptr;
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.file);
    CaptureConsole console(c.colours);
    // A rate no case expects, so a print that published nothing would fail even where the expected
    // total is 0.
    set_latest_hashrate(-1.0);
    print_status_table(c.rows, c.shares ? &*c.shares : nullptr);
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the next line reads them back.
    if (write) std::ofstream(dir / c.file, std::ios::binary) << console.out();
    EXPECT_EQ(read_file(dir / c.file), console.out());
    EXPECT_EQ(1, console.out_flushes());
    EXPECT_DOUBLE_EQ(c.total_hs, latest_hashrate());
  }
}

TEST(StatusTable, MinimumRuleAndWidenedName) {
  CaptureConsole console(false);
  const auto narrow = build_status_table({cpu_row(0)}, nullptr);
  // The built text starts with the rule itself, so everything before the first newline is its
  // width. A short name leaves it at the minimum of 77, and the 37-character name below widens it
  // to 103.
  EXPECT_EQ(std::string(77, '='), narrow.text.substr(0, narrow.text.find('\n')));
  const auto wide = build_status_table(
      {gpu_row(0, "NVIDIA GeForce RTX 3080 Ti Laptop GPU", "N/A", "N/A", "N/A", 0, "hash/s", 0, 0)},
      nullptr);
  EXPECT_EQ(std::string(77 + 26, '='), wide.text.substr(0, wide.text.find('\n')));
}

// Every table line but the summary (whose label may overrun the first three
// columns) is as wide as the rule plus its leading space, counted in
// characters, whatever the names hold.
TEST(StatusTable, LinesAlignInCharacters) {
  CaptureConsole console(false);
  const auto table = build_status_table(
      {gpu_row(0, "Ger\u00e4t \u2122\u2122", "N/A", "N/A", "N/A", 1, "hash/s", 1, 0),
       gpu_row(1, "plain", "N/A", "N/A", "N/A", 1, "hash/s", 1, 0)},
      nullptr);
  std::istringstream lines(table.text);
  std::string rule;
  std::getline(lines, rule);
  for (std::string line; std::getline(lines, line);) {
    if (line == rule || line.starts_with(" Effective")) continue;
    EXPECT_EQ(rule.size() + 1, utf8_length(line)) << line;
  }
}

TEST(StatusTable, ControlCharactersInNamesAreEscaped) {
  CaptureConsole console(false);
  const auto table = build_status_table(
      {gpu_row(0, "evil\x1b[2Jname", "N/A", "N/A", "N/A", 1, "hash/s", 0, 0)}, nullptr);
  // Colours are off, so an escape byte found here could only have come from the name. The name
  // must instead show the four visible characters \x1b.
  EXPECT_EQ(std::string::npos, table.text.find('\x1b'));
  EXPECT_NE(std::string::npos, table.text.find("evil\\x1b[2Jname"));
}

TEST(StatusTable, NonFiniteTotalPublishesZero) {
  CaptureConsole console(false);
  // Starting from 5 proves that the print stored zero, rather than leaving an earlier zero in
  // place.
  set_latest_hashrate(5.0);
  print_status_table({gpu_row(0, "x", "N/A", "N/A", "N/A", std::numeric_limits<double>::infinity(),
                              "hash/s", 0, 0)},
                     nullptr);
  EXPECT_EQ(0.0, latest_hashrate());
}

}  // namespace
}  // namespace drovik::miner
