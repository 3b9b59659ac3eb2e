# Writes the bytes of INPUT into OUTPUT as a C++ function returning them,
# so the text stays an ordinary file to edit.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${NAME_HINT}; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr unsigned char kData[] = {
${bytes}
0};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kData), ${size}}; }

}  // namespace ${NAMESPACE}
")
