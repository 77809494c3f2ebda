#include "crypto/cpu_features.h"

namespace drovik::crypto {
namespace {

unsigned detect() {
  unsigned found = 0;
#if defined(DROVIK_PORTABLE_KERNELS)
  // A build that checks the portable kernels alone, as on a processor
  // without any of the extensions.
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) found |= kCpuSsse3;
  if (__builtin_cpu_supports("sse4.1")) found |= kCpuSse41;
  if (__builtin_cpu_supports("avx2")) found |= kCpuAvx2;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw")) {
    found |= kCpuAvx512;
    if (__builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni")) {
      found |= kCpuAvx512VbmiGfni;
    }
  }
  if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1")) found |= kCpuAesNi;
#endif
  return found;
}

}  // namespace

bool cpu_has(unsigned features) {
  static const unsigned present = detect();
  return (present & features) == features;
}

}  // namespace drovik::crypto
