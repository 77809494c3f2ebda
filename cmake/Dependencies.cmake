# Libraries from Debian's packages (installed by scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(drovik::sodium ALIAS PkgConfig::SODIUM)

# Boost.Asio with C++20 coroutines; header-only use of Boost.System.
add_library(drovik_asio INTERFACE)
target_link_libraries(drovik_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(drovik_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
add_library(drovik::asio ALIAS drovik_asio)

if(DROVIK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(DROVIK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Node protocol messages: protoc and the full libprotobuf run time (the
# message layer works over descriptors and reflection).
find_package(Protobuf 3.21 REQUIRED)
