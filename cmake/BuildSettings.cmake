# Release settings that code reads from one generated header
# (build_settings/build_settings.h, target drovik::build_settings).
set(DROVIK_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (64 hex digits) that runtime assets and releases must be signed with; empty refuses every asset")
set(DROVIK_MANIFEST_URL "https://downloads.drovik.invalid/downloads/downloads.json" CACHE STRING
    "Default URL of the downloads manifest")

set(_settings_dir "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in"
               "${_settings_dir}/build_settings/build_settings.h" @ONLY)
add_library(drovik_build_settings INTERFACE)
target_include_directories(drovik_build_settings INTERFACE "${_settings_dir}")
add_library(drovik::build_settings ALIAS drovik_build_settings)
