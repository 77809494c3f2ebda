/*
 * Reworks the raw argument list before the parser sees it: one step adds an algorithm when none is
 * given, the other splits the list into arguments to keep and flags the definition does not know.
 * Both take element 0 to be the program's name and keep what follows "--" in its order.
 */
#include "main/arg_rewrite.h"

#include <algorithm>
#include <set>

#include "cli/address_rules.h"
#include "cli/raw_args.h"
#include "common/text.h"

namespace drovik::startup {
namespace {

std::string flag_text(std::string_view dashes, std::string_view name) {
  std::string flag(dashes);
  flag.append(name);
  return flag;
}

}  // namespace

std::vector<std::string> insert_default_algo(std::vector<std::string> args) {
  if (args.size() < 2) return args;
  if (cli::given_option_value(args, "algo", 'a')) return args;
  std::string name = "memhash";
  if (const auto user = cli::given_option_value(args, "user", 'u')) {
    if (const auto algo = cli::algorithm_from_address(*user)) name = std::string(*algo);
  }
  const auto end_of_options = std::find(args.begin() + 1, args.end(), "--");
  // Without a "--" the search gives the end of the list, so the pair is appended.
  args.insert(end_of_options, {"--algo", std::move(name)});
  return args;
}

DroppedFlags drop_unknown_flags(std::span<const std::string> args, const cli::Command& definition) {
  std::set<std::string, std::less<>> long_names{"help", "version"};
  std::set<char32_t> short_letters{U'h', U'V', U'v'};
  for (const auto& option : definition.options) {
    long_names.insert(option.long_name);
    for (const auto& alias : option.aliases) long_names.insert(alias);
    if (option.short_letter != 0) short_letters.insert(static_cast<char32_t>(option.short_letter));
  }
  if (definition.version_short != 0)
    short_letters.insert(static_cast<char32_t>(definition.version_short));

  DroppedFlags out;
  if (args.empty()) return out;
  out.args.push_back(args[0]);
  // A separate value: the next element when it is empty or not an option.
  auto takes_next = [&](std::size_t i) {
    // A value that starts with a dash is not taken: in "--foo -5" the "-5" is judged as an option
    // of its own.
    return i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-');
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.args.insert(out.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // Keeps plain values, empty elements and a lone "-".
    if (arg.size() < 2 || arg[0] != '-') {
      out.args.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const std::string_view rest = std::string_view(arg).substr(2);
      const auto eq = rest.find('=');
      const std::string_view name = rest.substr(0, eq);
      if (long_names.contains(name)) {
        out.args.push_back(arg);
        continue;
      }
      out.unknown_flags.push_back(flag_text("--", name));
      // "--foo 1" loses both elements, while "--foo=1 x" keeps "x" because the value was already
      // attached.
      if (eq == std::string_view::npos && takes_next(i)) ++i;
      continue;
    }
    const std::string_view after_dash = std::string_view(arg).substr(1);
    const auto letter = decode_utf8(after_dash);
    // A byte that is not UTF-8 stands for itself: never a known letter.
    const std::size_t letter_size = letter ? letter->size : 1;
    // Only the first letter decides: with "v" known, "-vx" is kept whole.
    if (letter && short_letters.contains(letter->code_point)) {
      out.args.push_back(arg);
      continue;
    }
    out.unknown_flags.push_back(flag_text("-", after_dash.substr(0, letter_size)));
    // "-x 5" loses both elements; "-x5" carries its own value, so the next element stays. A lone
    // byte outside ASCII takes no value.
    if (arg.size() == 2 && static_cast<unsigned char>(arg[1]) < 0x80 && takes_next(i)) ++i;
  }
  return out;
}

}  // namespace drovik::startup
