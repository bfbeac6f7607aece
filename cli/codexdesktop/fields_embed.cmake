# Writes OUT, a source that holds every file of DIR (in name order) as
# CodexDesktopEmbeddedFieldFiles(). Run with cmake -DDIR=... -DOUT=... -P.
file(GLOB files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(delim "kvfields")
set(body "")
foreach(name IN LISTS files)
  file(READ ${DIR}/${name} text)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} holds the raw-string delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"${delim}(${text})${delim}\"},\n")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from cli/codexdesktop/fields by fields_embed.cmake.
#include \"cli/codexdesktop/fields.h\"

namespace kestrova::cli::codexdesktop {

std::span<const CodexDesktopEmbeddedFile> CodexDesktopEmbeddedFieldFiles() {
  static const CodexDesktopEmbeddedFile kFiles[] = {
${body}  };
  return kFiles;
}

}  // namespace kestrova::cli::codexdesktop
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
