// The release part of the downloads manifest: reading its `items`, the
// platform an entry is for, the choice of the release and its archive URL.
//
// Reading is all-or-nothing: one malformed entry fails the whole document.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoupdate/semver.h"
#include "common/status.h"

namespace drovik::autoupdate {

struct DownloadItem {
  std::string filename;
  std::string version;
  std::optional<std::string> label;
  std::optional<std::string> package;
  std::optional<std::string> platform;
  std::optional<std::string> href;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> signature_algorithm;
  std::optional<std::string> signature;
};

// The `items` list of a downloads manifest (an object, or the one-element
// array form); an absent `items` is an empty list. Errors carry the reader's
// text and " at line L column C".
Expected<std::vector<DownloadItem>> deserialize_download_items(std::string_view text);

enum class UpdatePlatform { Windows, Hive, Mmp, Linux };

// The platform named by `name` ("Linux", "Hive", "Mmp", "Windows"), exact.
std::optional<UpdatePlatform> update_platform_from_name(std::string_view name);

// `package` first, then file name and label, then `platform` (windows or
// linux only). A keyword counts only at the start of a word (a run of ASCII
// letters), so "archive" does not name Hive while "hiveos" and "linux64" do.
bool matches_update_platform(UpdatePlatform wanted, const DownloadItem& item);

// The index of the newest entry for `wanted` newer than `current`, or
// nullopt. Build metadata takes no part in the order; among equal versions
// the last entry wins.
std::optional<std::size_t> choose_update(const std::vector<DownloadItem>& items,
                                         UpdatePlatform wanted, const SemVer& current);

// `href` (when not blank, as written) or `filename`, resolved against the
// manifest URL.
Expected<std::string> resolve_update_archive_url(const DownloadItem& item,
                                                 std::string_view manifest_url);

}  // namespace drovik::autoupdate
