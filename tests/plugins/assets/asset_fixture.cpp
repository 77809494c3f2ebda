/*
 * Builds what the asset tests feed to the code under test: signed entries, the manifest text that
 * lists them, environment lookups and temporary folders. A TestKey comes first, plugin_asset fills
 * an entry and signs it with that key, and manifest_json writes finished entries out without
 * checking them, so a test can alter an entry after signing and still publish it.
 */
#include "asset_fixture.h"

#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/text.h"
#include "plugins/assets/verify.h"

namespace drovik::plugins::testing {

TestKey::TestKey() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and a test may create several keys.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unusable");
  crypto_sign_keypair(public_key, secret_key);
}

std::string TestKey::public_hex() const {
  return to_hex(public_key, sizeof public_key);
}

// The signature covers the text that runtime_asset_signed_text makes from the entry as it stands
// now. Fill in the fields first: a later change to one that enters the text leaves the old
// signature behind.
void TestKey::sign(DownloadAsset& asset) const {
  const std::string text = runtime_asset_signed_text(asset);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), secret_key);
  asset.signature = to_hex(signature, sizeof signature);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(digest, sizeof digest);
}

DownloadAsset plugin_asset(const TestKey& key, std::string_view bytes, std::string algo,
                           std::string backend, std::string file_name) {
  DownloadAsset a;
  a.kind = "plugin";
  a.version = "1.0.91";
  a.platform = "linux-x86_64";
  // The label has to be built before algo and backend are moved from below; afterwards their
  // contents are unspecified.
  a.label = "plugin:" + algo + ":" + backend;
  a.algo = std::move(algo);
  a.backend = std::move(backend);
  a.filename = std::move(file_name);
  a.sha256 = sha256_hex(bytes);
  a.size = bytes.size();
  a.signature_algorithm = "ed25519";
  key.sign(a);
  return a;
}

// The ordered JSON type keeps keys in the order they are inserted, so the text follows the
// sequence below instead of being sorted by name.
std::string manifest_json(const std::vector<DownloadAsset>& assets) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& a : assets) {
    nlohmann::ordered_json e;
    e["kind"] = a.kind;
    e["version"] = a.version;
    e["platform"] = a.platform;
    e["algo"] = a.algo;
    e["backend"] = a.backend;
    if (a.arch) e["arch"] = *a.arch;
    if (a.label) e["label"] = *a.label;
    e["filename"] = a.filename;
    if (a.href) e["href"] = *a.href;
    e["sha256"] = a.sha256;
    e["size"] = a.size;
    e["signature_algorithm"] = a.signature_algorithm;
    e["signature"] = a.signature;
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json doc;
  doc["items"] = nlohmann::ordered_json::array();
  doc["assets"] = std::move(list);
  return doc.dump(2);
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// cares must check for existence separately.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The returned function holds a reference to the map, which must therefore outlive it; do not pass
// a temporary.
std::function<std::optional<std::string>(std::string_view)> lookup_in(
    const std::map<std::string, std::string>& variables) {
  return [&variables](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// The result is 0 when lstat fails, which a path with no permission bits set would also give. The
// mask keeps the set-user, set-group and sticky bits too.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "drovik-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, and it
  // holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // With an error code passed in, a failed removal is not thrown out of the destructor, where it
  // would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace drovik::plugins::testing
