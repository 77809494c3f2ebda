/*
 * Checks the file system side of the plug-in cache: opening a private base folder, making child
 * folders, installing files and reading them back. Each test works in its own temporary folder and
 * compares what PrivateFolder reports with what is really on disk, including modes and leftovers.
 * The refusal tables keep an object right in all but one respect where they can, so that a refusal
 * points to one rule. A base folder is opened first, and children, installs and reads then go
 * through that object.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "asset_fixture.h"
#include "plugins/assets/store.h"

namespace drovik::plugins {
namespace {

namespace fs = std::filesystem;

// The mode of a new file depends on the umask, so rows that test a mode set it with chmod
// afterwards.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only the last extension is replaced: lib.x.so keeps lib.x. A leading dot does not start an
// extension, so .hidden stays whole and the suffix is appended. Both numbers go into the name in
// decimal.
TEST(TemporaryName, ExtensionReplaced) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"vecnocuda.so", "vecnocuda.tmp-42-1700000000000"},
      {"lib.x.so", "lib.x.tmp-42-1700000000000"},
      {"plugin", "plugin.tmp-42-1700000000000"},
      {".hidden", ".hidden.tmp-42-1700000000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, temporary_install_name(c.name, 42, 1700000000000)) << c.name;
}

TEST(PrivateFolders, BaseCreatedPrivateAndCheckedWhenItExists) {
  testing::TempFolder temp;
  // Neither a nor b exists yet, so both levels must be created, and both with mode 0700, not just
  // the last one.
  const fs::path base = temp.path() / "a" / "b";
  auto opened = PrivateFolder::open_base(base);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(0700u, testing::mode_of(temp.path() / "a"));
  EXPECT_EQ(0700u, testing::mode_of(base));
  EXPECT_TRUE(opened->probe_writable());
  EXPECT_TRUE(fs::is_empty(base));  // the write test leaves nothing

  struct Case {
    const char* name;
    // Makes the bad object under the given root and returns its path. An empty path means the row
    // cannot be set up here and is skipped.
    std::function<fs::path(const fs::path&)> make;
  } refused[] = {
      {"existing file",
       [](const fs::path& root) {
         write_file(root / "file", "x");
         return root / "file";
       }},
      {"group-writable folder",
       [](const fs::path& root) {
         fs::create_directory(root / "shared");
         ::chmod((root / "shared").c_str(), 0770);
         return root / "shared";
       }},
      {"folder of another user",
       [](const fs::path& root) {
         fs::create_directory(root / "theirs");
         ::chmod((root / "theirs").c_str(), 0755);
         // Mode 0755 gives no write access to group or others, so the owner is the only thing
         // wrong. Changing the owner normally needs root.
         if (::chown((root / "theirs").c_str(), 4242, 4242) != 0) return fs::path();
         return root / "theirs";
       }},
  };
  for (const auto& c : refused) {
    const fs::path path = c.make(temp.path());
    if (path.empty()) continue;  // not root: cannot give a folder away
    EXPECT_FALSE(PrivateFolder::open_base(path)) << c.name;
  }
}

TEST(PrivateFolders, ProbesFromTwoThreadsDoNotCollide) {
  testing::TempFolder temp;
  auto folder = PrivateFolder::open_base(temp.path());
  ASSERT_TRUE(folder);
  std::atomic<int> failures{0};
  auto probe_many = [&] {
    // Together the threads make 600 probes in one folder. With a shared probe name, one thread
    // could trip over the other's file or remove it.
    for (int i = 0; i < 300; ++i)
      if (!folder->probe_writable()) ++failures;
  };
  std::thread a(probe_many);
  std::thread b(probe_many);
  a.join();
  b.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(PrivateFolders, ChildrenAreNotFollowedThroughLinks) {
  testing::TempFolder temp;
  auto base = PrivateFolder::open_base(temp.path() / "base");
  ASSERT_TRUE(base);
  fs::create_directory(temp.path() / "elsewhere");
  // The link leads to an ordinary folder of the same user, so following it would succeed. It must
  // be refused because it could lead out of the checked base.
  fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "base" / "plugins");
  auto child = base->child("plugins");
  ASSERT_FALSE(child);
  // Only the start of the message is compared, since the reason after it comes from the system.
  EXPECT_TRUE(child.error().message.starts_with("failed to create " +
                                                (temp.path() / "base" / "plugins").string() + ": "))
      << child.error().message;
  // A child name must be a single step down: ".." would leave the base, and "a/b" would pass
  // through a folder that was not checked.
  EXPECT_FALSE(base->child(".."));
  EXPECT_FALSE(base->child("a/b"));
  auto made = base->child("v1.0.91");
  ASSERT_TRUE(made);
  EXPECT_EQ(0700u, testing::mode_of(temp.path() / "base" / "v1.0.91"));
}

TEST(PrivateFolders, InstallReplacesAndReadsBackOnlyTrustedFiles) {
  testing::TempFolder temp;
  auto folder = PrivateFolder::open_base(temp.path());
  ASSERT_TRUE(folder);
  ASSERT_TRUE(folder->install("p.so", "old"));
  // The second install replaces a file of another length, so left-over old content would show in
  // the comparison.
  ASSERT_TRUE(folder->install("p.so", "new!"));
  EXPECT_EQ("new!", testing::read_file(temp.path() / "p.so"));
  EXPECT_EQ(0600u, testing::mode_of(temp.path() / "p.so"));
  // Counts the folder's entries: only p.so may remain, with no temporary file from either install.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()));
  // The second argument is the expected size; "new!" has four bytes.
  EXPECT_EQ("new!", folder->read_private_file("p.so", 4));

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } untrusted[] = {
      {"wrong size", [](const fs::path& p) { write_file(p, "abc"); }},
      {"group-writable",
       [](const fs::path& p) {
         // Four bytes is the size asked for, so the size check cannot be what refuses this file.
         write_file(p, "abcd");
         ::chmod(p.c_str(), 0664);
       }},
      {"a link to a good file",
       [](const fs::path& p) {
         // The target has the right size and mode 0600, so only the link itself can be the reason
         // for refusal.
         write_file(p.string() + ".real", "abcd");
         ::chmod((p.string() + ".real").c_str(), 0600);
         fs::create_symlink(p.string() + ".real", p);
       }},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"another user's file",
       [](const fs::path& p) {
         write_file(p, "abcd");
         ::chmod(p.c_str(), 0644);
         [[maybe_unused]] int ignored = ::chown(p.c_str(), 4242, 4242);
       }},
  };
  int index = 0;
  for (const auto& c : untrusted) {
    // Each row gets its own name, so what an earlier row left behind cannot affect it.
    const std::string name = "case" + std::to_string(index++);
    c.make(temp.path() / name);
    EXPECT_EQ(std::nullopt, folder->read_private_file(name, 4)) << c.name;
  }
}

TEST(PrivateFolders, FailedRenameLeavesNoTemporaryFile) {
  testing::TempFolder temp;
  auto folder = PrivateFolder::open_base(temp.path());
  ASSERT_TRUE(folder);
  fs::create_directory(temp.path() / "busy");
  // Everything before the rename can succeed, so the failure comes when the temporary file already
  // exists.
  write_file(temp.path() / "busy" / "x", "keep");  // a non-empty folder cannot be renamed over
  const Status got = folder->install("busy", "bytes");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("failed to install " +
                                              (temp.path() / "busy").string() + ": "))
      << got.error().message;
  // One entry means only the folder busy is left and the temporary file was removed.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()));
}

}  // namespace
}  // namespace drovik::plugins
