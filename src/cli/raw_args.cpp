#include "cli/raw_args.h"

#include <algorithm>

#include "common/text.h"

namespace drovik::cli {

bool args_have_option(std::span<const std::string> args,
                      std::initializer_list<std::string_view> long_names,
                      std::u32string_view short_letters) {
  const std::u32string_view shorts = short_letters.substr(0, 3);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2) continue;
    if (arg.starts_with("--")) {
      const std::string_view rest = arg.substr(2);
      const std::string_view name = rest.substr(0, rest.find('='));
      if (std::find(long_names.begin(), long_names.end(), name) != long_names.end()) return true;
    } else if (arg[0] == '-') {
      const auto letter = decode_utf8(arg.substr(1));
      if (letter && shorts.find(letter->code_point) != std::u32string_view::npos) return true;
    }
  }
  return false;
}

namespace {

std::optional<std::string> option_value(std::span<const std::string> args,
                                        std::string_view long_name, char short_letter,
                                        bool attached_short) {
  if (args.size() < 2) return std::nullopt;
  const std::string long_form = std::string("--").append(long_name);
  const std::string short_form{'-', short_letter};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (attached_short && arg.size() > 2 && arg[0] == '-' && arg[1] == short_letter &&
        arg[2] != '=') {
      return std::string(arg.substr(2));
    }
    const auto eq = arg.find('=');
    if (eq != std::string_view::npos && eq >= 2) {
      if (eq == 2 + long_name.size() && arg.starts_with(long_form)) {
        return std::string(arg.substr(eq + 1));
      }
      if (eq == 2 && arg[0] == '-' && arg[1] == short_letter) return std::string(arg.substr(3));
      continue;
    }
    if ((arg == long_form || arg == short_form) && i + 1 < args.size()) return args[i + 1];
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> raw_option_value(std::span<const std::string> args,
                                            std::string_view long_name, char short_letter) {
  return option_value(args, long_name, short_letter, false);
}

std::optional<std::string> given_option_value(std::span<const std::string> args,
                                              std::string_view long_name, char short_letter) {
  return option_value(args, long_name, short_letter, true);
}

bool opencl_options_present(std::span<const std::string> args) {
  for (std::string_view name :
       {"opencl-platform", "opencl-device", "opencl-workload", "opencl-workload-absolute",
        "opencl-no-amd-binary", "opencl-nonce-gen"}) {
    if (args_have_option(args, {name})) return true;
  }
  return false;
}

}  // namespace drovik::cli
