// How registry names compare and how a key path splits into names: the one
// rule that the registry stand-in, the program's tree walker and its
// importer all follow.
//
// Names compare case-insensitively in their ASCII letters, folded to lower
// case, which also fixes the listing order: "_x" and "[" sort before "a", as
// the platform lists them.
#ifndef MORVIX_HOST_REGISTRY_NAMES_H_
#define MORVIX_HOST_REGISTRY_NAMES_H_

#include <algorithm>
#include <string>
#include <string_view>

namespace registry_names {

// The library's keys all lie below this key of HKEY_LOCAL_MACHINE: the
// prefix of every key path it composes, and the key itself.
inline constexpr char kLibraryRootPrefix[] = "Software\\Quillmar\\";
inline constexpr std::string_view kLibraryRootKey(kLibraryRootPrefix,
                                                  sizeof kLibraryRootPrefix - 2);

inline char foldChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = foldChar(c);
  return out;
}

inline bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return foldChar(x) == foldChar(y); });
}

// The listing order: folded bytes compared as unsigned.
inline bool lessIgnoringCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(foldChar(x)) < static_cast<unsigned char>(foldChar(y));
  });
}

// Calls `step(name)` for each non-empty name of `path`, split at any of
// `separators`; stops at, and returns, the first result that is not
// `success`.
template <class Result, class Step>
Result forEachName(std::string_view path, std::string_view separators, Result success,
                   Step step) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      const Result result = step(path.substr(start, end - start));
      if (result != success) return result;
    }
    start = end + 1;
  }
  return success;
}

}  // namespace registry_names

#endif  // MORVIX_HOST_REGISTRY_NAMES_H_
