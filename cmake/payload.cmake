# Embeds the frpc payload into the program image with an assembler .incbin, so a
# 15 MB executable costs an assembler pass instead of compiling a huge array.

if(RELAYDECK_TESTBED AND NOT RELAYDECK_FRPC_PAYLOAD)
  set(RELAYDECK_PAYLOAD_FILE ${RELAYDECK_TESTBED_DIR}/frpc)
elseif(RELAYDECK_FRPC_PAYLOAD)
  get_filename_component(RELAYDECK_PAYLOAD_FILE "${RELAYDECK_FRPC_PAYLOAD}" ABSOLUTE)
  if(NOT EXISTS "${RELAYDECK_PAYLOAD_FILE}")
    message(FATAL_ERROR "RELAYDECK_FRPC_PAYLOAD does not exist: ${RELAYDECK_PAYLOAD_FILE}")
  endif()
  file(SIZE "${RELAYDECK_PAYLOAD_FILE}" payload_size)
  message(STATUS "frpc payload: ${RELAYDECK_PAYLOAD_FILE} (${payload_size} bytes)")
  # 64-bit Mach-O magic (cf fa ed fe) followed by CPU type arm64 (0c 00 00 01).
  file(READ "${RELAYDECK_PAYLOAD_FILE}" payload_head LIMIT 8 HEX)
  if(NOT RELAYDECK_TESTBED AND NOT payload_head STREQUAL "cffaedfe0c000001")
    message(WARNING "frpc payload is not a 64-bit arm64 Mach-O executable: ${RELAYDECK_PAYLOAD_FILE}")
  endif()
else()
  set(RELAYDECK_PAYLOAD_FILE ${CMAKE_BINARY_DIR}/empty-payload)
  file(WRITE ${RELAYDECK_PAYLOAD_FILE} "")
  message(STATUS "frpc payload: empty (installation will fail with \"embedded frpc binary is empty\")")
endif()

if(APPLE)
  set(RELAYDECK_PAYLOAD_SECTION "__DATA,__const")
  set(RELAYDECK_SYMBOL_PREFIX "_")
else()
  set(RELAYDECK_PAYLOAD_SECTION ".rodata.relaydeck_payload,\\\"a\\\"")
  set(RELAYDECK_SYMBOL_PREFIX "")
endif()

set(RELAYDECK_PAYLOAD_SOURCE ${CMAKE_BINARY_DIR}/generated/payload_data.cpp)
configure_file(${CMAKE_SOURCE_DIR}/src/install/payload_data.cpp.in ${RELAYDECK_PAYLOAD_SOURCE} @ONLY)
set_source_files_properties(${RELAYDECK_PAYLOAD_SOURCE} PROPERTIES OBJECT_DEPENDS ${RELAYDECK_PAYLOAD_FILE})

# A second payload source for another program: the file embedded instead.
function(relaydeck_payload_source payload_file out)
  set(RELAYDECK_PAYLOAD_FILE ${payload_file})
  configure_file(${CMAKE_SOURCE_DIR}/src/install/payload_data.cpp.in ${out} @ONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${payload_file})
endfunction()

function(relaydeck_payload_dependencies target)
  if(RELAYDECK_TESTBED AND NOT RELAYDECK_FRPC_PAYLOAD)
    add_dependencies(${target} frpc_standin)
  endif()
endfunction()
