# Dev fee build settings. A table is sealed at build time by
# drovik_devfee_seal (src/client/CMakeLists.txt) into a generated source.
set(DROVIK_DEVFEE_TABLE "${PROJECT_SOURCE_DIR}/src/client/devfee_table.json" CACHE FILEPATH
    "JSON file of the built-in dev fee table (algorithm name -> settings)")
# Random bytes generated once for this project: 24 bytes, 32 bytes and a
# 32-byte value, as 176 hex digits.
set(DROVIK_DEVFEE_KEY_MATERIAL
    "99cb15fb6b5f44d8b88b9494ef504949ba0192ff1365bb411ae4eb9002ad11efaf64f3ec1499aff8be4c461948b38543d3804b257fc060f8df0d899aa32aa98aff05c070a0697d7c181d82885a706ee089ccb6434c55d97e"
    CACHE STRING "Key material of the sealed dev fee table (176 hex digits)")
set(DROVIK_HOME_POOL_DOMAIN "" CACHE STRING
    "Domain of the home pools whose attestation exempts users from the dev fee; empty matches no host")
set(DROVIK_ATTESTATION_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (64 hex digits) of the home pools' attestations; empty fails every attestation")

if(NOT DROVIK_DEVFEE_KEY_MATERIAL MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "DROVIK_DEVFEE_KEY_MATERIAL must be 176 hex digits")
endif()
string(LENGTH "${DROVIK_DEVFEE_KEY_MATERIAL}" _devfee_material_length)
if(NOT _devfee_material_length EQUAL 176)
  message(FATAL_ERROR "DROVIK_DEVFEE_KEY_MATERIAL must be 176 hex digits")
endif()

# drovik_devfee_settings(<target> <STATIC|OBJECT> <table> <home pool domain> <attestation key>)
# A library holding one set of dev fee settings: the sealed table and the home
# pool trust values. The shipped program links the one made from the cache
# variables; test programs put the test set's objects first on their link
# line, so the shipped archive's copy is never pulled in.
function(drovik_devfee_settings target kind table domain key)
  if(NOT EXISTS "${table}")
    message(FATAL_ERROR "DROVIK_DEVFEE_TABLE: no such file: ${table}")
  endif()
  string(STRIP "${key}" _attest_key)
  string(LENGTH "${_attest_key}" _attest_key_length)
  if(NOT _attest_key STREQUAL "" AND (NOT _attest_key_length EQUAL 64 OR NOT _attest_key MATCHES "^[0-9a-fA-F]+$"))
    message(FATAL_ERROR "DROVIK_ATTESTATION_PUBLIC_KEY must be empty or an Ed25519 public key of 64 hex digits")
  endif()
  string(STRIP "${domain}" _home_domain)
  if(_home_domain MATCHES "[^A-Za-z0-9.-]")
    message(FATAL_ERROR "DROVIK_HOME_POOL_DOMAIN must be a host name")
  endif()
  string(TOLOWER "${_home_domain}" DROVIK_HOME_POOL_DOMAIN_NORMALIZED)
  set(DROVIK_ATTESTATION_PUBLIC_KEY_STRIPPED "${_attest_key}")

  set(dir "${PROJECT_BINARY_DIR}/generated/${target}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/devfee_settings.h.in"
                 "${dir}/build_settings/devfee_settings.h" @ONLY)
  add_custom_command(
    OUTPUT "${dir}/devfee_sealed.cpp"
    COMMAND drovik_devfee_seal "${table}" "${DROVIK_DEVFEE_KEY_MATERIAL}" "${dir}/devfee_sealed.cpp"
    DEPENDS drovik_devfee_seal "${table}"
    COMMENT "Sealing the dev fee table for ${target}"
    VERBATIM)
  add_library(${target} ${kind} "${dir}/devfee_sealed.cpp"
              "${PROJECT_SOURCE_DIR}/src/client/devfee_trust.cpp")
  # The generated header first: the shared generated folder must not shadow it.
  target_include_directories(${target} BEFORE PRIVATE "${dir}" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PRIVATE fmt::fmt)
endfunction()
