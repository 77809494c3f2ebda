// What a pool, node or proxy sends, made fit for a log line or an error text:
// its own bytes, bounded, control characters escaped, and no secret of this
// process shown in any form a peer may write it.
//
// A peer that echoes a request (an HTTP error page, a JSON error message, a
// pool's refusal) may hand back the password or the Basic credential it was
// sent: raw, JSON-escaped once or several times over, percent-encoded, as
// HTML entities, base64 without padding, url-safe, wrapped in lines or cut.
// Every text a peer sends goes through `peer_text` (or `blank_secrets` where
// it is then quoted) before it reaches a line, so one matcher sees them all.
//
// All functions are thread-safe; the process's secrets are shared by every
// thread and only ever grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

// How many bytes of a peer's text a line shows.
inline constexpr std::size_t kPeerTextBytes = 512;

// Passwords of fewer characters are placeholders ("x", "d=1") that pools and
// nodes take for none; looked for, they would blank parts of ordinary words.
inline constexpr std::size_t kShortestLookedForPassword = 4;

// From this many characters on, any run this long of a secret is blanked, so
// a peer that cuts a secret short or wraps it still shows none of it; a
// shorter secret is blanked whole.
inline constexpr std::size_t kSecretRunChars = 8;

enum class SecretKind : std::uint8_t {
  // Blanked wherever it stands, right next to letters too.
  Password,
  // A login name: blanked whole, and only where no letter or digit goes on
  // either side, so a short name leaves the words that hold it whole.
  UserName,
  // Base64 text: as a password, and also where blanks or line breaks cut it.
  Credential,
};

struct Secret {
  SecretKind kind = SecretKind::Password;
  std::string text;

  bool operator==(const Secret&) const = default;
};

// What an HTTP Basic login may be echoed as: the user name, the password and,
// with both, the credential "user:password" in base64, standard and url-safe.
// A password shorter than `kShortestLookedForPassword` is not looked for on
// its own; the credential that holds it is.
std::vector<Secret> basic_login_secrets(const std::optional<std::string>& user,
                                        const std::optional<std::string>& password);

// A password sent to a pool: nothing when shorter than
// `kShortestLookedForPassword` characters.
std::vector<Secret> password_secrets(const std::optional<std::string>& password);

// Adds to the secrets no peer text of this process shows; each is kept once.
// Sessions add what they send, at the start, before any reply can arrive.
// Bounded: past a few dozen distinct secrets more are not kept.
void add_process_secrets(std::span<const Secret> secrets);

// The secrets added so far (never null).
std::shared_ptr<const std::vector<Secret>> process_secrets();

// Tests only: forgets every added secret.
void forget_process_secrets();

// The head of a peer's text with every form of each secret and the value of
// any echoed Authorization header replaced by "***", not escaped: the peer's
// own bytes outside the blanks. At most about `max_bytes` bytes are worth
// showing; `cut` tells that the text went on past what `text` holds.
struct BlankedText {
  std::string text;
  bool cut = false;
};
BlankedText blank_secrets(std::string_view text, std::size_t max_bytes,
                          std::span<const Secret> secrets);

// A peer's text for one line: `blank_secrets` with the process's secrets,
// then escaped as `escape_control` does and cut after `max_bytes` bytes, "…"
// marking a cut.
std::string peer_text(std::string_view text, std::size_t max_bytes = kPeerTextBytes);

// The same with the given secrets instead of the process's.
std::string peer_text_with(std::string_view text, std::span<const Secret> secrets,
                           std::size_t max_bytes = kPeerTextBytes);

}  // namespace drovik
