# mirevault_update_keys(pems out_var)
# Turns the operator's Ed25519 public keys (PEM files, a list) into the 64
# hexadecimal digits of their raw 32 bytes, one key a line, written beside
# the build; out_var names that file. Any other kind of key stops the
# configuration.
function(mirevault_update_keys pems out_var)
    set(lines "")
    set(index 0)
    foreach(pem IN LISTS pems)
        set(der "${CMAKE_CURRENT_BINARY_DIR}/update-key-${index}.der")
        math(EXPR index "${index} + 1")
        execute_process(COMMAND openssl pkey -pubin -in "${pem}" -outform DER -out "${der}"
                        RESULT_VARIABLE failed ERROR_VARIABLE error)
        if(failed)
            message(FATAL_ERROR "MIREVAULT_UPDATE_KEY: ${pem} is no public key openssl can read: ${error}")
        endif()
        file(READ "${der}" hex HEX)
        # SubjectPublicKeyInfo of Ed25519 (OID 1.3.101.112): a fixed 12-byte
        # prefix, then the key itself.
        string(LENGTH "${hex}" length)
        string(SUBSTRING "${hex}" 0 24 prefix)
        if(NOT length EQUAL 88 OR NOT prefix STREQUAL "302a300506032b6570032100")
            message(FATAL_ERROR "MIREVAULT_UPDATE_KEY: ${pem} is not an Ed25519 public key")
        endif()
        string(SUBSTRING "${hex}" 24 64 raw)
        string(APPEND lines "${raw}\n")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem}")
    endforeach()
    set(out "${CMAKE_CURRENT_BINARY_DIR}/update-key.hex")
    file(WRITE "${out}" "${lines}")
    set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
