/*
 * Turns a command line into words by the shell's quoting rules, and words back into such a line.
 * splitShellWords scans the line once, building the current word through quotes and backslashes.
 * joinShellWords quotes each word so that splitting its output gives the same words back.
 */
#include "shell_words.h"

#include <string_view>

namespace morvix::tool {

bool splitShellWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  words.clear();
  std::string word;
  bool inWord = false;  // a word has begun, even if it is still empty ('')
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) {
        error = "a single quote is not closed";
        return false;
      }
      // Everything up to the next single quote is taken as it is, backslashes included: 'a b'
      // gives one word, a b, and '' an empty word.
      word += line.substr(i + 1, close - i - 1);
      i = close;
      inWord = true;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) {
          error = "a double quote is not closed";
          return false;
        }
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' ||
             line[i + 1] == '`')) {
          ++i;
        }
        word += line[i];
      }
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return true;
}

std::string joinShellWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    // An empty word is never plain, so it is written as '' and splits back into an empty word.
    bool plain = !word.empty();
    for (const char c : word) {
      plain =
          plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_./:=@,+%").find(c) != std::string_view::npos);
    }
    if (plain) {
      line += word;
      continue;
    }
    line += '\'';
    // A quote inside is closed, escaped and reopened: it's becomes 'it'\''s'.
    for (const char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

}  // namespace morvix::tool
