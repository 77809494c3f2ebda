/*
 * Checks the text rules for pool hosts and the verification of a pool's signed attestation. The
 * host helpers are tested from tables; the fixture then signs a valid attestation with a fixed key
 * pair, and its tests change one thing at a time and compare the exact message. verify() freezes
 * the clock and the client nonce, so the outcome depends on the attestation, the connected host,
 * domains_ and trust_. Checks run in a set order, so an attestation with two faults reports the
 * earlier one.
 */
#include "client/devfee_attestation.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <functional>

#include "common/text.h"

namespace drovik::client {
namespace {

using namespace std::chrono_literals;
using stratum::VeskaAttestation;

constexpr std::string_view kHome = "drovik.test";
// Milliseconds since 1970. The frozen clock returns this instant, which makes the 30000 ms limit
// testable to the millisecond.
constexpr std::uint64_t kNowMs = 1'800'000'000'123;

TEST(NormalizeHost, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"  Stratum+TCP://POOL1.:3333/rig1  ", "pool1.:3333"}, Case{"POOL1.", "pool1"},
                 Case{"", ""}, Case{"a.b.c...", "a.b.c"}, Case{"x://y://z", "y:"}}) {
    EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
  }
}

// A port is cut at the last colon if what follows is digits or nothing and a host remains, so
// pool1:33a and :3333 stay whole. An IPv6 address without brackets loses its last group for the
// same reason: 2001:db8::1 becomes 2001:db8:.
TEST(HostWithoutPort, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c :
       {Case{"pool1:3333", "pool1"}, Case{"pool1:", "pool1"}, Case{"pool1:33a", "pool1:33a"},
        Case{":3333", ":3333"}, Case{"[2001:db8::1]:3333", "2001:db8::1"},
        Case{"2001:db8::1", "2001:db8:"}, Case{"[::1", "::1"}}) {
    EXPECT_EQ(host_without_port(c.in), c.out) << c.in;
  }
}

// An empty port and no port differ: "pool1:" gives "", "pool1" gives nullopt. After a closing
// bracket, text that is not a colon and digits is dropped and counts as no port.
TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    HostPort out;
  };
  const Case cases[] = {
      {"[::1]:3333", {"::1", "3333"}},    {"[::1]", {"::1", std::nullopt}},
      {"[::1]x", {"::1", std::nullopt}},  {"pool1:", {"pool1", ""}},
      {"pool1", {"pool1", std::nullopt}}, {"[::1]:x", {"::1", std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_host_port(c.in), c.out) << c.in;
}

// A host is exempt in two ways: it equals a list entry, port included, after both are normalized,
// or both it and some entry belong to the home domain, whatever their ports.
TEST(FeeExemptHost, Table) {
  struct Case {
    const char* host;
    std::vector<std::string> list;
    std::string_view home;
    bool exempt;
  };
  const Case cases[] = {
      {"10.0.0.5:3333", {"10.0.0.5"}, kHome, false},
      {"10.0.0.5:3333", {"10.0.0.5:3333"}, kHome, true},
      {"10.0.0.5:3333", {}, kHome, false},
      {"eu.drovik.test:3333", {"drovik.test"}, kHome, true},
      {"eu.drovik.test:3333", {"us.drovik.test:4444"}, kHome, true},  // any entry of the family
      {"eu.drovik.test:3333", {"other.test"}, kHome, false},
      {"evildrovik.test", {"drovik.test"}, kHome, false},
      {"eu.drovik.test:3333", {"drovik.test"}, "", false},  // no home domain configured
      {"POOL.example:1", {" pool.example:1 "}, kHome, true},
      {"pool.example.", {"Pool.Example"}, kHome, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_fee_exempt_host(c.host, c.list, c.home), c.exempt) << c.host;
}

// Holds the key pair, the trust settings and one valid attestation. SetUp runs before each test,
// so changes to trust_ or domains_ do not leak into the next one.
class Attestation : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library was already set up by an earlier test, so just a
    // negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    // A fixed seed gives the same key pair, and so the same signatures, on every run.
    seed.fill(7);
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
    trust_ = {std::string(kHome), to_hex(public_key_.data(), public_key_.size())};
    // The signature starts empty because it can be made only once the other fields are set; sig
    // itself is not part of the signed text.
    valid_ = {"drovik", "drovik.test:3333", kNowMs, "abc123", "session-1", ""};
    valid_.sig = sign(valid_);
  }

  // Signs the normalized host, as the verifier must do too: an attestation written with a scheme,
  // capitals or a path still has to verify.
  std::string sign(const VeskaAttestation& a) {
    std::string text = attestation_signed_text(a.pool, normalize_host(a.host), a.issued_at,
                                               a.client_nonce, a.session_id);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    // The length pointer may be null because an Ed25519 signature has a fixed size of
    // crypto_sign_BYTES.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), secret_key_.data());
    return to_hex(sig.data(), sig.size());
  }

  // By default the connection is to a sub-domain while valid_ names the bare home domain with the
  // same port, a pair the host check accepts.
  std::string verify(const VeskaAttestation& a,
                     std::string_view connected = "eu.drovik.test:3333") {
    WallClock clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
    };
    Status status = verify_pool_attestation(a, connected, "abc123", domains_, trust_, clock);
    return status ? "ok" : status.error().message;
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  AttestationTrust trust_;
  std::vector<std::string> domains_{"drovik.test"};
  VeskaAttestation valid_;
};

// Blanks around the pool name, nonce and session id are trimmed before the fields are joined, so
// padding does not change what is signed.
TEST_F(Attestation, SignedText) {
  EXPECT_EQ(attestation_signed_text(" drovik ", "h:1", 5, " n ", " s "),
            "drovik-attest-v1|drovik|h:1|5|n|s");
}

// A row keeps the old signature unless it says "resign", so a message about the name, age, nonce
// or host shows that this check came before the signature check.
TEST_F(Attestation, OneFieldChangedPerRow) {
  struct Case {
    const char* name;
    std::function<void(VeskaAttestation&)> change;
    std::string expected;
  };
  // 30000 ms is still fresh in both directions and 30001 is stale. The signature needs 128 digits:
  // 126 is a wrong length, 127 is reported as odd first. A changed session id meets no earlier
  // check and fails at the signature. The bare home domain stands for its sub-domains if the port
  // agrees; another sub-domain, another port or a missing port does not.
  const Case cases[] = {
      {"valid", [](VeskaAttestation&) {}, "ok"},
      {"30000 ms old", [](VeskaAttestation& a) { a.issued_at = kNowMs - 30000; }, "resign"},
      {"30000 ms ahead", [](VeskaAttestation& a) { a.issued_at = kNowMs + 30000; }, "resign"},
      {"30001 ms old", [](VeskaAttestation& a) { a.issued_at = kNowMs - 30001; },
       "attestation is stale (30001 ms)"},
      {"30001 ms ahead", [](VeskaAttestation& a) { a.issued_at = kNowMs + 30001; },
       "attestation is stale (30001 ms)"},
      {"pool in capitals", [](VeskaAttestation& a) { a.pool = "Drovik"; },
       "attestation pool name mismatch"},
      {"pool name and stale: the name is reported",
       [](VeskaAttestation& a) {
         a.pool = "other";
         a.issued_at = 0;
       },
       "attestation pool name mismatch"},
      {"nonce with blanks", [](VeskaAttestation& a) { a.client_nonce = "  abc123 "; }, "ok"},
      {"nonce in capitals", [](VeskaAttestation& a) { a.client_nonce = "ABC123"; },
       "attestation client nonce mismatch"},
      {"126 digits", [](VeskaAttestation& a) { a.sig.resize(126); },
       "invalid attestation signature hex: Invalid string length"},
      {"127 digits", [](VeskaAttestation& a) { a.sig.resize(127); },
       "invalid attestation signature hex: Odd number of digits"},
      {"not hex", [](VeskaAttestation& a) { a.sig[5] = 'g'; },
       "invalid attestation signature hex: Invalid character 'g' at position 5"},
      {"upper-case signature",
       [](VeskaAttestation& a) {
         for (char& c : a.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "ok"},
      {"another session id", [](VeskaAttestation& a) { a.session_id = "session-2"; },
       "attestation signature verification failed: signature error: Verification equation was not "
       "satisfied"},
      {"another home sub-domain", [](VeskaAttestation& a) { a.host = "us.drovik.test:3333"; },
       "attestation host mismatch: expected eu.drovik.test:3333, got us.drovik.test:3333"},
      {"another port", [](VeskaAttestation& a) { a.host = "drovik.test:4444"; },
       "attestation host mismatch: expected eu.drovik.test:3333, got drovik.test:4444"},
      {"no port", [](VeskaAttestation& a) { a.host = "drovik.test"; },
       "attestation host mismatch: expected eu.drovik.test:3333, got drovik.test"},
  };
  for (const Case& c : cases) {
    VeskaAttestation a = valid_;
    c.change(a);
    std::string expected = c.expected;
    // A new time changes the signed text, so these rows are signed again; otherwise they would
    // fail on the signature instead of testing the age limit.
    if (expected == "resign") {
      a.sig = sign(a);
      expected = "ok";
    }
    EXPECT_EQ(verify(a), expected) << c.name;
  }
}

TEST_F(Attestation, HostCheckForms) {
  struct Case {
    const char* attested;
    const char* connected;
    std::vector<std::string> domains;
    std::string expected;
  };
  // The last row names the very host connected to, yet fails because the list entry lacks the
  // port: matching the connection is not enough, the host must be exempt as well.
  const Case cases[] = {
      {"drovik.test:3333", "eu.drovik.test:3333", {"drovik.test"}, "ok"},
      {"drovik.test:3333", "drovik.test:3333", {"drovik.test"}, "ok"},
      {"Stratum+TCP://10.0.0.5:3333/rig", "10.0.0.5:3333", {"10.0.0.5:3333"}, "ok"},
      {" Pool.Example../x", "pool.example", {"pool.example"}, "ok"},
      {"10.0.0.5:3333",
       "10.0.0.5:3333",
       {"10.0.0.5"},
       "attested host 10.0.0.5:3333 is not fee-exempt"},
  };
  for (const Case& c : cases) {
    domains_ = c.domains;
    VeskaAttestation a = valid_;
    a.host = c.attested;
    // Signed again after the host change, so the host rules alone decide the outcome.
    a.sig = sign(a);
    EXPECT_EQ(verify(a, c.connected), c.expected) << c.attested << " on " << c.connected;
  }
}

TEST_F(Attestation, AnotherKeyOrNoKeyFails) {
  // Restored between the steps, so each failure has a single cause.
  AttestationTrust original = trust_;
  trust_.public_key_hex.clear();
  EXPECT_EQ(verify(valid_), "attestation public key is not configured in this drovik build");
  trust_ = original;
  trust_.home_pool_domain.clear();  // the home family is then nobody's
  EXPECT_EQ(verify(valid_),
            "attestation host mismatch: expected eu.drovik.test:3333, got drovik.test:3333");
  trust_ = original;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> other{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> other_secret{};
  // A random key that did not sign valid_: well formed, so the failure comes from the signature
  // equation and not from reading the key.
  crypto_sign_keypair(other.data(), other_secret.data());
  trust_.public_key_hex = to_hex(other.data(), other.size());
  EXPECT_EQ(verify(valid_),
            "attestation signature verification failed: signature error: Verification equation was "
            "not satisfied");
}

TEST_F(Attestation, ClockBefore1970Fails) {
  // One second before 1970 has no unsigned millisecond count, so verification must fail with a
  // message rather than wrap to a huge time.
  WallClock clock = [] { return std::chrono::system_clock::time_point(-1s); };
  Status status =
      verify_pool_attestation(valid_, "eu.drovik.test:3333", "abc123", domains_, trust_, clock);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "second time provided was later than self");
}

// A bad digit count and bytes that are no usable point give different messages, so a mistyped key
// can be told from a wrong one.
TEST(AttestationKey, ConfiguredKeyIsUsable) {
  // The key this build was configured with: empty or a valid point.
  Status built_in = check_attestation_public_key(builtin_attestation_trust().public_key_hex);
  EXPECT_TRUE(built_in) << built_in.error().message;
  EXPECT_EQ(check_attestation_public_key(std::string(63, 'a')).error().message,
            "invalid drovik attestation public key: Odd number of digits");
  // The identity point has small order: refused.
  EXPECT_EQ(check_attestation_public_key("01" + std::string(62, '0')).error().message,
            "invalid drovik attestation public key bytes");
}

}  // namespace
}  // namespace drovik::client
