#include "miner/status_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/text.h"
#include "log/console.h"
#include "miner/process_flags.h"

namespace drovik::miner {
namespace {

using log::Colour;
using log::Style;

constexpr Style kCyan{Colour::Cyan};
constexpr Style kGreen{Colour::Green};
constexpr Style kRed{Colour::Red};
constexpr Style kRedBold{Colour::Red, true};
constexpr Style kGrey = Style::palette(245);
constexpr Style kOrange = Style::palette(172);
constexpr Style kDim = Style::dimmed();
constexpr std::size_t kFailedWidth = 8;
constexpr std::size_t kSeparatorsWidth = kFailedWidth + 8 * 3;

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t length = utf8_length(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::size_t digits(std::uint64_t value) {
  return fmt::formatted_size("{}", value);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// The name as the table shows it; the API keeps the full name.
std::string display_name(std::string_view name) {
  return escape_control(strip_repeated(strip_repeated(name, "NVIDIA "), "AMD "));
}

std::string failed_cell(std::uint64_t failed) {
  return log::render(fmt::format("{:<8}", failed), failed > 0 ? kRed : kGreen);
}

// Mean of the numbers the texts give, rounded half away from zero.
std::optional<std::uint64_t> mean_of(const std::vector<std::optional<std::uint64_t>>& values) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& v : values) {
    if (!v) continue;
    sum += static_cast<double>(*v);
    ++count;
  }
  if (count == 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::round(sum / static_cast<double>(count)));
}

}  // namespace

ScaledRate scale_hashrate(double hs) {
  if (!std::isfinite(hs) || std::fabs(hs) < std::numeric_limits<double>::epsilon()) hs = 0.0;
  if (hs < 1e3) return {hs, "hash/s"};
  if (hs < 1e6) return {hs / 1e3, "Khash/s"};
  if (hs < 1e9) return {hs / 1e6, "Mhash/s"};
  if (hs < 1e12) return {hs / 1e9, "Ghash/s"};
  if (hs < 1e15) return {hs / 1e12, "Thash/s"};
  return {hs, "hash/s"};
}

double unit_factor(std::string_view unit) {
  if (unit == "Khash/s") return 1e3;
  if (unit == "Mhash/s") return 1e6;
  if (unit == "Ghash/s") return 1e9;
  if (unit == "Thash/s") return 1e12;
  return 1.0;
}

std::string short_hashrate_text(double value, std::string_view unit) {
  std::string_view short_unit = "H";
  if (unit == "Khash/s") short_unit = "KH";
  if (unit == "Mhash/s") short_unit = "MH";
  if (unit == "Ghash/s") short_unit = "GH";
  if (unit == "Thash/s") short_unit = "TH";
  return fmt::format("{:.2f} {}", value, short_unit);
}

std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> leading_number(std::string_view text, std::uint64_t max) {
  const auto begin = std::find_if_not(text.begin(), text.end(), is_space);
  const auto end = std::find_if(begin, text.end(), is_space);
  return read_unsigned(std::string_view(begin, end), max);
}

std::string style_header_cell(std::string_view text, std::size_t width) {
  return log::render(pad(text, width), kCyan);
}

std::string style_value_cell(std::string_view text, std::size_t width) {
  return log::render(pad(text, width), text == "N/A" ? kDim : kGreen);
}

std::string style_temp_cell(std::string_view text, std::size_t width) {
  if (text == "N/A") return log::render(pad(text, width), kDim);
  Style style = kGreen;
  if (const auto degrees = leading_number(text, std::numeric_limits<std::uint32_t>::max())) {
    if (*degrees >= 90) {
      style = kRedBold;
    } else if (*degrees >= 84) {
      style = kOrange;
    }
  }
  return log::render(pad(text, width), style);
}

StatusTable build_status_table(const std::vector<StatusRow>& rows, const ShareStatsView* shares) {
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::string> names;
  names.reserve(rows.size());
  std::size_t w_index = 5, w_bus = 6, w_name = 4, w_temp = 4, w_fan = 5, w_power = 5, w_rate = 8,
              w_accepted = 8;
  std::vector<std::string> rates;
  std::vector<std::optional<std::uint64_t>> temps, fans;
  std::optional<std::uint64_t> power_sum;
  double total_hs = 0.0;
  std::uint64_t total_accepted = 0, total_failed = 0;
  for (const auto& row : rows) {
    names.push_back(display_name(row.name));
    rates.push_back(short_hashrate_text(row.rate_value, row.rate_unit) +
                    (row.gave_up ? " (failed)" : ""));
    w_index = std::max(w_index, digits(row.index));
    w_bus = std::max(w_bus, utf8_length(row.bus_id));
    w_name = std::max(w_name, utf8_length(names.back()));
    w_temp = std::max(w_temp, utf8_length(row.temp));
    w_fan = std::max(w_fan, utf8_length(row.fan));
    w_power = std::max(w_power, utf8_length(row.power));
    w_rate = std::max(w_rate, utf8_length(rates.back()));
    w_accepted = std::max(w_accepted, digits(row.accepted));
    temps.push_back(leading_number(row.temp, kU64Max));
    fans.push_back(leading_number(row.fan, kU64Max));
    if (const auto watts = leading_number(row.power, kU64Max)) {
      power_sum = power_sum.value_or(0) + *watts;
    }
    total_hs += row.rate_value * unit_factor(row.rate_unit);
    total_accepted += row.accepted;
    total_failed += row.failed;
  }

  const auto mean_temp = mean_of(temps);
  const auto mean_fan = mean_of(fans);
  const std::string sum_temp = mean_temp ? fmt::format("{} C", *mean_temp) : "N/A";
  const std::string sum_fan = mean_fan ? fmt::format("{} %", *mean_fan) : "N/A";
  const std::string sum_power = power_sum ? fmt::format("{} W", *power_sum) : "N/A";
  const ScaledRate total = scale_hashrate(total_hs);
  const std::string sum_rate = short_hashrate_text(total.value, total.unit);
  w_temp = std::max(w_temp, utf8_length(sum_temp));
  w_fan = std::max(w_fan, utf8_length(sum_fan));
  w_power = std::max(w_power, utf8_length(sum_power));
  w_rate = std::max(w_rate, utf8_length(sum_rate));
  w_accepted = std::max(w_accepted, digits(total_accepted));

  const std::size_t rule_width =
      w_index + w_bus + w_name + w_temp + w_fan + w_power + w_rate + w_accepted + kSeparatorsWidth;
  const std::string rule = log::render(std::string(rule_width, '='), kCyan);
  const std::string sep = log::render(" | ", kCyan);
  auto line = [&](std::initializer_list<std::string> cells) {
    std::string out = " ";
    bool first = true;
    for (const auto& cell : cells) {
      if (!first) out += sep;
      out += cell;
      first = false;
    }
    return out;
  };

  std::string text = rule + "\n";
  text += line({style_header_cell("Index", w_index), style_header_cell("Bus ID", w_bus),
                style_header_cell("Name", w_name), style_header_cell("Temp", w_temp),
                style_header_cell("Fan %", w_fan), style_header_cell("Power", w_power),
                style_header_cell("Hashrate", w_rate), style_header_cell("Accepted", w_accepted),
                style_header_cell("Failed", kFailedWidth)});
  text += "\n" + rule + "\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    text += line({log::render(pad(fmt::format("{}", row.index), w_index), kGreen),
                  log::render(pad(row.bus_id, w_bus), kGreen),
                  log::render(pad(names[i], w_name), kGrey), style_temp_cell(row.temp, w_temp),
                  style_value_cell(row.fan, w_fan), style_value_cell(row.power, w_power),
                  log::render(pad(rates[i], w_rate), row.gave_up ? kRed : kGreen),
                  log::render(pad(fmt::format("{}", row.accepted), w_accepted), kGreen),
                  failed_cell(row.failed)});
    text += "\n";
  }

  std::string effective;
  if (shares && shares->mining_mode() == kMiningModeSolo) {
    effective = "   N/A";
  } else {
    const ScaledRate rate = scale_hashrate(shares ? shares->effective_hashrate() : 0.0);
    effective = fmt::format("{:>10}", short_hashrate_text(rate.value, rate.unit));
  }
  constexpr std::string_view kEffectiveLabel = "Effective Hashrate: ";
  std::string effective_cell =
      log::render(kEffectiveLabel, kGreen) + log::render(effective, kGreen);
  const std::size_t effective_width = w_index + w_bus + w_name + 6;
  const std::size_t effective_length = kEffectiveLabel.size() + utf8_length(effective);
  if (effective_length < effective_width) {
    effective_cell.append(effective_width - effective_length, ' ');
  }

  text += rule + "\n";
  text += line({effective_cell, style_temp_cell(sum_temp, w_temp), style_value_cell(sum_fan, w_fan),
                log::render(pad(sum_power, w_power), kGreen),
                log::render(pad(sum_rate, w_rate), kGreen),
                log::render(pad(fmt::format("{}", total_accepted), w_accepted), kGreen),
                failed_cell(total_failed)});
  text += "\n" + rule;
  return {std::move(text), total_hs};
}

void print_status_table(const std::vector<StatusRow>& rows, const ShareStatsView* shares) {
  const StatusTable table = build_status_table(rows, shares);
  set_latest_hashrate(std::isfinite(table.total_hs) && table.total_hs >= 0.0 ? table.total_hs
                                                                             : 0.0);
  const std::string output = "\n" + table.text + "\n\n";
  log::ConsoleSink& sink = log::console_sink();
  std::lock_guard lock(log::console_lock());
  sink.write(log::ConsoleStream::Out, output);
  sink.flush(log::ConsoleStream::Out);
}

}  // namespace drovik::miner
