// The home pool trust values of one build. Compiled once per settings
// library (the shipped one and the test one), each with its own generated
// header, so tests get their values without changing the shipped program.
#include "build_settings/devfee_settings.h"
#include "client/devfee_attestation.h"

namespace drovik::client {

const AttestationTrust& builtin_attestation_trust() {
  static const AttestationTrust trust{std::string(build_settings::kHomePoolDomain),
                                      std::string(build_settings::kAttestationPublicKey)};
  return trust;
}

}  // namespace drovik::client
