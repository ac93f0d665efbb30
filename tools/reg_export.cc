#include "reg_export.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "registry_text.h"
#include "registry_tree.h"
#include "text_encoding.h"

namespace morvix::tool {
namespace {

constexpr char kLineEnd[] = "\r\n";
// Long hex data are wrapped so that no line passes this width.
constexpr size_t kLineWidth = 80;

// A name or text in quotes, escaped as the import unescapes it: the
// backslash, the quote and the two line ends; every other byte stands as
// it is.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

void appendHex(std::string& out, std::string line, const std::string& data) {
  char digits[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(data[i]));
    std::string token = digits;
    if (i + 1 < data.size()) token += ',';
    // Room is kept for the continuation backslash.
    if (line.size() + token.size() > kLineWidth - 1) {
      out += line + "\\" + kLineEnd;
      line = "  ";
    }
    line += token;
  }
  out += line + kLineEnd;
}

bool isTextType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A value line. In version 5.00 the text types' hex data are UTF-16LE;
// false when they are not valid text.
bool appendValue(std::string& out, const RegistryValue& value, bool version5) {
  const std::string name = value.name.empty() ? "@" : quoted(value.name);
  if (value.type == REG_SZ && isPlainText(value.data)) {
    out += name + "=" + quoted(value.data.substr(0, value.data.size() - 1)) + kLineEnd;
  } else if (value.type == REG_DWORD && value.data.size() == 4) {
    uint32_t number = 0;
    for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(value.data[i]);
    char text[32];
    std::snprintf(text, sizeof text, "=dword:%08x", number);
    out += name + text + kLineEnd;
  } else if (value.type == REG_BINARY) {
    appendHex(out, name + "=hex:", value.data);
  } else {
    std::string data = value.data;
    if (version5 && isTextType(value.type)) {
      // Version 5.00 gives unterminated text a terminator when it is read
      // back: only REGEDIT4 keeps such data as they are.
      if (!value.data.empty() && value.data.back() != '\0') return false;
      if (!systemTextToUtf16(value.data, data)) return false;
    }
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "=hex(%x):", static_cast<unsigned>(value.type));
    appendHex(out, name + prefix, data);
  }
  return true;
}

bool isAscii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether the keys' names and texts are all ASCII.
bool allAscii(const std::vector<ExportedKey>& keys) {
  for (const ExportedKey& key : keys) {
    if (!isAscii(key.path)) return false;
    for (const RegistryValue& value : key.values) {
      if (!isAscii(value.name) || (isTextType(value.type) && !isAscii(value.data))) return false;
    }
  }
  return true;
}

// The file in one form; false when version 5.00 cannot hold a name or text.
bool render(const std::vector<ExportedKey>& keys, bool version5, std::string& file) {
  file = std::string(version5 ? "Windows Registry Editor Version 5.00" : "REGEDIT4") + kLineEnd +
         kLineEnd;
  for (const ExportedKey& key : keys) {
    file += "[" + fileKeyOf(key.path) + "]" + kLineEnd;
    for (const RegistryValue& value : key.values) {
      if (!appendValue(file, value, version5)) return false;
    }
    file += kLineEnd;
  }
  if (!version5) return true;
  std::string utf16;
  if (!systemTextToUtf16(file, utf16)) return false;
  file = "\xFF\xFE" + utf16;
  return true;
}

}  // namespace

std::string regedit4ValueLine(const RegistryValue& value) {
  std::string line;
  appendValue(line, value, false);
  line.resize(line.size() - std::strlen(kLineEnd));
  return line;
}

bool exportTree(const std::string& fullPath, ExportForm form, std::string& file,
                ExportProblem& problem) {
  std::vector<ExportedKey> keys;
  const bool walked = walkTree(fullPath, [&](const KeyVisit& key) {
    if (key.status == ERROR_FILE_NOT_FOUND && key.depth == 0 && fullPath == kRootKey) {
      return Walk::kStop;  // an empty store
    }
    if (key.status != ERROR_SUCCESS) {
      problem = {key.path, key.status, ""};
      return Walk::kStop;
    }
    // A key line has no escapes: a name with a line end cannot be written.
    if (key.name.find_first_of("\r\n") != std::string::npos) {
      problem = {key.path, ERROR_SUCCESS,
                 "its name holds a line end, which a registry file cannot hold"};
      return Walk::kStop;
    }
    keys.push_back({key.path, key.values});
    return Walk::kOn;
  });
  if (!walked && !problem.key.empty()) return false;
  if (registryFile(keys, form, file)) return true;
  problem = {fullPath, ERROR_SUCCESS,
             "a name or text is not valid text, which only the REGEDIT4 form holds byte for byte"};
  return false;
}

bool registryFile(const std::vector<ExportedKey>& keys, ExportForm form, std::string& file) {
  if (form == ExportForm::kVersion5 || (form == ExportForm::kChosen && !allAscii(keys))) {
    if (render(keys, true, file)) return true;
    if (form == ExportForm::kVersion5) return false;
  }
  return render(keys, false, file);
}

}  // namespace morvix::tool
