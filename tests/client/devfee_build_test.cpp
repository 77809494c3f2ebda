// The test dev fee settings (table, home pool domain and key) that every test
// binary and the test program carry, seen from the program.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "client/devfee.h"
#include "client/devfee_attestation.h"
#include "common/text.h"
#include "platform/child_process.h"
#include "support/drovik_binary.h"

namespace drovik::client {
namespace {

// 32 bytes in hex. It must belong to the public key configured for the test build: if one changes
// without the other, the signing test below fails.
constexpr std::string_view kTestSeed =
    "7a60e8658efaf2af89dec857a7724d86a14ad2b25dc6a06c709f08df8ae51e74";

// Runs the real program and returns its standard output without styles. If the run fails, the
// error text is returned instead, so the caller's search fails and prints the reason.
std::string run_banner(const std::string& url) {
  platform::SpawnOptions options;
  options.env = {{"DROVIK_AUTOUPDATE_DISABLE", "1"},
                 {"HOME", "/nonexistent/drovik-test-home"},
                 {"DROVIK_API_PORT", std::nullopt},
                 {"NO_COLOR", std::nullopt}};
  auto run = platform::run_captured(
      {testing::drovik_binary(), "--algo", "memhash", "--user", "ridaz:qqq", "--url", url},
      options);
  if (!run) return run.error().message;
  return testing::strip_styles(run->out);
}

TEST(DevfeeBuild, BannerShowsThePoolOrNodePercentOfTheTable) {
  struct Case {
    const char* url;
    const char* row;
  };
  // The algorithm is the same in both rows; the URL scheme picks the percentage, 1.5 for a stratum
  // pool and 2 for a node over grpc. The newline in the row pins the end of the line.
  for (Case c : {Case{"stratum+tcp://127.0.0.1:3333", " Devfee: 1.5%\n"},
                 Case{"grpc://127.0.0.1:1", " Devfee: 2%\n"}}) {
    std::string out = run_banner(c.url);
    EXPECT_NE(out.find(c.row), std::string::npos) << out;
  }
}

TEST(DevfeeBuild, TestTablePlanIsActiveAndOnLoopback) {
  // Two layers: the outer result carries an error, the inner optional is empty for an algorithm
  // without a dev fee, hence the double dereference below.
  auto plan = devfee_plan_for_algorithm("memhash");
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  ASSERT_TRUE(plan->has_value());
  EXPECT_TRUE(is_devfee_active(**plan));
  // Loopback addresses keep runs with this table from reaching an outside pool.
  for (const auto& pool : (*plan)->devfee_pools)
    EXPECT_TRUE(pool.starts_with("127.0.0.1:")) << pool;
  // No dev fee for an algorithm is a success with an empty plan, not an error.
  auto none = devfee_plan_for_algorithm("capstash");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(DevfeeBuild, TestKeySignsWhatTheBuiltInTrustAccepts) {
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(builtin_attestation_trust().home_pool_domain, "localhost");
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  ASSERT_TRUE(from_hex(kTestSeed, seed.data(), seed.size()));
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());

  auto now = std::chrono::system_clock::now();
  // Stamped from the same instant that the clock below returns, so the age check passes however
  // slow the machine is.
  stratum::VeskaAttestation a{
      "drovik",
      "localhost:3333",
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()),
      "n1",
      "s1",
      ""};
  // The host is already in normalized form, so it can be signed as it stands.
  std::string text =
      attestation_signed_text(a.pool, a.host, a.issued_at, a.client_nonce, a.session_id);
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), sk.data());
  a.sig = to_hex(sig.data(), sig.size());
  const std::vector<std::string> domains{"localhost"};
  WallClock clock = [now] { return now; };
  Status status = verify_pool_attestation(a, "localhost:3333", "n1", domains,
                                          builtin_attestation_trust(), clock);
  EXPECT_TRUE(status) << status.error().message;
}

}  // namespace
}  // namespace drovik::client
