// Strict unpacking of a gzip-compressed tar release archive, and the search
// for the release root.
//
// Only regular files and folders are unpacked; every path must stay inside
// the extract folder. Files (0644) and folders (0755) are made relative to
// the folder's descriptor, exclusively and never through a link. Blocking.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "autoupdate/download.h"
#include "common/status.h"

namespace drovik::autoupdate {

// The executable a release root must hold.
inline constexpr std::string_view kReleaseMarker = "drovik";

// Unpacks `archive_name` of the work folder into its folder "extract" and
// returns that folder. Errors are "failed to unpack update archive
// {filename}: {reason}", or "failed to create update extract directory
// {path}: {reason}" for the extract folder itself.
Expected<std::filesystem::path> unpack_update_archive(const WorkDir& work,
                                                      std::string_view archive_name,
                                                      std::string_view filename,
                                                      const UpdateLimits& limits);

// The folder holding a regular file "drovik": the extract folder itself, or
// its only sub-folder that does.
Expected<std::filesystem::path> find_release_root(const std::filesystem::path& extract);

}  // namespace drovik::autoupdate
