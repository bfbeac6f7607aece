# Writes the page's files as C++ raw string constants, one per file:
#   cmake -DOUT=<file.inc> -DFILES="<dir>/index.html;<dir>/app.js;..." -P embed.cmake
# A constant is named after its file (index.html -> kUI_index_html). A file
# holding the literal's closing sequence would end it early: that fails here.
set(text "// Generated from internal/gui/ui by embed.cmake; edit those files.\n")
foreach(f ${FILES})
  file(READ "${f}" body)
  string(FIND "${body}" ")kvui\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the sequence that ends the literal")
  endif()
  get_filename_component(base "${f}" NAME)
  string(MAKE_C_IDENTIFIER "${base}" id)
  string(APPEND text "constexpr std::string_view kUI_${id} = R\"kvui(${body})kvui\";\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
