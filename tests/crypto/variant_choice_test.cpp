#include "crypto/variant_choice.h"

#include <gtest/gtest.h>

namespace drovik::crypto {
namespace {

// A feature bit no processor reports: its variant must never run.
constexpr unsigned kNeverPresent = 1u << 30;

enum class Way { kPlain, kMissing, kListedOnly };

// A listed variant whose features are missing is skipped even when it is
// the last one; one that is not listed is never supported.
TEST(VariantChoice, MissingFeaturesAreNeverChosen) {
  constexpr Variant<Way> kWays[] = {{Way::kPlain, 0}, {Way::kMissing, kNeverPresent}};
  EXPECT_EQ(Way::kPlain, fastest_variant(kWays));
  EXPECT_TRUE(variant_supported(kWays, Way::kPlain));
  EXPECT_FALSE(variant_supported(kWays, Way::kMissing));
  EXPECT_FALSE(variant_supported(kWays, Way::kListedOnly));

  constexpr Variant<Way> kMixed[] = {
      {Way::kPlain, 0}, {Way::kMissing, kNeverPresent}, {Way::kListedOnly, 0}};
  EXPECT_EQ(Way::kListedOnly, fastest_variant(kMixed));
  Way out[3];
  ASSERT_EQ(2u, supported_variants(kMixed, out, 3));
  EXPECT_EQ(Way::kPlain, out[0]);
  EXPECT_EQ(Way::kListedOnly, out[1]);
  EXPECT_EQ(1u, supported_variants(kMixed, out, 1));  // never beyond `max`
}

}  // namespace
}  // namespace drovik::crypto
