/*
 * Parses version strings into numbers and identifier lists, and orders the results. parse_semver
 * splits off build metadata and pre-release before reading the three core numbers, and its helpers
 * reject malformed parts. compare_precedence relies on those checks: comparing numeric identifiers
 * by length is right only because leading zeros were refused.
 */
#include "autoupdate/semver.h"

#include <charconv>

#include "common/text.h"

namespace drovik::autoupdate {
namespace {

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Expected<std::uint64_t> number(std::string_view s, std::string_view what) {
  if (s.empty() || !all_digits(s)) return make_error("invalid {} version number", what);
  if (s.size() > 1 && s[0] == '0') return make_error("leading zero in {} version number", what);
  std::uint64_t value = 0;
  // Only digits get this far, so a failure here means overflow, as with 18446744073709551616, one
  // above the 64-bit maximum.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size())
    return make_error("{} version number too large", what);
  return value;
}

// "rc.1" gives "rc" and "1". The numeric rule refuses "01" in a pre-release but leaves "0" and
// "01a" alone; build metadata may contain "01".
Expected<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (!identifier_chars(id)) return make_error("invalid identifier");
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
      return make_error("leading zero in numeric identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    // After a trailing dot the rest is empty, and the next round rejects it.
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Digits are compared as text, so their count is not limited by an integer type: "9" is below "10"
// by length. A numeric identifier is below one with letters.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // No leading zeros: the longer number is larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Expected<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // The plus is cut first because metadata may contain dashes: "1.2.3+a-b" has no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  static constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return make_error("expected MAJOR.MINOR.PATCH");
    auto value = number(core.substr(0, dot), kNames[i]);
    if (!value) return std::move(value).error();
    *parts[i] = *value;
    if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
  }
  // The flag tells "1.2.3-" from "1.2.3": the empty part after the dash is an error.
  if (has_pre) {
    auto ids = identifiers(pre, true);
    if (!ids) return make_error("invalid pre-release: {}", ids.error().message);
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = identifiers(build, false);
    if (!ids) return make_error("invalid build metadata: {}", ids.error().message);
    v.build = std::move(*ids);
  }
  return v;
}

// The order runs 1.0.0-alpha, 1.0.0-alpha.1, 1.0.0-beta, 1.0.0: the first difference decides, a
// longer list wins over its own prefix, and a version without a pre-release ranks above those with
// one.
int compare_precedence(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  if (a.pre_release.size() != b.pre_release.size())
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  return 0;
}

}  // namespace drovik::autoupdate
