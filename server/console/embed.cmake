# Writes OUT, a C++ source holding each of FILES (a |-list of paths relative
# to DIR, each served by its own name without folders) as a byte array in
# qzserver::ARRAY (kConsoleFiles), their number in qzserver::COUNT
# (kConsoleFileCount). Run as cmake -P, so that cross builds need no program
# built for the host.
if(NOT ARRAY)
  set(ARRAY kConsoleFiles)
  set(COUNT kConsoleFileCount)
endif()
set(body "// Made by server/console/embed.cmake; do not edit.\n#include \"server/console_files.h\"\n\nnamespace qzserver {\nnamespace {\n")
set(table "")
string(REPLACE "|" ";" FILES "${FILES}")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char f${i}[] = {${bytes}0};\n")
  get_filename_component(served "${name}" NAME)
  string(APPEND table "    {\"${served}\", f${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst EmbeddedFile ${ARRAY}[] = {\n${table}};\nconst std::size_t ${COUNT} = ${i};\n\n}  // namespace qzserver\n")
file(WRITE "${OUT}" "${body}")
