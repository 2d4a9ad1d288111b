# Writes a C++ source that holds a file's bytes as an array, with its size:
#   cmake -DINPUT=file -DOUTPUT=out.cpp -DNAME=kName -P EmbedFile.cmake
# so that the program carries the file (the status page) in itself.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']*',){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Made by cmake/EmbedFile.cmake from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n\nnamespace kelvaro::host {\n\n"
  "extern const char ${NAME}[];\nextern const std::size_t ${NAME}Size;\n"
  "const char ${NAME}[] = {\n  ${bytes}'\\0'};\n"
  "const std::size_t ${NAME}Size = ${size};\n\n}  // namespace kelvaro::host\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
