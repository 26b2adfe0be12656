# Writes a C++ source that holds the bytes of INPUT as an array. INPUT may name
# several files separated by "|"; their bytes are joined with one line feed
# between each two.
# cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DSYMBOL=... -P embed_bytes.cmake
string(REPLACE "|" ";" inputs "${INPUT}")
set(hex "")
set(first TRUE)
foreach(input IN LISTS inputs)
  file(READ "${input}" part HEX)
  if(NOT first)
    string(APPEND hex "0a")
  endif()
  string(APPEND hex "${part}")
  set(first FALSE)
endforeach()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace ${NAMESPACE} {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}Size;\n"
  "alignas(8) const unsigned char ${SYMBOL}[] = {\n${body}\n};\n"
  "const std::size_t ${SYMBOL}Size = ${size};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
