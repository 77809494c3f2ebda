# Release settings that code reads from one generated header
# (build_settings/build_settings.h, target drovik::build_settings).
set(DROVIK_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (64 hex digits) that runtime assets and releases must be signed with; empty refuses every asset")
set(DROVIK_MANIFEST_URL "https://downloads.drovik.invalid/downloads/downloads.json" CACHE STRING
    "Default URL of the downloads manifest")

# Only the public half belongs in a build: 32 bytes as 64 hex digits. An
# Ed25519 secret key (64 bytes) or a typo is refused here, not in the field.
string(STRIP "${DROVIK_RELEASE_PUBLIC_KEY}" _key)
string(LENGTH "${_key}" _key_length)
if(NOT _key STREQUAL "" AND (NOT _key_length EQUAL 64 OR NOT _key MATCHES "^[0-9a-fA-F]+$"))
  message(FATAL_ERROR "DROVIK_RELEASE_PUBLIC_KEY must be empty or an Ed25519 public key of 64 hex digits")
endif()
# The banner's web address. The default cannot resolve (.invalid), so no one
# else's page greets users until a release sets the real one.
set(DROVIK_WEB_ADDRESS_DEFAULT "https://www.drovik.invalid/")
set(DROVIK_WEB_ADDRESS "${DROVIK_WEB_ADDRESS_DEFAULT}" CACHE STRING
    "The product's web address shown in the start-up banner")
# Build folders configured before kept an address on a public code host in
# their cache; the default replaces it.
if(DROVIK_WEB_ADDRESS MATCHES "^https://github\\.com/drovik-miner/")
  set_property(CACHE DROVIK_WEB_ADDRESS PROPERTY VALUE "${DROVIK_WEB_ADDRESS_DEFAULT}")
endif()

if(NOT DROVIK_MANIFEST_URL MATCHES "^https://")
  message(FATAL_ERROR "DROVIK_MANIFEST_URL must be an https URL")
endif()

# The release platform this build updates itself from (Linux, Hive or Mmp).
set(DROVIK_UPDATE_PLATFORM "Linux" CACHE STRING "Platform of the releases the auto-update installs")
if(NOT DROVIK_UPDATE_PLATFORM MATCHES "^(Linux|Hive|Mmp)$")
  message(FATAL_ERROR "DROVIK_UPDATE_PLATFORM must be Linux, Hive or Mmp")
endif()

set(_settings_dir "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in"
               "${_settings_dir}/build_settings/build_settings.h" @ONLY)
add_library(drovik_build_settings INTERFACE)
target_include_directories(drovik_build_settings INTERFACE "${_settings_dir}")
add_library(drovik::build_settings ALIAS drovik_build_settings)

