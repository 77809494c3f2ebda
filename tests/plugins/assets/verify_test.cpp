/*
 * Checks that a downloaded asset is accepted only when its signature, size and hash match and its
 * key and fields are well formed. The table starts every row from the same valid asset, changes
 * it, sometimes signs it again, and compares the exact error, which also fixes the order of the
 * checks when two things are wrong. The last test fixes the text that the signature covers, byte
 * for byte, because signer and verifier must build the same text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "asset_fixture.h"
#include "plugins/assets/verify.h"

namespace drovik::plugins {
namespace {

// The three inputs of verify_runtime_asset, kept together so that a row can change any of them
// without touching the others.
struct Subject {
  DownloadAsset asset;
  std::string bytes;
  std::string key;
};

class Verification : public ::testing::Test {
 protected:
  Subject fresh() const {
    Subject s;
    // Twelve bytes long; the size mismatch row below relies on that number.
    s.bytes = "plugin bytes";
    s.asset = testing::plugin_asset(key_, s.bytes, "memhash", "opencl", "vecnoopencl.so");
    s.key = key_.public_hex();
    return s;
  }
  testing::TestKey key_;
  // Signs nothing; it only supplies a valid public key that does not belong to the signature.
  testing::TestKey other_key_;
};

TEST_F(Verification, SignedFixtureMutatedPerRow) {
  const std::string kBadSignature =
      "runtime asset signature verification failed for vecnoopencl.so: ";
  struct Case {
    const char* name;
    // Gets the signing key as well, so a row can sign its change. Signing again tests the other
    // checks; leaving the old signature tests whether it covers the changed field.
    std::function<void(Subject&, const testing::TestKey&)> mutate;
    std::string error;  // empty: passes; a trailing ": " means a prefix
  } cases[] = {
      {"as signed", [](Subject&, const auto&) {}, ""},
      {"upper-case sha256 signed as stored",
       [](Subject& s, const auto& key) {
         // The signed text holds the digits as stored, here in upper case, while the comparison
         // with the computed hash ignores case. Both therefore pass.
         for (auto& c : s.asset.sha256) c = static_cast<char>(std::toupper(c));
         key.sign(s.asset);
       },
       ""},
      {"sha256 with spaces signed as stored",
       [](Subject& s, const auto& key) {
         // The spaces are part of the signed text but are ignored when the hash is compared.
         s.asset.sha256 = "  " + s.asset.sha256 + " ";
         key.sign(s.asset);
       },
       ""},
      {"sha256 case changed after signing",
       [](Subject& s, const auto&) {
         // The same change as in the earlier row but without signing again. The digits still name
         // the right hash, yet the signed text differs, so the signature fails.
         for (auto& c : s.asset.sha256) c = static_cast<char>(std::toupper(c));
       },
       kBadSignature},
      {"href changed", [](Subject& s, const auto&) { s.asset.href = "https://elsewhere/x.so"; },
       ""},
      {"algorithm upper case",
       [](Subject& s, const auto&) { s.asset.signature_algorithm = "ED25519"; }, ""},
      {"algorithm with a space",
       [](Subject& s, const auto&) { s.asset.signature_algorithm = " ed25519"; },
       "unsupported runtime asset signature algorithm:  ed25519"},
      {"signature with spaces, upper case",
       [](Subject& s, const auto&) {
         // The signature is not part of the signed text, so its case and the white space around it
         // may change freely.
         for (auto& c : s.asset.signature) c = static_cast<char>(std::toupper(c));
         s.asset.signature = " " + s.asset.signature + "\t";
       },
       ""},
      {"signature of 127 digits", [](Subject& s, const auto&) { s.asset.signature.pop_back(); },
       "invalid runtime asset signature hex: Odd number of digits"},
      {"signature of 126 digits", [](Subject& s, const auto&) { s.asset.signature.resize(126); },
       "invalid runtime asset signature hex: Invalid string length"},
      {"signature with a bad digit", [](Subject& s, const auto&) { s.asset.signature[5] = 'g'; },
       "invalid runtime asset signature hex: Invalid character 'g' at position 5"},
      {"same size other bytes", [](Subject& s, const auto&) { s.bytes[0] ^= 1; },
       "runtime asset vecnoopencl.so hash mismatch"},
      {"one byte short", [](Subject& s, const auto&) { s.bytes.pop_back(); },
       "runtime asset vecnoopencl.so size mismatch: expected 12, got 11"},
      {"arch empty instead of absent", [](Subject& s, const auto&) { s.asset.arch = ""; }, ""},
      {"label absent instead of empty",
       [](Subject& s, const auto& key) {
         s.asset.label = "";
         key.sign(s.asset);
         // Signed with an empty label and checked with none. Both give the line "label=", so the
         // signature still holds.
         s.asset.label.reset();
       },
       ""},
      {"version changed", [](Subject& s, const auto&) { s.asset.version = "1.0.92"; },
       kBadSignature},
      {"line feed in a signed field, even when signed",
       [](Subject& s, const auto& key) {
         // In the signed text this value would read as two lines, algo=memhash and backend=cuda,
         // so one text could stand for different field values. It is refused even though the
         // signature matches.
         s.asset.algo = "memhash\nbackend=cuda";
         key.sign(s.asset);
       },
       "runtime asset vecnoopencl.so has a control character in algo"},
      {"DEL in the label",
       [](Subject& s, const auto&) { s.asset.label = "plugin:memhash:opencl\x7f"; },
       "runtime asset vecnoopencl.so has a control character in label"},
      {"control character in the file name is escaped",
       [](Subject& s, const auto&) { s.asset.filename = "vecno\x1b[2Jopencl.so"; },
       "runtime asset vecno\\x1b[2Jopencl.so has a control character in filename"},
      {"no key", [](Subject& s, const auto&) { s.key = ""; },
       "runtime asset public key is not configured in this drovik build"},
      {"blank key", [](Subject& s, const auto&) { s.key = " \n "; },
       "runtime asset public key is not configured in this drovik build"},
      {"key with white space around", [](Subject& s, const auto&) { s.key = "  " + s.key + "\n"; },
       ""},
      {"key of 63 digits", [](Subject& s, const auto&) { s.key.pop_back(); },
       "invalid runtime asset public key hex: Odd number of digits"},
      {"key hex checked before signature hex",
       [](Subject& s, const auto&) {
         // Two faults at once: the message must name the key, which shows that its hex is read
         // first.
         s.key[0] = 'x';
         s.asset.signature.pop_back();
       },
       "invalid runtime asset public key hex: Invalid character 'x' at position 0"},
      {"key not a curve point",
       [](Subject& s, const auto&) { s.key = "01" + std::string(62, '0'); },
       "invalid runtime asset public key: "},
      {"key point checked after signature hex",
       [](Subject& s, const auto&) {
         // This key has 64 valid hex digits, so it passes the hex check and is refused later on.
         // The short signature is reported first, which places the signature's hex check between
         // the two key checks.
         s.key = "01" + std::string(62, '0');
         s.asset.signature.resize(126);
       },
       "invalid runtime asset signature hex: Invalid string length"},
      {"another key", [](Subject&, const auto&) {}, kBadSignature},
  };
  for (const auto& c : cases) {
    Subject s = fresh();
    c.mutate(s, key_);
    // The row's function cannot reach other_key_, so the key is swapped here by the row's name.
    // Renaming the row without changing this line would leave a valid subject and make the row
    // fail.
    if (std::string_view(c.name) == "another key") s.key = other_key_.public_hex();
    const Status got = verify_runtime_asset(s.asset, s.bytes, s.key);
    // Three kinds of expectation: an empty text means success, a trailing ": " compares only the
    // start because the detail after it is not fixed here, and anything else must match in full.
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().message.starts_with(c.error))
          << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(c.error, got.error().message) << c.name;
    }
  }
}

// The fields are set in another order than they are written, so the expected text shows the fixed
// layout: one name=value line each, with a line feed after the last one too.
TEST(SignedText, LayoutAndAbsentFields) {
  DownloadAsset a;
  a.kind = "plugin";
  a.version = "1.0.91";
  a.platform = "linux-x86_64";
  a.algo = "memhash";
  a.backend = "cuda";
  a.filename = "sub/vecnocuda.so";
  // The fields set to "ignored" must not appear in the text, so changing them does not break a
  // signature.
  a.href = "ignored";
  // Spaces and upper case must come out unchanged; any tidying here would make the text differ
  // from what was signed.
  a.sha256 = " AB ";
  a.size = 0;
  a.signature_algorithm = "ignored";
  a.signature = "ignored";
  // arch and label were never set but still get their lines, with nothing after the equals sign.
  EXPECT_EQ(
      "drovik-asset-v1\nkind=plugin\nfilename=sub/vecnocuda.so\nplatform=linux-x86_64\n"
      "version=1.0.91\nalgo=memhash\nbackend=cuda\narch=\nlabel=\nsha256= AB \nsize=0\n",
      runtime_asset_signed_text(a));
}

}  // namespace
}  // namespace drovik::plugins
