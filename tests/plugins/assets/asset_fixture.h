// A signed runtime asset and its manifest for tests: a key pair made at run
// time, entries signed with it, and manifest documents written from entries.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugins/assets/manifest.h"

namespace drovik::plugins::testing {

struct TestKey {
  TestKey();  // a fresh Ed25519 key pair
  std::string public_hex() const;
  // Signs the entry's signed text into `signature`.
  void sign(DownloadAsset& asset) const;

  unsigned char public_key[32];
  unsigned char secret_key[64];
};

std::string sha256_hex(std::string_view bytes);

// A plug-in entry for "linux-x86_64", version 1.0.91, with the bytes' size
// and hash, signed with `key`.
DownloadAsset plugin_asset(const TestKey& key, std::string_view bytes, std::string algo,
                           std::string backend, std::string file_name);

// {"assets": [...]} with every field written (absent optionals left out).
std::string manifest_json(const std::vector<DownloadAsset>& assets);

std::string read_file(const std::filesystem::path& path);

// An environment lookup over `variables` (read when called, so later changes
// to the map are seen).
std::function<std::optional<std::string>(std::string_view)> lookup_in(
    const std::map<std::string, std::string>& variables);

// Permission bits of `path` itself (a link is not followed).
unsigned mode_of(const std::filesystem::path& path);

// A fresh folder below the system temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace drovik::plugins::testing
