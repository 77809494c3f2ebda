/*
 * Hands out the release public key held in the build settings.
 */
#include "autoupdate/release_key.h"

#include "build_settings/build_settings.h"

namespace drovik::autoupdate {

std::string_view release_public_key() {
  return build_settings::kReleasePublicKey;
}

}  // namespace drovik::autoupdate
