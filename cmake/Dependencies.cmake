# The libraries the loader is built from: the system's on Linux; on Windows
# vcpkg's (MSVC) or the cross-built ones of scripts/windows-deps (mingw-w64).
find_package(CURL REQUIRED)
if(NOT WIN32)
    # Windows hashes through CNG and speaks TLS through Schannel.
    find_package(OpenSSL REQUIRED)
endif()
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Builds that link the window (cmake/variant among them) need Qt.
if(MIREVAULT_GUI OR NOT DEFINED MIREVAULT_GUI)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
endif()
if(WIN32)
    # A CMake package there; Windows has no pkg-config.
    find_package(libzip CONFIG REQUIRED)
    add_library(PkgConfig::LIBZIP ALIAS libzip::zip)
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
endif()
