# Every dependency comes from a Debian package installed by scripts/setup.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)

add_library(cedar_deps INTERFACE)
target_link_libraries(cedar_deps INTERFACE
    Boost::headers Boost::url SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json
    yaml-cpp PkgConfig::SODIUM PkgConfig::UTF8PROC PkgConfig::INIH OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(cedar_deps INTERFACE
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
