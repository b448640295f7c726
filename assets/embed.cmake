# cmake -DROOT=<assets dir> -DOUT=<file.cpp> -P embed.cmake
# Writes a C++ source that defines corvane::assets::Static over every file
# under ROOT/static, sorted by path.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/static/*")
list(SORT files)

set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${ROOT}/${f}" hex HEX)
  file(SIZE "${ROOT}/${f}" size)
  # Sixteen bytes a line.
  string(REGEX REPLACE "(................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPLACE "\\" "\\\\" name "${f}")
  string(REPLACE "\"" "\\\"" name "${name}")
  # A trailing zero keeps an empty file's array well-formed; it is not counted.
  string(APPEND arrays "// ${name}\nconstexpr unsigned char kData${i}[] = {\n${bytes}0x00};\n\n")
  string(APPEND entries "    {\"${name}\", kData${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

if(i EQUAL 0)
  set(entries "    {\"\", nullptr, 0},\n")
endif()

file(WRITE "${OUT}" "// Generated from assets/static by assets/embed.cmake. Do not edit.
#include \"assets/static.h\"

namespace corvane::assets {
namespace {

${arrays}constexpr File kFiles[] = {
${entries}};

}  // namespace

constinit const FileSystem Static{kFiles, ${i}};

}  // namespace corvane::assets
")
