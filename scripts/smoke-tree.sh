# Sourced by the smoke scripts: the CMake settings their build trees share.
# Line tables, so that reports name lines, at -O1: a fraction of -O3's build
# time. The ThreadSanitizer tree keeps that; the AddressSanitizer and fuzz
# scripts build at -O0 and optimise only the code their runs spend time in.
# clang, when present, builds these trees in well under GCC's time (UBSan's
# checks make GCC's optimiser slow) and is the only fuzz compiler.
smoke_tree_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
if command -v clang++ >/dev/null 2>&1; then
  smoke_tree_args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
