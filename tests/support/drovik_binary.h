// Finding the built drovik program and reading and cleaning its output for
// comparison.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "platform/process.h"

namespace drovik::testing {

// build/src/main/drovik, from the build folder CTest names.
inline std::string drovik_binary() {
  const auto dir = platform::get_env("DROVIK_TEST_BINARY_DIR");
  return (dir ? *dir : std::string(".")) + "/src/main/drovik";
}

// The logger forces colours on: drop the escape sequences.
inline std::string strip_styles(const std::string& text) {
  static const std::regex kStyle("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, kStyle, "");
}

// A whole file, such as the log a run writes: empty when it is missing.
inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace drovik::testing
