/*
 * Reads name = value settings into a map, refusing a file that group or others may touch or that
 * neither root nor the running user owns. The file is opened without following a link and checked
 * through the same descriptor, then read whole; blank and # lines are skipped. The first line
 * without = or with an unknown name ends the read with an error naming that line, and a later line
 * for a name replaces an earlier one.
 */
#include "fleet_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace morvix::fleet {
namespace {

const std::set<std::string> kSettings{"endpoints", "cacert", "cert", "key", "prefix", "host"};

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

bool readFleetConfig(const std::string& path, bool required,
                     std::map<std::string, std::string>& settings, std::string& error) {
  // Opened first, then examined: what is checked is what is read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // An optional file that is missing is no error: settings stay as given.
    if (errno == ENOENT && !required) return true;
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    error = path + " is not a file";
  } else if ((st.st_mode & 077) != 0 || (st.st_uid != geteuid() && st.st_uid != 0)) {
    ok = false;
    error = path + " names a private key, so only its owner may read or change it: chown it to " +
            "the user who runs this program and chmod it 600";
  } else {
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    if (got < 0) {
      ok = false;
      error = "cannot read " + path + ": " + std::strerror(errno);
    }
  }
  close(fd);
  if (!ok) return false;
  size_t start = 0;
  for (int line = 1; start < text.size(); ++line) {
    // A last line without a newline ends at the text's end, since find gives npos.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string content = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (content.empty() || content[0] == '#') continue;
    const size_t equals = content.find('=');
    const std::string name = trimmed(content.substr(0, equals));
    if (equals == std::string::npos || kSettings.count(name) == 0) {
      error = path + ":" + std::to_string(line) + ": not a setting (name = value, the names " +
              "being endpoints, cacert, cert, key, prefix and host)";
      return false;
    }
    settings[name] = trimmed(content.substr(equals + 1));
  }
  return true;
}

}  // namespace morvix::fleet
