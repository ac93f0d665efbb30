/*
 * Turns registry values into one line of text for people, and parses typed numbers and bytes back
 * into value data. describeValue picks quotes when isPlainText holds, decimal and hexadecimal for
 * a four-byte REG_DWORD, and hexOf's digits otherwise; both parsers check every character before
 * they convert.
 */
#include "registry_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>

#include "printable_text.h"

namespace morvix::tool {

bool isPlainText(const std::string& data) {
  // True for "ab\0"; false for empty data, for "ab" and for "a\0b\0", whose inner NUL a quoted
  // text would not read back.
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
    // Little-endian: bytes ff ff ff ff give "-1 (0xffffffff)". The top byte is widened to uint32_t
    // first, so its shift stays unsigned.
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

bool parseHex(const std::string& text, std::string& bytes) {
  // An odd length is refused before bytes is cleared, while a bad pair found later leaves the
  // earlier pairs in bytes.
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    bytes += static_cast<char>(std::strtoul(pair.c_str(), nullptr, 16));
  }
  return true;
}

bool parseNumber(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  // "0x" alone is not hex, and its 'x' then fails the decimal check. A sign is taken only in
  // decimal, so "-0x1" is refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const size_t signLength = (!hex && digits[0] == '-') ? 1 : 0;
  if (digits.size() == signLength) return false;
  if (digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789", signLength) !=
      std::string::npos) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  // strtoll reads the 0x prefix itself in base 16. The bounds let "4294967295" and "0xFFFFFFFF"
  // through, and both are stored as the bits of -1.
  if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > int64_t{UINT32_MAX})
    return false;
  value = static_cast<int32_t>(static_cast<uint32_t>(parsed));
  return true;
}

}  // namespace morvix::tool
