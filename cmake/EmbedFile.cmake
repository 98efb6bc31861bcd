# talv_embed_file(TARGET SYMBOL FILE)
#
# Compiles FILE into TARGET as
#   extern const unsigned char SYMBOL[];
#   extern const std::size_t SYMBOL_size;
# declared in the generated header <SYMBOL.h>, which is put on TARGET's include path.
# The bytes are regenerated whenever FILE changes.

function(talv_embed_file target symbol file)
  if(NOT symbol MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "talv_embed_file: '${symbol}' is not a C++ identifier")
  endif()
  cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
             OUTPUT_VARIABLE input)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/embed/${target}")
  set(header "${dir}/${symbol}.h")
  set(source "${dir}/${symbol}.cpp")
  file(MAKE_DIRECTORY "${dir}")
  get_filename_component(name "${input}" NAME)
  file(WRITE "${header}.in"
    "// Generated from ${name}; do not edit.\n"
    "#pragma once\n\n#include <cstddef>\n\n"
    "extern const unsigned char ${symbol}[];\n"
    "extern const std::size_t ${symbol}_size;\n")
  configure_file("${header}.in" "${header}" COPYONLY)
  add_custom_command(
    OUTPUT "${source}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${source} -DSYMBOL=${symbol}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFileGenerate.cmake
    DEPENDS "${input}" ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFileGenerate.cmake
    COMMENT "Embedding ${file} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${source}")
  target_include_directories(${target} PUBLIC "${dir}")
endfunction()
