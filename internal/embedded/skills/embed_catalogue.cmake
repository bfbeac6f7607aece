# Writes OUT: a C++ table of every file under ROOT (path relative to ROOT,
# bytes as hex), so the catalogue needs no files at run time.
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(body "")
set(index 0)
foreach(f ${files})
  file(READ ${ROOT}/${f} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char k${index}[] = {${bytes}0};\n")
  string(APPEND entries "  {\"${f}\", {reinterpret_cast<const char*>(k${index}), sizeof(k${index}) - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the catalogue folder; do not edit.
#include <map>
#include <string>
#include <string_view>
namespace kestrova::embedded::skills::internal {
namespace {
${body}}  // namespace
std::map<std::string, std::string> CatalogueFiles() {
  std::map<std::string, std::string> out;
  const std::pair<const char*, std::string_view> table[] = {
${entries}    {nullptr, {}}};
  for (const auto& [path, text] : table) if (path) out.emplace(path, std::string(text));
  return out;
}
}  // namespace kestrova::embedded::skills::internal
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
