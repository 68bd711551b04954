# Every outside library, found once here and exposed as an imported target.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(PNG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# Debian's CMake package of RNP names targets it does not import; pkg-config is sound.
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)

# Asio and Beast, header-only, with the same settings in every translation unit that
# includes them (the settings change class layouts, so they must never differ).
add_library(kesto_asio INTERFACE)
target_link_libraries(kesto_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(kesto_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
