# mirevault_add_loader(name CONFIG file [CA_FILE file] [UPDATE_KEY pem...])
# Adds a loader executable that carries the given configuration, the
# window's images and the optional extra certificate authority.
set(MIREVAULT_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
include("${CMAKE_CURRENT_LIST_DIR}/UpdateKey.cmake")

function(mirevault_embed output)
    set(entries "")
    set(depends "")
    foreach(entry IN LISTS ARGN)
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 2 file)
        list(APPEND depends "${file}")
        list(APPEND entries "${entry}")
    endforeach()
    # Entries travel as one argument, separated by "::".
    string(REPLACE ";" "::" escaped "${entries}")
    add_custom_command(
        OUTPUT "${output}"
        COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DENTRIES=${escaped}"
                -P "${MIREVAULT_SOURCE_DIR}/cmake/embed.cmake"
        DEPENDS ${depends} "${MIREVAULT_SOURCE_DIR}/cmake/embed.cmake"
        COMMENT "Embedding files into ${output}"
        VERBATIM)
endfunction()

function(mirevault_runtime_entries out)
    set(runtime "${MIREVAULT_SOURCE_DIR}/assets/runtime")
    set(${out}
        "runtime|runtime/favicon.png|${runtime}/favicon.png"
        "runtime|runtime/buttons/close.png|${runtime}/buttons/close.png"
        "runtime|runtime/buttons/close_hover.png|${runtime}/buttons/close_hover.png"
        PARENT_SCOPE)
endfunction()

function(mirevault_add_loader name)
    cmake_parse_arguments(ARG "" "CONFIG;CA_FILE" "UPDATE_KEY" ${ARGN})
    mirevault_runtime_entries(entries)
    list(APPEND entries "config|config/config.json|${ARG_CONFIG}")
    if(ARG_CA_FILE)
        list(APPEND entries "tls|extra-ca.pem|${ARG_CA_FILE}")
    endif()
    if(ARG_UPDATE_KEY)
        mirevault_update_keys("${ARG_UPDATE_KEY}" key_hex)
        list(APPEND entries "keys|update-key.hex|${key_hex}")
    endif()
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/${name}_embedded.cpp")
    mirevault_embed("${generated}" ${entries})
    add_executable(${name} "${MIREVAULT_SOURCE_DIR}/app/main.cpp" "${generated}")
    target_link_libraries(${name} PRIVATE mirevault_gui)
    if(WIN32)
        # A windowed program carrying its icon, manifest and version record.
        # The manifest comes from the resource script, so the MSVC linker
        # must not make one of its own.
        target_sources(${name} PRIVATE "${MIREVAULT_SOURCE_DIR}/resources/MirevaultLoader.rc")
        set_target_properties(${name} PROPERTIES WIN32_EXECUTABLE ON)
        if(MSVC)
            target_link_options(${name} PRIVATE /MANIFEST:NO)
        endif()
        # A static Qt is one file with the program: its windows platform
        # plugin must be linked in, or QApplication finds no platform.
        get_target_property(qt_type Qt6::Core TYPE)
        if(qt_type STREQUAL "STATIC_LIBRARY")
            qt_import_plugins(${name} INCLUDE Qt6::QWindowsIntegrationPlugin)
        endif()
    endif()
endfunction()
