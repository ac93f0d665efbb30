#include "registry_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "printable_text.h"

namespace morvix::tool {

bool isPlainText(const std::string& data) {
  return !data.empty() && data.back() == '\0' && data.find('\0') == data.size() - 1;
}

bool isPlainText(const RegistryValue& value) {
  return (value.type == REG_SZ || value.type == REG_EXPAND_SZ) && isPlainText(value.data);
}

std::string hexOf(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

std::string describeValue(const RegistryValue& value) {
  const std::string& d = value.data;
  const auto* bytes = reinterpret_cast<const unsigned char*>(d.data());
  if (isPlainText(value)) {
    return "\"" + printableText(std::string_view(d).substr(0, d.size() - 1), false) + "\"";
  }
  if (value.type == REG_DWORD && d.size() == 4) {
    const uint32_t n = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId32 " (0x%08" PRIx32 ")", static_cast<int32_t>(n), n);
    return text;
  }
  constexpr size_t kShown = 32;
  std::string text = hexOf(bytes, std::min(d.size(), kShown));
  if (d.size() > kShown) text += "...";
  return text + " (" + std::to_string(d.size()) + (d.size() == 1 ? " byte)" : " bytes)");
}

}  // namespace morvix::tool
