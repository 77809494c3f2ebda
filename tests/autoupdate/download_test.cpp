#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "autoupdate/autoupdate.h"
#include "autoupdate/download.h"
#include "fixture.h"
#include "support/capture_console.h"
#include "support/http_test_server.h"

namespace drovik::autoupdate {
namespace {

using testing::HttpTestServer;
using testing::TempDir;

constexpr const char* kArchive = "drovik-linux.tar.gz";

DownloadItem item_named(std::string filename, std::string version) {
  DownloadItem item;
  item.filename = std::move(filename);
  item.version = std::move(version);
  return item;
}

UpdateProgress progress(bool has_total, std::uint64_t total, bool on_console) {
  UpdateProgress p;
  p.has_total = has_total;
  p.total = total;
  p.on_console = on_console;
  return p;
}

const testing::OpenSslKey& release_key() {
  static const testing::OpenSslKey key;
  return key;
}

// The percentages of the progress lines in `out`, in order.
std::vector<std::string> percents_of(const std::string& out) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find_first_of("\r\n", start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (const auto at = line.rfind("] "); at != std::string::npos && line.ends_with("%"))
      found.push_back(line.substr(at + 2));
    start = end + 1;
  }
  return found;
}

class UpdateStep : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = testing::make_tar(fixtures_, R"([["rel/drovik","file","#!/bin/sh\n"]])");
    server_.serve("/dl/" + std::string(kArchive), archive_);
    env_.default_manifest_url = "https://downloads.invalid/downloads.json";
    env_.public_key_hex = release_key().public_hex();
    env_.platform = UpdatePlatform::Linux;
    env_.current_version = "1.0.91";
    env_.temp_dir = temp_.path() / "tmp";
    std::filesystem::create_directories(env_.temp_dir);
    env_.get_env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars_.find(std::string(name));
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    env_.write = stdout_console_write();
    env_.install = [this](const std::vector<std::string>&, const std::filesystem::path& root,
                          const WorkDir& work) {
      installed_root_ = root;
      installed_work_ = work.path();
      return Error{"stub installer"};
    };
    vars_["DROVIK_AUTOUPDATE_MANIFEST_URL"] = server_.url("/dl/downloads.json");
  }

  DownloadItem signed_item() const {
    DownloadItem item;
    item.filename = kArchive;
    item.version = "1.0.92";
    item.package = "linux";
    item.sha256 = testing::OpenSslKey::sha256_hex(archive_, fixtures_ / "digest.in");
    item.size = archive_.size();
    item.signature_algorithm = "ed25519";
    item.signature =
        release_key().sign_hex(update_archive_signed_text(item, *item.sha256, archive_.size()));
    return item;
  }

  static nlohmann::json to_json(const DownloadItem& item) {
    nlohmann::json j = {{"filename", item.filename}, {"version", item.version}};
    auto put = [&](const char* key, const std::optional<std::string>& v) {
      if (v) j[key] = *v;
    };
    put("package", item.package);
    put("href", item.href);
    put("sha256", item.sha256);
    put("signature_algorithm", item.signature_algorithm);
    put("signature", item.signature);
    if (item.size) j["size"] = *item.size;
    return j;
  }

  void offer(const DownloadItem& item) {
    server_.serve("/dl/downloads.json", nlohmann::json{{"items", {to_json(item)}}}.dump());
  }

  std::string archive_url() const { return server_.url("/dl/" + std::string(kArchive)); }
  bool temp_empty() const { return std::filesystem::is_empty(env_.temp_dir); }

  TempDir temp_;
  TempDir fixtures_;
  HttpTestServer server_;
  std::string archive_;
  std::map<std::string, std::string> vars_;
  UpdateEnvironment env_;
  testing::CaptureConsole console_{false};
  std::optional<std::filesystem::path> installed_root_;
  std::filesystem::path installed_work_;
};

TEST_F(UpdateStep, GoodEntryVerifiesUnpacksAndReachesTheInstaller) {
  offer(signed_item());
  const Status result = auto_update_step({"drovik"}, true, env_);
  ASSERT_FALSE(result);
  EXPECT_EQ("failed to install downloaded update: stub installer", result.error().message);
  ASSERT_TRUE(installed_root_);
  EXPECT_EQ(installed_work_ / "extract" / "rel", *installed_root_);
  EXPECT_EQ("#!/bin/sh\n", testing::read_file(*installed_root_ / "drovik"));
  EXPECT_EQ(0700u, static_cast<unsigned>(std::filesystem::status(installed_work_).permissions()));
  EXPECT_TRUE(installed_work_.filename().string().starts_with(
      fmt::format("drovik-update-{}-", ::getpid())));
  EXPECT_EQ("drovik/1.0.91", server_.last_request_headers()["user-agent"]);
  const std::string out = console_.out();
  EXPECT_NE(std::string::npos,
            out.find("[INFO] New version is available. Current version: 1.0.91, new version "
                     "1.0.92.\n"));
  EXPECT_NE(std::string::npos, out.find("Downloading update ... [....................] 0%\n"));
  EXPECT_NE(std::string::npos, out.find("Downloading update ... [####################] 100%\n"));
}

// A stop request (Ctrl-C, SIGTERM) that came while the update downloaded:
// nothing is installed, since the installer would start the program again,
// and the work folder goes.
TEST_F(UpdateStep, AStopDuringTheDownloadInstallsNothing) {
  offer(signed_item());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  env_.abort = stop;
  env_.write = [stop, write = env_.write](std::string_view text) {
    if (text.find("100%") != std::string_view::npos) stop->store(true);
    write(text);
  };
  const Status result = auto_update_step({"drovik"}, true, env_);
  ASSERT_FALSE(result);
  EXPECT_EQ("stopped before the update was installed", result.error().message);
  EXPECT_FALSE(installed_root_);
  EXPECT_TRUE(temp_empty());
  // Stopped already: the manifest is not asked.
  const int asked = server_.requests("/dl/downloads.json");
  EXPECT_FALSE(auto_update_step({"drovik"}, true, env_));
  EXPECT_EQ(asked, server_.requests("/dl/downloads.json"));
}

TEST_F(UpdateStep, TamperedEntriesFailWithTheirTextAndLeaveNoWorkFolder) {
  const DownloadItem good = signed_item();
  const std::string verify = fmt::format("failed to verify update archive {}: ", kArchive);
  const std::string other_digest(64, 'a');
  struct Case {
    std::function<void(DownloadItem&)> tamper;
    std::string error;
  } cases[] = {
      {[&](DownloadItem& i) { i.sha256 = other_digest; },
       fmt::format("downloaded archive hash mismatch for {}: expected {}, got {}", kArchive,
                   other_digest, *good.sha256)},
      {[&](DownloadItem& i) { i.size = archive_.size() + 1; },
       fmt::format("downloaded archive size mismatch for {}: expected {}, got {}", kArchive,
                   archive_.size() + 1, archive_.size())},
      {[](DownloadItem& i) { i.signature_algorithm = "ed448"; },
       verify + "unsupported downloads manifest signature_algorithm: ed448"},
      {[](DownloadItem& i) { i.signature_algorithm.reset(); },
       verify + "downloads manifest entry has no signature_algorithm; refusing automatic update"},
      {[](DownloadItem& i) { i.signature.reset(); },
       verify + "downloads manifest entry has no signature; refusing automatic update"},
      {[](DownloadItem& i) { (*i.signature)[0] = (*i.signature)[0] == '0' ? '1' : '0'; },
       verify + "download archive signature verification failed: signature does not match"},
      {[](DownloadItem& i) { i.version = "1.0.93"; },
       verify + "download archive signature verification failed: signature does not match"},
      {[](DownloadItem& i) { i.signature = "zz"; },
       verify + "invalid downloads manifest signature hex: Invalid string length"},
  };
  for (const auto& c : cases) {
    DownloadItem item = good;
    c.tamper(item);
    offer(item);
    const Status result = auto_update_step({"drovik"}, true, env_);
    ASSERT_FALSE(result);
    EXPECT_EQ(c.error, result.error().message);
    EXPECT_TRUE(temp_empty()) << c.error;
    EXPECT_FALSE(installed_root_);
  }

  env_.public_key_hex = "  ";
  offer(good);
  const Status no_key = auto_update_step({"drovik"}, true, env_);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(verify +
                "auto-update public key is not configured in this drovik build; refusing "
                "automatic update",
            no_key.error().message);
}

TEST_F(UpdateStep, WithoutEnableOnlyTheNoticeIsShown) {
  DownloadItem item = signed_item();
  item.version = " \t1.0.92\n";
  offer(item);
  ASSERT_TRUE(auto_update_step({"drovik"}, false, env_));
  EXPECT_NE(std::string::npos,
            console_.out().find("[WARN] New version is available. Current version: 1.0.91, new "
                                "version  \\t1.0.92\\n. Re-run the drovik with "
                                "--enable-autoupdate to update automatically\n"));
  EXPECT_EQ(0, server_.requests("/dl/" + std::string(kArchive)));
  EXPECT_TRUE(temp_empty());
}

TEST_F(UpdateStep, RefusalsBeforeAnyDownload) {
  struct Case {
    std::function<void(DownloadItem&)> change;
    std::string error;
  } cases[] = {
      {[](DownloadItem& i) { i.sha256 = " \n"; },
       "downloads manifest entry has no sha256; refusing automatic update"},
      {[](DownloadItem& i) {
         i.filename = "drovik/../../x";
         i.package = "linux";
       },
       "file name drovik/../../x is not a plain file name"},
      {[](DownloadItem& i) { i.href = "http://example.com/x.tgz"; },
       "failed to download update archive http://example.com/x.tgz: "},
      {[](DownloadItem& i) {
         i.filename = "drovik\\..\\x";
         i.package = "linux";
       },
       "file name drovik\\..\\x is not a plain file name"},
  };
  for (const auto& c : cases) {
    DownloadItem item = signed_item();
    c.change(item);
    offer(item);
    const Status result = auto_update_step({"drovik"}, true, env_);
    ASSERT_FALSE(result);
    EXPECT_NE(std::string::npos, result.error().message.find(c.error)) << result.error().message;
    EXPECT_TRUE(temp_empty());
  }
  EXPECT_EQ(0, server_.requests("/dl/" + std::string(kArchive)));
  EXPECT_EQ(std::string::npos, console_.out().find("Downloading"));
}

TEST_F(UpdateStep, ManifestUrlAndFetchFailures) {
  struct Case {
    std::optional<std::string> url;
    std::string error_start;
  } cases[] = {
      {std::string(""), "failed to resolve auto-update manifest URL: "},
      {std::string("not a url"), "failed to resolve auto-update manifest URL: "},
      {std::string("http://example.com/m.json"),
       "failed to fetch auto-update manifest http://example.com/m.json: "},
      {std::nullopt,
       "failed to fetch auto-update manifest https://downloads.invalid/downloads.json: "},
  };
  for (const auto& c : cases) {
    if (c.url)
      vars_["DROVIK_AUTOUPDATE_MANIFEST_URL"] = *c.url;
    else
      vars_.erase("DROVIK_AUTOUPDATE_MANIFEST_URL");
    if (!c.url) env_.default_manifest_url = "http://example.com/d.json";
    const Status result = auto_update_step({"drovik"}, true, env_);
    ASSERT_FALSE(result);
    if (!c.url) {
      EXPECT_TRUE(result.error().message.starts_with(
          "failed to fetch auto-update manifest http://example.com/d.json: "))
          << result.error().message;
    } else {
      EXPECT_TRUE(result.error().message.starts_with(c.error_start)) << result.error().message;
    }
  }

  vars_["DROVIK_AUTOUPDATE_MANIFEST_URL"] = server_.url("/dl/downloads.json");
  server_.script("/dl/downloads.json", {testing::respond(404, "gone")});
  const Status missing = auto_update_step({"drovik"}, true, env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt::format("failed to fetch auto-update manifest {0}: HTTP status 404 Not Found for "
                        "url ({0})",
                        server_.url("/dl/downloads.json")),
            missing.error().message);

  server_.script("/dl/downloads.json", {testing::respond(200, R"({"items":[]})")});
  EXPECT_TRUE(auto_update_step({"drovik"}, true, env_));
  EXPECT_TRUE(console_.out().empty());
}

TEST_F(UpdateStep, RedirectsMustKeepToTheTransportRule) {
  DownloadItem item = signed_item();
  item.href = "/dl/moved.tgz";
  offer(item);
  server_.script("/dl/moved.tgz", {testing::redirect_to("http://example.com/x.tgz")});
  const Status result = auto_update_step({"drovik"}, true, env_);
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("failed to download update archive {}: refusing to download "
                        "http://example.com/x.tgz: only https is allowed (http only to a loopback "
                        "address)",
                        server_.url("/dl/moved.tgz")),
            result.error().message);
  EXPECT_TRUE(temp_empty());
}

class ArchiveDownload : public ::testing::Test {
 protected:
  Expected<DownloadedArchive> download(const testing::ScriptedResponse& response) {
    server_.script("/a", {response});
    auto created = WorkDir::create(temp_.path(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(created);
    work_ = std::make_unique<WorkDir>(std::move(*created));
    options_.write = [this](std::string_view text) { lines_ += text; };
    return download_update_archive(*work_, server_.url("/a"), item_, options_);
  }
  bool archive_exists() const { return std::filesystem::exists(work_->path() / kArchive); }

  TempDir temp_;
  HttpTestServer server_;
  DownloadItem item_ = item_named(kArchive, "1.0.92");
  DownloadOptions options_;
  std::unique_ptr<WorkDir> work_;
  std::string lines_;
};

TEST_F(ArchiveDownload, DeclaredLengthCapIsInclusive) {
  auto at_cap = testing::respond(200, "short");
  at_cap.content_length = 536870912;
  auto result = download(at_cap);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::string::npos, result.error().message.find("too large"));
  EXPECT_TRUE(archive_exists());

  auto over = testing::respond(200, "short");
  over.content_length = 536870913;
  result = download(over);
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("failed to download update archive {}: update archive is too large: "
                        "536870913 bytes",
                        server_.url("/a")),
            result.error().message);
  EXPECT_FALSE(archive_exists());
}

TEST_F(ArchiveDownload, UnannouncedStreamStopsAtTheCap) {
  options_.limits.max_archive_bytes = 100'000;
  auto endless = testing::respond(200, std::string(400'000, 'x'));
  endless.no_content_length = true;
  auto result = download(endless);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      fmt::format("failed to download update archive {}: update archive exceeded 100000 bytes",
                  server_.url("/a")),
      result.error().message);
  EXPECT_LE(std::filesystem::file_size(work_->path() / kArchive), 100'000u);

  options_.limits.max_archive_bytes = 400'000;
  auto fits = download(endless);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(400'000u, fits->downloaded);
  EXPECT_EQ(std::string(64, '0').size(), fits->digest.size());
}

TEST_F(ArchiveDownload, ProgressIntoAPipeShowsTenPercentSteps) {
  auto body = testing::respond(200, std::string(1 << 20, 'x'));
  auto result = download(body);
  ASSERT_TRUE(result) << result.error().message;
  const auto percents = percents_of(lines_);
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ("0%", percents.front());
  EXPECT_EQ("100%", percents.back());
  // One line per ten-percent step at most, in order.
  int last_step = 0;
  for (std::size_t i = 1; i + 1 < percents.size(); ++i) {
    const int step = std::stoi(percents[i]) / 10;
    EXPECT_GT(step, last_step) << percents[i];
    last_step = step;
  }
}

TEST(UpdateProgressLine, StepsAndBars) {
  std::string out;
  auto write = [&](std::string_view t) { out += t; };
  UpdateProgress pipe = progress(true, 200, false);
  for (std::uint64_t d = 0; d <= 200; d += 2) draw_update_progress(pipe, d, false, write);
  draw_update_progress(pipe, 200, true, write);
  const std::vector<std::string> steps = {"0%",  "10%", "20%", "30%", "40%", "50%",
                                          "60%", "70%", "80%", "90%", "100%"};
  EXPECT_EQ(steps, percents_of(out));
  EXPECT_NE(std::string::npos, out.find("Downloading update ... [##########..........] 50%\n"));

  out.clear();
  UpdateProgress console = progress(true, 100, true);
  draw_update_progress(console, 25, false, write);
  draw_update_progress(console, 25, false, write);
  draw_update_progress(console, 26, false, write);
  draw_update_progress(console, 100, true, write);
  EXPECT_EQ(4u, std::count(out.begin(), out.end(), '\r') + 1);
  EXPECT_NE(std::string::npos, out.find("\r\x1b[0K"));
  EXPECT_NE(std::string::npos, out.find("[#####...............] 25%"));
  EXPECT_TRUE(out.ends_with("[####################] 100%\n"));

  out.clear();
  UpdateProgress unknown = progress(false, 0, false);
  draw_update_progress(unknown, 0, false, write);
  draw_update_progress(unknown, 5000, false, write);
  draw_update_progress(unknown, 9000, true, write);
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n'));
}

TEST(UpdateSignedText, HoldsTheEntryAsWritten) {
  DownloadItem item = item_named("drovik-x.tar.gz", " 1.0.92 ");
  EXPECT_EQ(
      "drovik-archive-v1\nfilename=drovik-x.tar.gz\npackage=\nplatform=\nversion= 1.0.92 \n"
      "sha256=ABC\nsize=7\n",
      update_archive_signed_text(item, "ABC", 7));
}

}  // namespace
}  // namespace drovik::autoupdate
