# Writes IN's bytes as a C++ array: cmake -DIN=a.desc -DOUT=a.cc -DNAME=kX -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}.\n#include <cstddef>\nnamespace kestrova::gen::googleapis {\nextern const unsigned char ${NAME}[] = {${body}};\nextern const size_t ${NAME}Size = ${size};\n}\n")
