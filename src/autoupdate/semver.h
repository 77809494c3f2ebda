// Semantic Versioning 2.0.0 versions and their precedence.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace drovik::autoupdate {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// MAJOR.MINOR.PATCH[-pre.release][+build.meta]: no leading "v", no leading
// zeros in numeric parts, identifiers of [0-9A-Za-z-] and never empty.
Expected<SemVer> parse_semver(std::string_view text);

// Precedence: <0, 0 or >0. Build metadata takes no part, so "1.0.0+a" and
// "1.0.0" are equal.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace drovik::autoupdate
