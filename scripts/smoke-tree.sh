# Sourced by the smoke scripts: the CMake settings their build trees share.
# Line tables, so that reports name lines, at -O0: the trees build in about
# two thirds of -O1's time; each script optimises only the code its runs
# spend time in (the sanitizer trees their hash libraries, the fuzz tree its
# parsers).
# clang, when present, builds these trees in well under GCC's time (UBSan's
# checks make GCC's optimiser slow) and is the only fuzz compiler.
smoke_tree_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG")
if command -v clang++ >/dev/null 2>&1; then
  smoke_tree_args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
# The trees' test programs are large: lld links them in about a quarter of
# ld's time, gold (part of binutils, so always there) in three fifths.
smoke_linker=gold
command -v ld.lld >/dev/null 2>&1 && smoke_linker=lld
for smoke_kind in EXE SHARED MODULE; do
  smoke_tree_args+=(-DCMAKE_${smoke_kind}_LINKER_FLAGS=-fuse-ld=$smoke_linker)
done

# Builds in a smoke tree: cmake --build "$@". clang spends much of its time
# in page faults and missed address translations over its heap; on huge
# pages (where the system gives them on request) it compiles in about an
# eighth less time.
smoke_build() {
  GLIBC_TUNABLES="glibc.malloc.hugetlb=1${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}" cmake --build "$@"
}
