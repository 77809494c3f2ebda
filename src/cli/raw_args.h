// Scans of the raw argument list for the few questions start-up must answer
// before the command-line parser can run (which plug-ins to load, removed
// options, help/version/GPU list).
//
// They know fewer forms than the parser: no attached short values, no "--"
// end-of-options marker, no idea which arguments are values of other options.
// Element 0 (the program path) is never examined. Names are given without
// dashes. Pure functions; they never fail.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace drovik::cli {

// True when some argument is "--NAME" or "--NAME=..." for one of `long_names`
// (exact bytes), or begins with "-" and its first character after the dash
// (one UTF-8 character) is one of the first three of `short_letters`.
bool args_have_option(std::span<const std::string> args,
                      std::initializer_list<std::string_view> long_names,
                      std::u32string_view short_letters = {});

// The value of a four-letter long option or its short letter, from the first
// argument that gives one: "--name=V" or "-x=V" (V may be empty), or "--name"
// / "-x" followed by another argument (taken unchanged, whatever it is).
// nullopt when none does; attached values such as "-xV" are not seen.
std::optional<std::string> raw_option_value(std::span<const std::string> args,
                                            std::string_view long_name, char short_letter);

// As `raw_option_value`, and a value attached to the short letter ("-xV",
// V not starting with "=") counts too, as the parser reads it. For the scans
// whose answer must agree with the parse: the default --algo and the
// plug-in choice.
std::optional<std::string> given_option_value(std::span<const std::string> args,
                                              std::string_view long_name, char short_letter);

// True when any OpenCL tuning option is given: opencl-platform, opencl-device,
// opencl-workload, opencl-workload-absolute, opencl-no-amd-binary,
// opencl-nonce-gen (not opencl-amd-disable).
bool opencl_options_present(std::span<const std::string> args);

}  // namespace drovik::cli
