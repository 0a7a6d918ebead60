# cmake -DINPUT=<file> -DOUTPUT=<header> -P embed_document.cmake
# Writes a header holding INPUT's text as norvo_product::detail::product_toml.
file(READ "${INPUT}" text)
set(delimiter "norvo_toml")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} holds the raw string delimiter )${delimiter}\"")
endif()
set(content "// Generated from ${INPUT}; edit that file instead.
#pragma once

#include <string_view>

namespace norvo_product::detail {

inline constexpr std::string_view product_toml = R\"${delimiter}(${text})${delimiter}\";

}  // namespace norvo_product::detail
")
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/write_if_changed.cmake")
write_if_changed("${OUTPUT}" "${content}")
