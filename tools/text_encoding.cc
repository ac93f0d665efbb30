/*
 * Converts text between UTF-8, UTF-16LE held as bytes in a std::string, and the 8-bit text the
 * registry's calls take. The two UTF routines check their input as they decode it and fail instead
 * of emitting a replacement. The system-text routines pass through UTF-16, using the ANSI code
 * page on Windows and plain UTF-8 elsewhere.
 */
#include "text_encoding.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace morvix::tool {
namespace {

// Encodes one code point in one to four bytes, chosen by its range; U+00E9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void appendUtf16(std::string& out, uint32_t c) {
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  // Code points above U+FFFF become a surrogate pair, each unit written low byte first: U+1F600
  // less 0x10000 is 0xF600, giving D83D then DE00.
  if (c < 0x10000) {
    unit(c);
  } else {
    c -= 0x10000;
    unit(0xD800 + (c >> 10));
    unit(0xDC00 + (c & 0x3FF));
  }
}

#if defined(_WIN32)
// Between UTF-16LE bytes and wide characters of this machine (little-endian).
std::wstring wideOf(std::string_view utf16) {
  std::wstring wide(utf16.size() / 2, L'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(utf16[2 * i]) |
                                   static_cast<unsigned char>(utf16[2 * i + 1]) << 8);
  }
  return wide;
}
#endif

}  // namespace

bool utf16ToUtf8(std::string_view in, std::string& out) {
  if (in.size() % 2 != 0) return false;
  out.clear();
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(in[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
  };
  for (size_t i = 0; i < in.size(); i += 2) {
    uint32_t c = unit(i);
    // A high surrogate needs a low one right after it, and the two combine: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low surrogate met alone fails.
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 2 >= in.size()) return false;
      const uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low >= 0xE000) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
    appendUtf8(out, c);
  }
  return true;
}

bool utf8ToUtf16(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    const auto lead = static_cast<unsigned char>(in[i]);
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    if (length == 0 || i + length > in.size()) return false;
    // The lead byte's marker bits are masked off, keeping 0x1F for two bytes, 0x0F for three and
    // 0x07 for four, and each continuation byte then adds six bits.
    uint32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    // The shortest form only, and no surrogates or values past Unicode.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // An overlong form such as C0 80 decodes to 0, below 0x80, and fails here.
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    appendUtf16(out, c);
    i += length;
  }
  return true;
}

#if defined(_WIN32)
bool utf8ToSystemText(std::string_view utf8, std::string& text) {
  std::string utf16;
  if (!utf8ToUtf16(utf8, utf16)) return false;
  text.clear();
  // Empty text returns early, since a zero-length conversion reports 0, which the size check would
  // take as failure.
  if (utf16.empty()) return true;
  const std::wstring wide = wideOf(utf16);
  BOOL lossy = FALSE;
  // The first call only measures; with WC_NO_BEST_FIT_CHARS no character is swapped for a
  // look-alike, so one outside the code page sets lossy and fails the whole text.
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                       static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
  if (size <= 0 || lossy) return false;
  text.resize(static_cast<size_t>(size));
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      text.data(), size, nullptr, &lossy);
  return !lossy;
}

bool systemTextToUtf16(std::string_view text, std::string& utf16) {
  utf16.clear();
  if (text.empty()) return true;
  const int size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return false;
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  for (const wchar_t c : wide) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>((c >> 8) & 0xFF);
  }
  return true;
}
#else
// The registry's text is UTF-8 here, so it is copied unchanged, and systemTextToUtf16 only
// validates and converts it.
bool utf8ToSystemText(std::string_view utf8, std::string& text) {
  text.assign(utf8);
  return true;
}

bool systemTextToUtf16(std::string_view text, std::string& utf16) {
  return utf8ToUtf16(text, utf16);
}
#endif

}  // namespace morvix::tool
