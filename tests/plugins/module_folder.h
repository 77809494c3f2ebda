// A temporary folder of test back-end modules copied under plug-in file
// names, with the back end's journal file, for one test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/process.h"
#include "plugins/test_backend.h"
#include "support/drovik_binary.h"

namespace drovik::test {

inline std::filesystem::path module_path(const std::string& variant = "drovik_test_backend") {
  const auto dir = platform::get_env("DROVIK_TEST_BINARY_DIR");
  return std::filesystem::path(dir ? *dir : ".") / "tests/plugins" / (variant + ".so");
}

class ModuleFolder {
 public:
  ModuleFolder() {
    static int serial = 0;
    path_ = platform::temp_dir() /
            ("drovik-plugins-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    journal_ = path_ / "journal.txt";
    EXPECT_TRUE(platform::set_env(test_backend::kJournalVariable, journal_.string()));
  }
  ~ModuleFolder() {
    (void)platform::unset_env(test_backend::kJournalVariable);
    (void)platform::unset_env(test_backend::kConfigVariable);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  // Copies a module variant into the folder as `file_name`; returns its path.
  std::string add(const std::string& file_name,
                  const std::string& variant = "drovik_test_backend") {
    const auto target = path_ / file_name;
    std::filesystem::copy_file(module_path(variant), target,
                               std::filesystem::copy_options::overwrite_existing);
    return target.string();
  }
  std::string write(const std::string& file_name, const std::string& text) {
    const auto target = path_ / file_name;
    std::ofstream(target) << text;
    return target.string();
  }

  // The journal lines written so far by every module copy.
  std::vector<std::string> journal() const {
    std::ifstream in(journal_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool journal_has(const std::string& line) const {
    for (const auto& l : journal()) {
      if (l == line) return true;
    }
    return false;
  }

  const std::filesystem::path& path() const { return path_; }

  // A copy of drovik whose OpenCL plug-in (`module`: memhash's unless told)
  // is the CPU test back end; returns the program's path.
  std::filesystem::path add_drovik_with_cpu_backend(const std::string& module = "vecnoopencl.so") {
    const auto program = path_ / "drovik";
    std::filesystem::copy_file(testing::drovik_binary(), program);
    add(module);
    return program;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path journal_;
};

// Output captured, no colours, no update check, the back end's defaults.
inline platform::SpawnOptions backend_run_options() {
  platform::SpawnOptions options;
  options.capture_output = true;
  options.env = {{"NO_COLOR", "1"},
                 {"DROVIK_AUTOUPDATE_DISABLE", "1"},
                 {test_backend::kConfigVariable, std::nullopt}};
  return options;
}

}  // namespace drovik::test
