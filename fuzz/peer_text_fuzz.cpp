// Feeds arbitrary bytes to the peer text path: the first line is a password,
// the rest the peer's text.
//
// Besides "no crash", the line stays within its bound, and a password
// without "*" (which the blank could make up) is never left whole among the
// peer's own bytes, nor in the line as written, where the escaping may have
// made one up ("\xea" before "bcdefgh"). A short password of letters and
// digits only counts as a word of its own, so it may stand inside one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/peer_text.h"
#include "common/text.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool plain(std::string_view secret) {
  if (secret.find('*') != std::string_view::npos) return false;
  const bool word = std::all_of(secret.begin(), secret.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  return !word || drovik::utf8_length(secret) >= drovik::kSecretRunChars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view password = input.substr(0, std::min(line_end, input.size()));
  const std::string_view text =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  const std::vector<drovik::Secret> secrets =
      drovik::basic_login_secrets("someone", std::string(password));
  for (const std::size_t max_bytes : {std::size_t{16}, drovik::kPeerTextBytes}) {
    const std::string shown = drovik::peer_text_with(text, secrets, max_bytes);
    // An escape may run past the bound by one character's escape, then "…".
    require(shown.size() <= max_bytes + 16);
    if (!drovik::password_secrets(std::string(password)).empty() && plain(password)) {
      const auto blanked = drovik::blank_secrets(text, max_bytes, secrets);
      require(blanked.text.find(password) == std::string::npos);
      const std::string written = drovik::blank_written_secrets_with(shown, secrets);
      require(written.find(password) == std::string::npos);
    }
  }
  return 0;
}
