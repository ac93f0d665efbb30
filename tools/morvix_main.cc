// morvix: the settings below HKEY_LOCAL_MACHINE\Software\Quillmar from the
// shell, one command a call, or many from standard input with `batch`.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "commands.h"
#include "shell_words.h"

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

// Every command's output and every diagnostic line go to standard output,
// in order; a command that ends with status N is followed by "! N".
int runBatch() {
  Session session{stdout, stdout, true};
  std::string line;
  std::vector<std::string> words;
  std::string error;
  while (std::getline(std::cin, line)) {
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
  return std::fflush(stdout) == 0 ? kDone : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  useBinaryStreams();
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::fprintf(stderr, "morvix: no command given\n");
    printProgramHelp(stderr);
    return kBadUsage;
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    printProgramHelp(stdout);
    return kDone;
  }
  if (words[0] == "batch") {
    if (words.size() == 1) return runBatch();
    Session session{stdout, stderr, false};
    return runCommand(session, words);  // --help, or a complaint about the arguments
  }
  Session session{stdout, stderr, false};
  const int status = runCommand(session, words);
  return std::fflush(stdout) == 0 ? status : kFailed;
}
