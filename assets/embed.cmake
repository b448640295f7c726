# cmake -DROOT=<assets dir> -DOUT=<file.cpp> [-DVENDOR=<node_modules> -DVENDOR_LIST=<files.txt>] -P embed.cmake
# Writes a C++ source that defines corvane::assets::Static over every file
# under ROOT/static and every file that VENDOR_LIST names under VENDOR (as
# static/vendor/<path>), sorted by path.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/static/*")
set(sources "")
foreach(f IN LISTS files)
  list(APPEND sources "${f}=${ROOT}/${f}")
endforeach()
if(VENDOR_LIST)
  file(STRINGS "${VENDOR_LIST}" vendored REGEX "^[^#]")
  foreach(f IN LISTS vendored)
    string(STRIP "${f}" f)
    if(f STREQUAL "")
      continue()
    endif()
    if(NOT EXISTS "${VENDOR}/${f}")
      message(FATAL_ERROR "embed.cmake: ${VENDOR}/${f} is missing (npm ci of assets/vendor)")
    endif()
    list(APPEND sources "static/vendor/${f}=${VENDOR}/${f}")
  endforeach()
endif()
list(SORT sources)

set(arrays "")
set(entries "")
set(i 0)
foreach(entry IN LISTS sources)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} f)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  file(SIZE "${path}" size)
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
