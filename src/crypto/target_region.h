// Compiles the code between DROVIK_TARGET_PUSH("features") and
// DROVIK_TARGET_POP() for those instruction-set features, under g++ and clang
// alike. Put it after every include whose functions must stay portable.
#pragma once

#define DROVIK_TARGET_PRAGMA(x) _Pragma(#x)

#if defined(__clang__)
#define DROVIK_TARGET_PUSH(features) \
  DROVIK_TARGET_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define DROVIK_TARGET_POP() DROVIK_TARGET_PRAGMA(clang attribute pop)
#else
#define DROVIK_TARGET_PUSH(features) \
  DROVIK_TARGET_PRAGMA(GCC push_options) DROVIK_TARGET_PRAGMA(GCC target(features))
#define DROVIK_TARGET_POP() DROVIK_TARGET_PRAGMA(GCC pop_options)
#endif
