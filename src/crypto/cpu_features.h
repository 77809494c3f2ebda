// The processor features that decide which instruction-set variant of a hash
// runs. Every chooser asks here, so one feature set means one answer.
// Thread-safe; the answer never changes during a run.
#pragma once

namespace drovik::crypto {

enum CpuFeature : unsigned {
  kCpuSsse3 = 1u << 0,
  kCpuSse41 = 1u << 1,
  kCpuAvx2 = 1u << 2,
  kCpuAvx512 = 1u << 3,          // F, VL and BW: what *_avx512.cpp files are built with
  kCpuAvx512VbmiGfni = 1u << 4,  // VBMI and GFNI on top of kCpuAvx512
  kCpuAesNi = 1u << 5,           // AES with SSE4.1
};

// True when the processor has every feature in `features` (0 always holds).
// A build with DROVIK_PORTABLE_KERNELS defined reports no feature at all.
bool cpu_has(unsigned features);

}  // namespace drovik::crypto
