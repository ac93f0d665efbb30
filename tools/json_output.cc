/*
 * Turns a registry value into a name, type and data object, and prints documents the way scripts
 * read them.
 */
#include "json_output.h"

#include <cstdint>

#include "registry_text.h"

namespace morvix::tool {

Json valueJson(const RegistryValue& value) {
  const std::string& d = value.data;
  const auto* bytes = reinterpret_cast<const unsigned char*>(d.data());
  Json data;
  if (value.type == REG_DWORD && d.size() == 4) {
    // The four bytes are read low byte first: 01 00 00 80 gives 0x80000001, shown as -2147483647.
    const uint32_t n = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    data = static_cast<int32_t>(n);
  } else if (value.type == REG_QWORD && d.size() == 8) {
    uint64_t n = 0;
    for (size_t i = 8; i-- > 0;) n = n << 8 | bytes[i];
    data = n;
  } else if (isPlainText(value)) {
    // The last byte is the terminator, so the string stops before it.
    data = d.substr(0, d.size() - 1);
  } else {
    data = hexOf(bytes, d.size());
  }
  return Json{{"name", value.name}, {"type", typeName(value.type)}, {"data", std::move(data)}};
}

std::string jsonText(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace morvix::tool
