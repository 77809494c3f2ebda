// The release key of the test-only program: taken from the environment so
// that tests can sign releases with a key they make. Never linked into the
// program that ships.
#include <cstdlib>

#include "autoupdate/release_key.h"

namespace drovik::autoupdate {

std::string_view release_public_key() {
  const char* key = std::getenv("DROVIK_TEST_RELEASE_PUBLIC_KEY");
  return key != nullptr ? key : "";
}

}  // namespace drovik::autoupdate
