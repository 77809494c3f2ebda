// The process's secrets for one test: set at construction, all forgotten at
// destruction, so that no test sees another's.
#pragma once

#include <span>

#include "common/peer_text.h"

namespace drovik::testing {

class ScopedSecrets {
 public:
  explicit ScopedSecrets(std::span<const Secret> secrets = {}) {
    forget_process_secrets();
    add_process_secrets(secrets);
  }
  ~ScopedSecrets() { forget_process_secrets(); }
  ScopedSecrets(const ScopedSecrets&) = delete;
  ScopedSecrets& operator=(const ScopedSecrets&) = delete;

  void add(std::span<const Secret> secrets) { add_process_secrets(secrets); }
};

}  // namespace drovik::testing
