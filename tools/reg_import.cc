#include "reg_import.h"

#include <algorithm>
#include <string_view>

#include "morvix.h"
#include "printable_text.h"
#include "registry_limits.h"
#include "registry_tree.h"
#include "text_encoding.h"

namespace morvix::tool {
namespace {

constexpr std::string_view kVersion4Header = "REGEDIT4";
constexpr std::string_view kVersion5Header = "Windows Registry Editor Version 5.00";

using registry_names::equalIgnoringCase;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

class Parser {
 public:
  Parser(std::vector<RegChange>& changes, std::string& error) : changes_(changes), error_(error) {}

  bool parse(const std::string& bytes) {
    std::string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
      if (!utf16ToUtf8(std::string_view(bytes).substr(2), text)) {
        return fail(1, "the file is not valid UTF-16LE text");
      }
      unicode_ = true;
    } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      text = bytes.substr(3);
    } else {
      text = bytes;
    }
    // Editors of old wrote an end-of-file mark (Ctrl-Z) after the text.
    while (!text.empty() && text.back() == '\x1A') text.pop_back();
    splitLines(text);
    changes_.reserve(lines_.size());  // at most one change a line

    size_t i = 0;
    while (i < lines_.size() && trim(lines_[i]).empty()) ++i;
    if (i == lines_.size()) return fail(1, "the file is empty");
    const std::string_view header = trim(lines_[i]);
    if (header == kVersion5Header) {
      version5_ = true;
    } else if (header != kVersion4Header) {
      return fail(static_cast<int>(i + 1), "not a registry file: the first line is neither \"" +
                                               std::string(kVersion4Header) + "\" nor \"" +
                                               std::string(kVersion5Header) + "\"");
    }
    for (++i; i < lines_.size(); ++i) {
      const int number = static_cast<int>(i + 1);
      std::string line(trim(lines_[i]));
      // No name or text may hold a NUL: the registry's calls would cut it.
      if (line.find('\0') != std::string::npos) return fail(number, "a NUL character");
      // A line of an end-of-file mark alone (Ctrl-Z), as old editors left
      // them, is passed over as the platform's regedit does.
      if (line.empty() || line[0] == ';' || line == "\x1A") continue;
      if (line[0] == '[') {
        if (!parseKey(number, line)) return false;
        continue;
      }
      // Hex data may go on over lines that end with a backslash; blank and
      // comment lines between them are passed over.
      while (!line.empty() && line.back() == '\\' && i + 1 < lines_.size()) {
        line.pop_back();
        std::string_view next = trim(lines_[++i]);
        while ((next.empty() || next[0] == ';') && i + 1 < lines_.size()) next = trim(lines_[++i]);
        if (next.find('\0') != std::string_view::npos) {
          return fail(static_cast<int>(i + 1), "a NUL character");
        }
        if (!next.empty() && next[0] != ';') line += next;
      }
      if (!parseValue(number, line)) return false;
    }
    return !unicode_ || toSystemText();
  }

 private:
  bool fail(int line, const std::string& reason) {
    error_ = "line " + std::to_string(line) + ": " + reason;
    return false;
  }

  void splitLines(const std::string& text) {
    lines_.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      start = end + 1;
    }
  }

  bool parseKey(int number, const std::string& line) {
    // As Wine's regedit reads a key line: the name runs to the last
    // ']' of the line, a ']' in a comment after it included, and what
    // follows that is passed over.
    const size_t close = line.rfind(']');
    if (close == std::string::npos) return fail(number, "a key line must end with ']'");
    std::string_view path(line);
    path = path.substr(1, close - 1);
    const bool removal = !path.empty() && path.front() == '-';
    if (removal) path.remove_prefix(1);
    std::string fullPath;
    if (!fullPathOfFileKey(path, fullPath)) {
      return fail(number, "only keys under " + fileKeyOf(std::string(kRootKey)) +
                              " may be named, not " + std::string(path));
    }
    // Checked here, so that a file the registry would refuse part-way is
    // refused before anything is applied, transaction or not.
    size_t levels = 0;
    const bool namesFit = registry_names::forEachName(
        std::string_view(fullPath), "\\", true, [&](std::string_view name) {
          ++levels;
          return name.size() <= kMaxKeyNameBytes;
        });
    if (!namesFit) {
      return fail(number, "a key name of more than " + std::to_string(kMaxKeyNameBytes) +
                              " bytes");
    }
    if (levels > kMaxKeyDepth) {
      return fail(number, "a key more than " + std::to_string(kMaxKeyDepth) + " levels below " +
                              std::string(kMachineKeyName));
    }
    changes_.push_back({removal ? RegChange::Kind::kRemoveKey : RegChange::Kind::kKey, number,
                        fullPath, "", REG_NONE, ""});
    currentKey_ = removal ? "" : fullPath;
    afterRemoval_ = removal;
    return true;
  }

  // Reads a quoted text starting at `at`; leaves `at` after the closing quote.
  bool parseQuoted(int number, const std::string& line, size_t& at, std::string& text) {
    text.clear();
    for (++at; at < line.size(); ++at) {
      const char c = line[at];
      if (c == '"') {
        ++at;
        return true;
      }
      if (c == '\\' && at + 1 < line.size()) {
        // As regedit reads them: \n and \r stand for line ends, \0 for a
        // NUL (refused); before any other character the backslash is dropped.
        switch (line[++at]) {
          case 'n': text += '\n'; continue;
          case 'r': text += '\r'; continue;
          case '0': return fail(number, "a NUL character");
          default: break;
        }
      }
      text += line[at];
    }
    return fail(number, "a quoted text has no closing quote");
  }

  bool parseHexBytes(int number, std::string_view data, std::string& bytes) {
    bytes.clear();
    data = trim(data);
    if (data.empty()) return true;
    size_t start = 0;
    while (start <= data.size()) {
      size_t end = data.find(',', start);
      if (end == std::string_view::npos) end = data.size();
      const std::string_view token = trim(data.substr(start, end - start));
      if (token.empty() && end == data.size() && start > 0) break;  // a trailing comma
      // Leading zeros are allowed ("001"), as regedit allows them.
      const size_t significant = std::min(token.find_first_not_of('0'), token.size());
      if (token.empty() || token.size() - significant > 2 ||
          token.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return fail(number, "bad hex byte '" + std::string(token) + "'");
      }
      bytes += static_cast<char>(std::stoi(std::string(token.substr(significant)) + "0", nullptr,
                                           16) >> 4);
      start = end + 1;
    }
    return true;
  }

  bool parseValue(int number, const std::string& line) {
    // Below a key being removed there is no key to give a value: as the
    // platform's regedit does, such lines are passed over.
    if (currentKey_.empty() && afterRemoval_) return true;
    if (currentKey_.empty()) {
      return fail(number, changes_.empty() ? "a value before any key" : "a value outside a key");
    }
    RegChange change{RegChange::Kind::kValue, number, currentKey_, "", REG_NONE, ""};
    size_t at = 0;
    if (line[0] == '@') {
      at = 1;
    } else if (line[0] == '"') {
      if (!parseQuoted(number, line, at, change.name)) return false;
    } else {
      return fail(number, "expected a key in [brackets], a value name in quotes, or @");
    }
    if (change.name.size() > kMaxValueNameBytes) {
      return fail(number, "a value name of more than " + std::to_string(kMaxValueNameBytes) +
                              " bytes");
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != '=') return fail(number, "expected '=' after the name");
    std::string_view data = trim(std::string_view(line).substr(at + 1));
    // A comment may follow the data; in a quoted text a ';' is text.
    if (data.empty() || data[0] != '"') data = trim(data.substr(0, data.find(';')));

    if (data == "-") {
      change.kind = RegChange::Kind::kRemoveValue;
    } else if (!data.empty() && data[0] == '"') {
      size_t end = 0;
      const std::string rest(data);
      if (!parseQuoted(number, rest, end, change.data)) return false;
      const std::string_view after = trim(std::string_view(rest).substr(end));
      if (!after.empty() && after[0] != ';') {
        return fail(number, "unexpected text after the quoted value");
      }
      change.type = REG_SZ;
      change.data += '\0';
    } else if (data.substr(0, 6) == "dword:") {
      const std::string_view digits = data.substr(6);
      if (digits.empty() || digits.size() > 8 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return fail(number, "a dword takes 1 to 8 hex digits");
      }
      const auto value = static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16));
      change.type = REG_DWORD;
      for (int i = 0; i < 4; ++i) change.data += static_cast<char>((value >> (8 * i)) & 0xFF);
    } else if (data.substr(0, 4) == "hex:") {
      change.type = REG_BINARY;
      if (!parseHexBytes(number, data.substr(4), change.data)) return false;
    } else if (data.substr(0, 4) == "hex(") {
      const size_t close = data.find("):");
      const std::string_view type = close == std::string_view::npos ? "" : data.substr(4, close - 4);
      if (type.empty() || type.size() > 8 ||
          type.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return fail(number, "expected hex(N): with N a hex type number");
      }
      change.type = static_cast<DWORD>(std::stoul(std::string(type), nullptr, 16));
      if (!parseHexBytes(number, data.substr(close + 2), change.data)) return false;
      // Version 5.00 files hold the text types as UTF-16LE bytes.
      if (version5_ && (change.type == REG_SZ || change.type == REG_EXPAND_SZ ||
                        change.type == REG_MULTI_SZ)) {
        // An odd last byte is half a character, which no 8-bit text can
        // hold: Wine's regedit writes the missing terminator over it (or
        // leaves it after the one there is); here it is dropped.
        std::string_view utf16(change.data);
        if (utf16.size() % 2 != 0) utf16.remove_suffix(1);
        std::string text;
        if (!utf16ToUtf8(utf16, text)) return fail(number, "text data that are not UTF-16LE");
        // Text that was given without its terminator gets one, as the
        // platform's regedit stores it.
        if (!text.empty() && text.back() != '\0') text += '\0';
        change.data = std::move(text);
      }
    } else {
      return fail(number, "unknown data: expected a quoted text, dword:, hex:, hex(N): or -");
    }
    changes_.push_back(std::move(change));
    return true;
  }

  // Names and texts of a UTF-16 file, read as UTF-8, in the encoding of the
  // registry's 8-bit calls; refused when that cannot hold a character.
  bool toSystemText() {
    auto convert = [](std::string& text) {
      std::string converted;
      if (!utf8ToSystemText(text, converted)) return false;
      text = std::move(converted);
      return true;
    };
    for (RegChange& change : changes_) {
      const bool isText = change.type == REG_SZ || change.type == REG_EXPAND_SZ ||
                          change.type == REG_MULTI_SZ;
      if (!convert(change.keyPath) || !convert(change.name) ||
          (change.kind == RegChange::Kind::kValue && isText && !convert(change.data))) {
        return fail(change.line, "a character that this system's 8-bit registry calls cannot "
                                 "store");
      }
    }
    return true;
  }

  std::vector<RegChange>& changes_;
  std::string& error_;
  std::vector<std::string> lines_;
  std::string currentKey_;  // empty outside a key section
  bool version5_ = false;
  bool unicode_ = false;  // the file is UTF-16
  bool afterRemoval_ = false;  // the last key line removed a key
};

// How many keys the tree at `fullPath` holds, 0 when it is not there.
int countKeys(const std::string& fullPath, const RegistryTransaction& transaction) {
  int count = 0;
  walkTree(
      fullPath,
      [&](const KeyVisit& key) {
        if (key.status == ERROR_SUCCESS) ++count;
        return Walk::kOn;
      },
      &transaction);
  return count;
}

Outcome registryError(const RegChange& change, const char* what, LONG status) {
  const bool ofValue =
      change.kind == RegChange::Kind::kValue || change.kind == RegChange::Kind::kRemoveValue;
  return outcomeOfChange(status, "line " + std::to_string(change.line) + ": " + what,
                         change.keyPath, ofValue ? &change.name : nullptr);
}

}  // namespace

bool parseRegFile(const std::string& bytes, std::vector<RegChange>& changes, std::string& error) {
  changes.clear();
  return Parser(changes, error).parse(bytes);
}

Outcome applyChanges(const std::vector<RegChange>& changes, ImportCounts& counts,
                     bool* transacted, const std::function<void(size_t, size_t)>& progress) {
  RegistryTransaction transaction;
  const LONG begun = transaction.begin();
  // A transaction that could not begin changed nothing either.
  *transacted = begun != RegistryTransaction::kNotImplemented;
  // Change by change only where the registry has no transactions: one
  // that could not begin now (a writer holding the hive) changes nothing.
  if (begun != ERROR_SUCCESS && begun != RegistryTransaction::kNotImplemented) {
    return outcomeOf(begun, "the registry could not begin a transaction", true);
  }
  RegistryKey current;
  size_t done = 0;
  for (const RegChange& change : changes) {
    if (progress && ++done % 1024 == 0) progress(done, changes.size());
    LONG status = ERROR_SUCCESS;
    switch (change.kind) {
      case RegChange::Kind::kKey:
        if ((status = current.create(change.keyPath, &transaction)) != ERROR_SUCCESS) {
          return registryError(change, "the key could not be made", status);
        }
        ++counts.keysWritten;
        break;
      case RegChange::Kind::kRemoveKey: {
        if (countKeys(change.keyPath, transaction) == 0) break;  // nothing there to remove
        int removed = 0;
        if ((status = removeTree(change.keyPath, transaction, &removed)) != ERROR_SUCCESS) {
          return registryError(change, "the key could not be removed", status);
        }
        counts.keysRemoved += removed;
        break;
      }
      case RegChange::Kind::kValue:
        status = RegSetValueExA(current.get(), change.name.c_str(), 0, change.type,
                                reinterpret_cast<const BYTE*>(change.data.data()),
                                static_cast<DWORD>(change.data.size()));
        if (status != ERROR_SUCCESS) {
          return registryError(change, "the value could not be written", status);
        }
        ++counts.valuesWritten;
        break;
      case RegChange::Kind::kRemoveValue:
        status = RegDeleteValueA(current.get(), change.name.c_str());
        if (status == ERROR_SUCCESS) {
          ++counts.valuesRemoved;
        } else if (status != ERROR_FILE_NOT_FOUND) {
          return registryError(change, "the value could not be removed", status);
        }
        break;
    }
  }
  if (const LONG status = transaction.commit(); status != ERROR_SUCCESS) {
    return outcomeOf(status, "the changes could not be committed", true);
  }
  return {};
}

}  // namespace morvix::tool
