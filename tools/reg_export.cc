#include "reg_export.h"

#include <cstdio>
#include <vector>

#include "registry_text.h"
#include "registry_tree.h"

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

void appendValue(std::string& out, const RegistryValue& value) {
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
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "=hex(%x):", static_cast<unsigned>(value.type));
    appendHex(out, name + prefix, value.data);
  }
}

}  // namespace

bool exportTree(const std::string& fullPath, std::string& file, ExportProblem& problem) {
  file = std::string("REGEDIT4") + kLineEnd + kLineEnd;
  return walkTree(fullPath, [&](const KeyVisit& key) {
    // A key line has no escapes: a name with a line end cannot be written.
    if (key.status != ERROR_SUCCESS || key.name.find_first_of("\r\n") != std::string::npos) {
      problem = {key.path, key.status};
      return Walk::kStop;
    }
    file += "[" + fileKeyOf(key.path) + "]" + kLineEnd;
    for (const RegistryValue& value : key.values) appendValue(file, value);
    file += kLineEnd;
    return Walk::kOn;
  });
}

}  // namespace morvix::tool
