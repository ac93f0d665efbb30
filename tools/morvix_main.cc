// morvix: the settings below HKEY_LOCAL_MACHINE\Software\Quillmar from the
// shell, one command a call, or many from standard input with `batch`.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "commands.h"
#include "morvix.h"
#include "shell_words.h"
#include "value_origin.h"

using namespace morvix::tool;

namespace {

// The program writes the same bytes on every platform: no CRLF translation
// of its output, and files it reads are read as they are.
void useBinaryStreams() {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// Writes what is left of the output. A write that failed, then or before
// (a full disk, a closed pipe, /dev/full), makes the status 3, with the
// system's reason.
int finishOutput(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int reason = errno;
  std::fprintf(stderr, "morvix: cannot write to standard output: %s\n",
               reason != 0 ? std::strerror(reason) : "write error");
  return kRefused;
}

// Every command's output and every diagnostic line go to standard output,
// in order; a command that ends with status N is followed by "! N". The
// output is flushed whenever the input has nothing more ready, so that a
// program can drive a batch line by line, while a file of commands is
// answered without a write for each line.
int runBatch() {
  Session session{stdout, stdout, true};
  std::string line;
  std::vector<std::string> words;
  std::string error;
  for (;;) {
    if (std::cin.rdbuf()->in_avail() <= 0) std::fflush(stdout);
    if (!std::getline(std::cin, line)) break;
    int status = kDone;
    if (!splitShellWords(line, words, error)) {
      std::fprintf(stdout, "morvix: %s\n", error.c_str());
      status = kBadUsage;
    } else if (words.empty()) {
      continue;
    } else {
      status = runCommand(session, words);
    }
    if (status != kDone) std::fprintf(stdout, "! %d\n", status);
  }
  return finishOutput(kDone);
}

// --machine and --user before the command: the one layer every command
// after them reads and writes. Their words are taken off `words`; false
// with the status when they cannot be used.
bool chooseLayer(std::vector<std::string>& words, int* status) {
  size_t taken = 0;
  const char* given = nullptr;
  Layer layer = Layer::kBoth;
  for (; taken < words.size(); ++taken) {
    const std::string& word = words[taken];
    if (word != "--machine" && word != "--user") break;
    if (given != nullptr && word != given) {
      std::fprintf(stderr, "morvix: give --machine or --user, not both\n");
      *status = kBadUsage;
      return false;
    }
    given = word == "--machine" ? "--machine" : "--user";
    layer = word == "--machine" ? Layer::kMachine : Layer::kUser;
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(taken));
  if (given == nullptr) return true;
  if (std::string reason; !useLayer(layer, reason)) {
    std::fprintf(stderr, "morvix: %s\n", reason.c_str());
#if defined(_WIN32)
    *status = kBadUsage;  // the platform has no layers to choose
#else
    *status = kRefused;
#endif
    return false;
  }
  return true;
}

int run(std::vector<std::string> words) {
  if (int status = kDone; !chooseLayer(words, &status)) return status;
  if (words.empty()) {
    std::fprintf(stderr, "morvix: no command given\n");
    printProgramHelp(stderr);
    return kBadUsage;
  }
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
    printProgramHelp(stdout);
    return finishOutput(kDone);
  }
  Session session{stdout, stderr, false};
  if (words.size() == 1 && (words[0] == "--version" || words[0] == "-V")) {
    std::fprintf(stdout, "morvix %s\n", morvixGetLibraryVersion());
    return finishOutput(kDone);
  }
  if (words.size() == 1 && words[0] == "batch") return runBatch();
  return finishOutput(runCommand(session, words));
}

}  // namespace

int main(int argc, char** argv) {
  useBinaryStreams();
  std::ios::sync_with_stdio(false);
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {  // no memory, in the program's own work
    std::fflush(stdout);
    std::fprintf(stderr, "morvix: %s\n", e.what());
    return kRefused;
  }
}
