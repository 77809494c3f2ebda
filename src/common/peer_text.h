// What a pool, node or proxy sends, made fit for a log line or an error text:
// its own bytes, bounded, control and invisible characters escaped, and no
// secret of this process shown in any form a peer may write it.
//
// A peer that echoes a request (an HTTP error page, a JSON error message, a
// pool's refusal) may hand back the password or the Basic credential it was
// sent: raw, JSON-escaped once or several times over, percent- or
// form-encoded, as HTML entities, base64 padded or not, url-safe, wrapped in
// lines or cut. Every text a peer sends goes through `peer_text` (or
// `blank_secrets` where it is then quoted) before it reaches a line, so one
// matcher sees them all.
//
// Our own escaping may then write a secret back: a peer's line feed becomes
// "\n", which is what a password may hold. So every line is matched once
// more as it is written (`blank_written_secrets`), by the console writer, the
// log facade and the monitoring API.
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
// shorter secret is blanked whole, and one of letters and digits only where
// it stands as a word of its own ("1234" leaves "612345ab" and "1234.5").
inline constexpr std::size_t kSecretRunChars = 8;

// How many times over a text is decoded (JSON escapes, percent and form
// encoding, HTML entities), each level searched.
inline constexpr std::size_t kMaxDecodeLevels = 16;

enum class SecretKind : std::uint8_t {
  // Blanked wherever it stands, right next to letters too.
  Password,
  // A login name: blanked whole, and only where no letter or digit goes on
  // either side, so a short name leaves the words that hold it whole.
  UserName,
  // Base64 text: as a password, padding or not, and also where blanks or
  // line breaks cut it.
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
// showing; `cut` tells that the text went on past what `text` holds. The
// work grows with `max_bytes`, not with the text, whatever it holds.
struct BlankedText {
  std::string text;
  bool cut = false;
};
BlankedText blank_secrets(std::string_view text, std::size_t max_bytes,
                          std::span<const Secret> secrets);

// The same with the process's secrets.
BlankedText blank_secrets(std::string_view text, std::size_t max_bytes);

// A peer's text for one line: `blank_secrets` with the process's secrets,
// then escaped as `escape_control` does and cut after `max_bytes` bytes, "…"
// marking a cut.
std::string peer_text(std::string_view text, std::size_t max_bytes = kPeerTextBytes);

// The same with the given secrets instead of the process's.
std::string peer_text_with(std::string_view text, std::span<const Secret> secrets,
                           std::size_t max_bytes = kPeerTextBytes);

// How a text that `blank_written_secrets` looks at was written.
enum class WrittenAs : std::uint8_t {
  // A line: a blank may take part of an escape.
  Line,
  // The inside of a JSON string: a blank takes whole escapes, so the
  // document stays valid.
  JsonString,
};

// A text as this process writes it (a console line, a log message, a text
// of the monitoring API) with every password and credential of the process
// replaced by "***": in the form it was given, in each form our own
// escapers write it ("\n", "\\", "\x1b", "\u{202e}", "\u{fffd}", "\u0007")
// and in the one the JSON library quotes a control character it read in
// ("<U+0007>"), also escaped again, as the peer texts are matched (runs of
// `kSecretRunChars` characters, shorter ones whole). User names are left:
// the program's own lines name the worker. Nothing is done, and nothing
// copied, while the process has no such secret; otherwise the work is
// linear in the text's length.
void blank_written_secrets(std::string& text, WrittenAs as = WrittenAs::Line);

// The same for a text not held in a string: the blanked text, or nothing
// when no secret shows in it (no copy is made then).
std::optional<std::string> written_without_secrets(std::string_view text,
                                                   WrittenAs as = WrittenAs::Line);

// The same with the given secrets instead of the process's.
std::string blank_written_secrets_with(std::string_view text, std::span<const Secret> secrets,
                                       WrittenAs as = WrittenAs::Line);

}  // namespace drovik
