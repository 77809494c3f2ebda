// The public key releases must be signed with. Defined in its own library
// so that a test-only program can link another definition.
#pragma once

#include <string_view>

namespace drovik::autoupdate {

std::string_view release_public_key();

}  // namespace drovik::autoupdate
