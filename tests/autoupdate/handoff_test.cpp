// Runs the test-key program as a user would, against a loopback manifest,
// through the whole update and restart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "autoupdate/download.h"
#include "autoupdate/handoff.h"
#include "fixture.h"
#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/http_test_server.h"

namespace drovik::autoupdate {
namespace {

using testing::TempDir;

constexpr const char* kHandoffArchive = "drovik-1.0.92-linux.tar.gz";

// Writes its working folder and arguments, NUL-separated, to $DROVIK_RECORD.
constexpr const char* kRecorder =
    "#!/bin/sh\\n{ pwd; for a in \\\"$@\\\"; do printf '%s\\\\n' \\\"$a\\\"; done; } > "
    "\\\"$DROVIK_RECORD\\\"\\n";

class UpdateHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(install_ / "bin");
    std::filesystem::copy_file(DROVIK_TEST_KEY_PROGRAM, program());
    testing::write_file(install_ / "unrelated.txt", "keep me");
    std::filesystem::create_directories(cwd_);
    std::filesystem::create_directories(tmp_);
  }

  std::filesystem::path program() const { return install_ / "bin" / name_; }
  void rename_program(const std::string& name) {
    const auto old = program();
    name_ = name;
    std::filesystem::rename(old, program());
  }

  void offer(const std::string& entries_json) {
    archive_ = testing::make_tar(fixtures_, entries_json);
    DownloadItem item;
    item.filename = kHandoffArchive;
    item.version = "1.0.92";
    item.sha256 = testing::OpenSslKey::sha256_hex(archive_, fixtures_ / "digest.in");
    item.size = archive_.size();
    const std::string signature =
        key_.sign_hex(update_archive_signed_text(item, *item.sha256, archive_.size()));
    nlohmann::json entry = {{"filename", item.filename},        {"version", item.version},
                            {"sha256", *item.sha256},           {"size", archive_.size()},
                            {"signature_algorithm", "ed25519"}, {"signature", signature}};
    server_.serve("/d/downloads.json", nlohmann::json{{"items", {entry}}}.dump());
    server_.serve(std::string("/d/") + kHandoffArchive, archive_);
  }

  platform::ChildOutput run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "-C", cwd_.string(), program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions options;
    options.env = {{"DROVIK_AUTOUPDATE_MANIFEST_URL", server_.url("/d/downloads.json")},
                   {"DROVIK_TEST_RELEASE_PUBLIC_KEY", key_.public_hex()},
                   {"DROVIK_AUTOUPDATE_DISABLE", std::nullopt},
                   {"DROVIK_RECORD", (record_dir_ / "record").string()},
                   {"TMPDIR", tmp_.string()},
                   {"NO_COLOR", "1"}};
    options.capture_output = true;
    auto child = platform::ChildProcess::spawn(argv, options);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child) return {};
    // Ends by itself; one still running when a hang would is stopped with one signal.
    auto result = testing::wait_bounded(*child, testing::kPatience);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    if (!result) return {};
    EXPECT_FALSE(result->status.signal) << "ended by signal " << *result->status.signal;
    EXPECT_FALSE(testing::has_sanitizer_report(result->out + result->err))
        << result->out << result->err;
    return *result;
  }

  TempDir root_;
  TempDir fixtures_;
  TempDir record_dir_;
  testing::OpenSslKey key_;
  testing::HttpTestServer server_;
  std::filesystem::path install_ = root_ / "install";
  std::filesystem::path cwd_ = root_ / "elsewhere";
  std::filesystem::path tmp_ = root_ / "tmp";
  std::string archive_;
  std::string name_ = "drovik";
};

const std::vector<std::string> kArgs = {"--enable-autoupdate", "two words",      "a\"quote",
                                        "back\\slash",         "$(touch pwned)", "ünïcödé ✓"};

TEST_F(UpdateHandOff, InstallsTheReleaseAndRestartsWithTheSameArguments) {
  offer(fmt::format(
      R"([["drovik-1.0.92/drovik","file","{}"],["drovik-1.0.92/lib/new.so","file","so"]])",
      kRecorder));
  const auto run = this->run(kArgs);
  EXPECT_EQ(0, run.status.code) << run.out << run.err;
  EXPECT_NE(std::string::npos,
            run.out.find("[INFO] Auto-update downloaded successfully. Restarting drovik to apply "
                         "the update ...\n"))
      << run.out;

  std::string expected = cwd_.string() + "\n";
  for (const auto& a : kArgs) expected += a + "\n";
  EXPECT_EQ(expected, testing::read_file(record_dir_ / "record"));
  EXPECT_TRUE(testing::read_file(program()).starts_with("#!/bin/sh\n{ pwd;"));
  EXPECT_EQ(std::filesystem::perms(0755), std::filesystem::status(program()).permissions());
  EXPECT_EQ("so", testing::read_file(install_ / "bin" / "lib" / "new.so"));
  EXPECT_EQ("keep me", testing::read_file(install_ / "unrelated.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "work folder left behind";
  for (const auto& dir : {cwd_, install_, install_ / "bin", tmp_, root_.path()})
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << dir;
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(install_ / "bin"))
    ++entries;
  EXPECT_EQ(2u, entries) << "staging folder left behind";
}

TEST_F(UpdateHandOff, TheReleaseTakesTheRunningExecutablesName) {
  rename_program("my-miner");
  offer(fmt::format(R"([["drovik","file","{}"]])", kRecorder));
  const auto run = this->run({"--enable-autoupdate", "x"});
  EXPECT_EQ(0, run.status.code) << run.out << run.err;
  EXPECT_EQ(cwd_.string() + "\n--enable-autoupdate\nx\n",
            testing::read_file(record_dir_ / "record"));
  EXPECT_TRUE(testing::read_file(program()).starts_with("#!/bin/sh\n{ pwd;"));
  EXPECT_FALSE(std::filesystem::exists(install_ / "bin" / "drovik"));
}

TEST_F(UpdateHandOff, AFailedInstallRestartsTheOldProgramOnceWithUpdatesOff) {
  std::filesystem::create_directories(install_ / "bin");
  testing::write_file(install_ / "bin" / "plugins", "a file where the release has a folder");
  const std::string original = testing::read_file(program());
  offer(R"([["drovik","file","#!/bin/sh\nexit 0\n"],["plugins/x.so","file","so"]])");
  const auto run = this->run({"--enable-autoupdate"});
  EXPECT_NE(std::string::npos,
            run.err.find("drovik update failed: release folder plugins conflicts with a file in "))
      << run.err;
  // The old program came back, skipped the update and went on to its own
  // start-up, which asks for the missing mining address.
  EXPECT_NE(std::string::npos, run.err.find("A mining address is required (use --user)"))
      << run.err;
  EXPECT_EQ(2, run.status.code);
  EXPECT_EQ(1, server_.requests(std::string("/d/") + kHandoffArchive));
  EXPECT_EQ(original, testing::read_file(program()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(UpdateHandOff, WithoutTheFlagOnlyTheNoticeIsPrinted) {
  offer(R"([["drovik","file","x"]])");
  const auto run = this->run({});
  EXPECT_NE(std::string::npos,
            run.out.find("[WARN] New version is available. Current version: 1.0.91, new version "
                         "1.0.92. Re-run the drovik with --enable-autoupdate to update "
                         "automatically\n"))
      << run.out;
  // Start-up went on to the settings, which ask for the missing mining address.
  EXPECT_NE(std::string::npos, run.err.find("A mining address is required (use --user)"))
      << run.err;
  EXPECT_EQ(2, run.status.code);
  EXPECT_EQ(0, server_.requests(std::string("/d/") + kHandoffArchive));
}

// As kRecorder, with each argument ended by a NUL, so that an empty one and
// one holding a newline are told apart.
constexpr const char* kNulRecorder =
    "#!/bin/sh\\n{ pwd; for a in \\\"$@\\\"; do printf '%s\\\\000' \\\"$a\\\"; done; } > "
    "\\\"$DROVIK_RECORD\\\"\\n";

// Every folder and the program's name hold what a shell would act on.
class HostileNames : public UpdateHandOff {
 protected:
  static constexpr const char* kOdd = " $(touch pwned); `touch pwned` * ";
  HostileNames() {
    install_ = root_ / (std::string("-install") + kOdd);
    cwd_ = root_ / (std::string("-cwd") + kOdd);
    tmp_ = root_ / (std::string("-tmp") + kOdd);
  }
};

TEST_F(HostileNames, PathsAndArgumentsPassThroughLiterally) {
  rename_program(std::string("-miner") + kOdd);
  offer(fmt::format(R"([["drovik","file","{}"],["lib/new.so","file","so"]])", kNulRecorder));
  const std::vector<std::string> args = {
      "--enable-autoupdate", "", "--", "*", "line one\nline two", std::string("-x") + kOdd, ";"};
  const auto run = this->run(args);
  EXPECT_EQ(0, run.status.code) << run.out << run.err;

  std::string expected = cwd_.string() + "\n";
  for (const auto& a : args) expected += a + std::string(1, '\0');
  EXPECT_EQ(expected, testing::read_file(record_dir_ / "record"));
  EXPECT_TRUE(testing::read_file(program()).starts_with("#!/bin/sh\n{ pwd;"));
  EXPECT_EQ("so", testing::read_file(install_ / "bin" / "lib" / "new.so"));
  EXPECT_EQ("keep me", testing::read_file(install_ / "unrelated.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "work folder left behind";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
    EXPECT_NE("pwned", e.path().filename()) << e.path();
  for (const auto& dir : {std::filesystem::current_path(), record_dir_.path()})
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << dir;
}

TEST(HandOffArgv, EveryPathAndArgumentIsOneEntry) {
  const auto argv = handoff_argv("/w/apply-update.sh", "/w/extract/rel", "/opt/my dir/drovik",
                                 "/home/u", "/w", {"/opt/my dir/drovik", "a b", "$(x)"});
  const std::vector<std::string> expected = {"/bin/sh",
                                             "/w/apply-update.sh",
                                             "/w/extract/rel",
                                             "/opt/my dir",
                                             "/opt/my dir/drovik",
                                             "/home/u",
                                             "/w",
                                             "a b",
                                             "$(x)"};
  EXPECT_EQ(expected, argv);
}

}  // namespace
}  // namespace drovik::autoupdate
