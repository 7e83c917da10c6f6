# Turns the page's built-in files into one C++ source holding their bytes:
#   cmake -DOUT=<file.cpp> -DFILES="<name>=<path>|..." -P embed.cmake
# Each file becomes an entry {name, bytes} of ostrel::ui::detail::kEmbedded.
string(REPLACE "|" ";" FILES "${FILES}")
set(_body "")
set(_entries "")
set(_i 0)
foreach(_pair IN LISTS FILES)
  string(FIND "${_pair}" "=" _eq)
  string(SUBSTRING "${_pair}" 0 ${_eq} _name)
  math(EXPR _from "${_eq} + 1")
  string(SUBSTRING "${_pair}" ${_from} -1 _path)
  file(READ "${_path}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){64})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _body "const unsigned char kFile${_i}[] = {\n${_bytes}0};\n")
  string(APPEND _entries "    {\"${_name}\", std::string_view(reinterpret_cast<const char*>(kFile${_i}), ${_size})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from internal/ui's templates and script; do not edit.\n"
  "#include <string_view>\n"
  "#include <utility>\n"
  "namespace ostrel::ui::detail {\n"
  "namespace {\n${_body}}  // namespace\n"
  "extern const std::pair<std::string_view, std::string_view> kEmbedded[];\n"
  "extern const int kEmbeddedCount;\n"
  "const std::pair<std::string_view, std::string_view> kEmbedded[] = {\n${_entries}};\n"
  "const int kEmbeddedCount = ${_i};\n"
  "}  // namespace ostrel::ui::detail\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
