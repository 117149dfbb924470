# The libraries the loader is built from: the system's on Linux; on Windows
# vcpkg's (MSVC) or the cross-built ones of scripts/windows-deps (mingw-w64).
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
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
# libsodium checks the signatures of updates when the build pins a key.
if(WIN32)
    find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
    find_library(SODIUM_LIBRARY NAMES sodium libsodium REQUIRED)
    add_library(Sodium::Sodium INTERFACE IMPORTED)
    target_include_directories(Sodium::Sodium INTERFACE "${SODIUM_INCLUDE_DIR}")
    target_link_libraries(Sodium::Sodium INTERFACE "${SODIUM_LIBRARY}")
    target_compile_definitions(Sodium::Sodium INTERFACE SODIUM_STATIC)
else()
    pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
    add_library(Sodium::Sodium ALIAS PkgConfig::SODIUM)
endif()
# A library found by pkg-config on Linux, and on Windows as a header and a
# static library in the prefix, under the same target name either way.
function(mirevault_plain_library name module header)
    if(WIN32)
        find_path(${name}_INCLUDE_DIR ${header} REQUIRED)
        find_library(${name}_LIBRARY NAMES ${ARGN} REQUIRED)
        add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
        target_include_directories(PkgConfig::${name} INTERFACE "${${name}_INCLUDE_DIR}")
        target_link_libraries(PkgConfig::${name} INTERFACE "${${name}_LIBRARY}")
    else()
        pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    endif()
endfunction()
# libdeflate inflates the runtime archive's smaller entries whole, about
# twice as fast as zlib.
mirevault_plain_library(LIBDEFLATE libdeflate libdeflate.h deflatestatic deflate libdeflatestatic)
# ISA-L inflates the large entries, streamed, several times as fast as zlib.
mirevault_plain_library(ISAL libisal isa-l/igzip_lib.h isal)
# libzstd rebuilds a changed file from its old copy and a patch
# (zstd --patch-from).
mirevault_plain_library(ZSTD libzstd zstd.h zstd)
