/*
 * Turns the text of a downloads manifest into entries, then picks the one to install and works out
 * its address. deserialize_download_items parses the JSON and lets Reader convert each node,
 * whether an entry is written as an object or as an array. choose_update then filters these
 * entries by file name, platform and version and returns an index into the same vector, and
 * resolve_update_archive_url takes the chosen entry. No state is kept between the calls.
 */
#include "autoupdate/release.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/text.h"
#include "http/url.h"
#include "json/json.h"
#include "json/json_reader.h"

namespace drovik::autoupdate {
namespace {

using json::JsonNode;

// The order is significant: a field's index here is its position in the array form and the number
// that field() switches on. The first two are the required ones, so a new or moved name also means
// changing the index tests and the slots in field().
constexpr std::array<std::string_view, 10> kFields = {"filename", "version",  "label",
                                                      "package",  "platform", "href",
                                                      "sha256",   "size",     "signature_algorithm",
                                                      "signature"};

class Reader : public json::JsonFieldReader {
 public:
  using JsonFieldReader::JsonFieldReader;

  Status field(std::size_t index, const JsonNode& value, DownloadItem& out) const {
    // The size is the one numeric field; null leaves it unset, as if it were absent.
    if (index == 7) {
      if (value.is_null()) {
        out.size.reset();
        return {};
      }
      auto size = u64(value);
      if (!size) return std::move(size).error();
      out.size = *size;
      return {};
    }
    if (index < 2) {
      auto text = string(value);
      if (!text) return std::move(text).error();
      (index == 0 ? out.filename : out.version) = std::move(*text);
      return {};
    }
    // The slots start at index 2, so "label" is slot 0 and "signature" (index 9) is slot 7. Slot 5
    // belongs to "size", which has already returned above; the null pointer only keeps the later
    // slots aligned.
    std::optional<std::string>* slots[] = {&out.label,
                                           &out.package,
                                           &out.platform,
                                           &out.href,
                                           &out.sha256,
                                           nullptr,
                                           &out.signature_algorithm,
                                           &out.signature};
    auto text = optional_string(value);
    if (!text) return std::move(text).error();
    *slots[index - 2] = std::move(*text);
    return {};
  }

  Expected<DownloadItem> item(const JsonNode& node) const {
    DownloadItem out;
    if (node.is_array()) {
      // Trailing elements may be left out: an array of three sets filename, version and label, and
      // the other fields stay unset.
      const auto n = node.children.size();
      if (n < 2 || n > kFields.size())
        return at(
            fmt::format("invalid length {}, expected struct DownloadItem with 10 elements", n),
            node.end);
      for (std::size_t i = 0; i < n; ++i) DROVIK_TRY_STATUS(field(i, node.children[i], out));
      return out;
    }
    if (!node.is_object()) return invalid_type(node, "struct DownloadItem");
    std::array<bool, kFields.size()> seen{};
    for (const auto& member : node.children) {
      const auto it = std::find(kFields.begin(), kFields.end(), member.key);
      // Unknown members are ignored, so a manifest may carry extra fields without failing.
      if (it == kFields.end()) continue;
      const auto index = static_cast<std::size_t>(it - kFields.begin());
      if (seen[index]) return at(fmt::format("duplicate field `{}`", *it), member.key_end);
      seen[index] = true;
      DROVIK_TRY_STATUS(field(index, member, out));
    }
    // Only filename and version must be present in the object form, matching the minimum array
    // length of two.
    for (std::size_t i = 0; i < 2; ++i)
      if (!seen[i]) return at(fmt::format("missing field `{}`", kFields[i]), node.end);
    return out;
  }

  Expected<std::vector<DownloadItem>> items(const JsonNode& node) const {
    if (!node.is_array()) return invalid_type(node, "a sequence");
    std::vector<DownloadItem> out;
    out.reserve(node.children.size());
    for (const auto& child : node.children) {
      auto one = item(child);
      if (!one) return std::move(one).error();
      out.push_back(std::move(*one));
    }
    return out;
  }
};

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `keyword` starts a word of `lower` (a run of ASCII letters).
bool has_word_start(std::string_view lower, std::string_view keyword) {
  // The search goes on after a rejected hit: in "archive-hive" the hit at 3 follows the letter c,
  // but the one at 8 follows a dash and counts.
  for (auto pos = lower.find(keyword); pos != std::string_view::npos;
       pos = lower.find(keyword, pos + 1)) {
    if (pos == 0 || !is_letter(lower[pos - 1])) return true;
  }
  return false;
}

// The table order decides when several keywords occur: "hiveos-linux" is Hive, because "hive" is
// tried before "linux".
std::optional<UpdatePlatform> platform_named(std::string_view text) {
  const std::string lower = ascii_lower(text);
  static constexpr std::pair<std::string_view, UpdatePlatform> kKeywords[] = {
      {"windows", UpdatePlatform::Windows},
      {"hive", UpdatePlatform::Hive},
      {"mmp", UpdatePlatform::Mmp},
      {"linux", UpdatePlatform::Linux}};
  for (const auto& [keyword, platform] : kKeywords)
    if (has_word_start(lower, keyword)) return platform;
  return std::nullopt;
}

// The first source that names a platform settles it, even if a later one disagrees: package
// "hiveos" with platform "linux" is Hive. A package that names none, such as "tar.gz", falls
// through to the file name.
std::optional<UpdatePlatform> item_platform(const DownloadItem& item) {
  if (item.package)
    if (auto p = platform_named(*item.package)) return p;
  // The space keeps the label at the start of a word; "drovik" and "Linux" joined directly would
  // hide the keyword.
  if (auto p = platform_named(item.filename + " " + item.label.value_or(""))) return p;
  if (item.platform) {
    const std::string lower = ascii_lower(*item.platform);
    if (has_word_start(lower, "windows")) return UpdatePlatform::Windows;
    if (has_word_start(lower, "linux")) return UpdatePlatform::Linux;
  }
  return std::nullopt;
}

}  // namespace

Expected<std::vector<DownloadItem>> deserialize_download_items(std::string_view text) {
  auto root = json::parse_json(text);
  if (!root) return std::move(root).error();
  const Reader reader(text);
  auto items = reader.only_member(*root, "items", "DownloadsManifest");
  if (!items) return std::move(items).error();
  // A null `items` is treated like an absent one.
  if (*items == nullptr || (*items)->is_null()) return std::vector<DownloadItem>{};
  return reader.items(**items);
}

std::optional<UpdatePlatform> update_platform_from_name(std::string_view name) {
  if (name == "Linux") return UpdatePlatform::Linux;
  if (name == "Hive") return UpdatePlatform::Hive;
  if (name == "Mmp") return UpdatePlatform::Mmp;
  if (name == "Windows") return UpdatePlatform::Windows;
  return std::nullopt;
}

bool matches_update_platform(UpdatePlatform wanted, const DownloadItem& item) {
  // An entry whose platform cannot be told matches no wanted platform.
  const auto platform = item_platform(item);
  return platform && *platform == wanted;
}

// With current 1.2.0 and versions 1.3.0, 1.4.0-rc.1 and 1.4.0-rc.1+b, all for the wanted platform,
// the result is index 2. Pre-releases are candidates like any other version.
std::optional<std::size_t> choose_update(const std::vector<DownloadItem>& items,
                                         UpdatePlatform wanted, const SemVer& current) {
  std::optional<std::size_t> best;
  SemVer best_version;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (!ascii_lower(item.filename).starts_with("drovik")) continue;
    if (!matches_update_platform(wanted, item)) continue;
    auto version = parse_semver(trim(item.version));
    // An unreadable version drops just this entry, not the whole choice.
    if (!version) continue;
    // Zero means the same precedence, so a build that differs only in metadata is not offered.
    if (compare_precedence(*version, current) <= 0) continue;
    // best_version has a meaning only once best is set, so best is tested first.
    if (!best || compare_precedence(*version, best_version) >= 0) {
      best = i;
      best_version = std::move(*version);
    }
  }
  return best;
}

Expected<std::string> resolve_update_archive_url(const DownloadItem& item,
                                                 std::string_view manifest_url) {
  const bool has_href = item.href && !trim(*item.href).empty();
  return http::resolve_url(manifest_url, has_href ? *item.href : item.filename);
}

}  // namespace drovik::autoupdate
