#include "plugins/assets/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "common/text.h"
#include "http/url.h"
#include "json/json.h"
#include "json/json_reader.h"

namespace drovik::plugins {
namespace {

using json::JsonNode;

// Reads one document, keeping the text for positions in error texts.
class Reader : public json::JsonFieldReader {
 public:
  using JsonFieldReader::JsonFieldReader;

  Expected<DownloadAsset> asset(const JsonNode& node) const;
  Expected<std::vector<DownloadAsset>> assets(const JsonNode& node) const;
};

// Field names in declaration order; the array form of a record follows it.
constexpr std::array<std::string_view, 13> kAssetFields = {
    "kind",     "version",  "platform", "algo",   "backend", "arch",
    "label",    "filename", "href",     "sha256", "size",    "signature_algorithm",
    "signature"};
constexpr bool optional_field(std::size_t index) {
  return index == 5 || index == 6 || index == 8;  // arch, label, href
}

Status read_field(const Reader& reader, std::size_t index, const JsonNode& value,
                  DownloadAsset& out) {
  auto set_string = [&](std::string& field) -> Status {
    auto got = reader.string(value);
    if (!got) return std::move(got).error();
    field = std::move(*got);
    return {};
  };
  auto set_optional = [&](std::optional<std::string>& field) -> Status {
    auto got = reader.optional_string(value);
    if (!got) return std::move(got).error();
    field = std::move(*got);
    return {};
  };
  switch (index) {
    case 0:
      return set_string(out.kind);
    case 1:
      return set_string(out.version);
    case 2:
      return set_string(out.platform);
    case 3:
      return set_string(out.algo);
    case 4:
      return set_string(out.backend);
    case 5:
      return set_optional(out.arch);
    case 6:
      return set_optional(out.label);
    case 7:
      return set_string(out.filename);
    case 8:
      return set_optional(out.href);
    case 9:
      return set_string(out.sha256);
    case 10: {
      auto got = reader.u64(value);
      if (!got) return std::move(got).error();
      out.size = *got;
      return {};
    }
    case 11:
      return set_string(out.signature_algorithm);
    default:
      return set_string(out.signature);
  }
}

Expected<DownloadAsset> Reader::asset(const JsonNode& node) const {
  DownloadAsset out;
  if (node.is_array()) {
    if (node.children.size() > kAssetFields.size())
      return at(fmt::format("invalid length {}, expected struct DownloadAsset with 13 elements",
                            node.children.size()),
                node.end);
    for (std::size_t i = 0; i < kAssetFields.size(); ++i) {
      if (i >= node.children.size()) {
        if (optional_field(i)) continue;
        return at(fmt::format("invalid length {}, expected struct DownloadAsset with 13 elements",
                              node.children.size()),
                  node.end);
      }
      DROVIK_TRY_STATUS(read_field(*this, i, node.children[i], out));
    }
    return out;
  }
  if (!node.is_object()) return invalid_type(node, "struct DownloadAsset");
  std::array<bool, kAssetFields.size()> seen{};
  for (const auto& member : node.children) {
    const auto it = std::find(kAssetFields.begin(), kAssetFields.end(), member.key);
    if (it == kAssetFields.end()) continue;  // fields of later versions
    const auto index = static_cast<std::size_t>(it - kAssetFields.begin());
    if (seen[index]) return at(fmt::format("duplicate field `{}`", *it), member.key_end);
    seen[index] = true;
    DROVIK_TRY_STATUS(read_field(*this, index, member, out));
  }
  for (std::size_t i = 0; i < kAssetFields.size(); ++i) {
    if (!seen[i] && !optional_field(i))
      return at(fmt::format("missing field `{}`", kAssetFields[i]), node.end);
  }
  return out;
}

Expected<std::vector<DownloadAsset>> Reader::assets(const JsonNode& node) const {
  if (!node.is_array()) return invalid_type(node, "a sequence");
  std::vector<DownloadAsset> out;
  out.reserve(node.children.size());
  for (const auto& item : node.children) {
    auto asset = this->asset(item);
    if (!asset) return std::move(asset).error();
    out.push_back(std::move(*asset));
  }
  return out;
}

}  // namespace

Expected<std::vector<DownloadAsset>> parse_downloads_manifest(std::string_view text) {
  auto root = json::parse_json(text);
  if (!root) return std::move(root).error();
  const Reader reader(text);
  if (root->is_array() && root->children.empty())
    return reader.at("invalid length 0, expected struct DownloadsManifest with 1 element",
                     root->end);
  auto assets = reader.only_member(*root, "assets", "DownloadsManifest");
  if (!assets) return std::move(assets).error();
  if (*assets == nullptr) return std::vector<DownloadAsset>{};
  return reader.assets(**assets);
}

std::string manifest_url_text(
    const std::function<std::optional<std::string>(std::string_view)>& get_env,
    std::string_view default_url) {
  for (const char* name : {"DROVIK_ASSET_MANIFEST_URL", "DROVIK_AUTOUPDATE_MANIFEST_URL"}) {
    auto value = get_env(name);
    if (value && valid_utf8(*value)) return *value;
  }
  return std::string(default_url);
}

Expected<DownloadAsset> select_plugin_asset(const std::vector<DownloadAsset>& assets,
                                            const PluginWanted& wanted) {
  const std::string label = fmt::format("plugin:{}:{}", wanted.algo, wanted.backend);
  for (const auto& asset : assets) {
    if (asset.kind != "plugin" || asset.version != wanted.version ||
        asset.platform != wanted.platform || asset.algo != wanted.algo ||
        asset.backend != wanted.backend || !asset.arch.value_or("").empty() ||
        asset.label.value_or("") != label || trim(asset.sha256).empty())
      continue;
    std::string_view last = asset.filename;
    if (const auto slash = last.rfind('/'); slash != std::string_view::npos)
      last.remove_prefix(slash + 1);
    if (last != wanted.file_name)
      return make_error(
          "downloads manifest plugin filename mismatch for {}/{}: expected {}, got {}", wanted.algo,
          wanted.backend, wanted.file_name, escape_control(asset.filename, 512));
    return asset;
  }
  return make_error("downloads manifest has no plugin asset for {}/{}", wanted.algo,
                    wanted.backend);
}

Expected<std::string> runtime_asset_url(std::string_view manifest_url, const DownloadAsset& asset) {
  const bool has_href = asset.href && !trim(*asset.href).empty();
  return http::resolve_url(manifest_url, has_href ? *asset.href : asset.filename);
}

Expected<std::vector<DownloadAsset>> ManifestCache::get(const std::string& normal_url,
                                                        const Fetch& fetch) {
  std::lock_guard lock(mutex_);
  if (auto it = lists_.find(normal_url); it != lists_.end()) return it->second;
  auto bytes = fetch(normal_url);
  if (!bytes) return std::move(bytes).error();
  auto assets = parse_downloads_manifest(*bytes);
  if (!assets) return std::move(assets).error();
  lists_.emplace(normal_url, *assets);
  return assets;
}

}  // namespace drovik::plugins
