// A registry without the library's keys for each test, and a stream that
// captures the library's diagnostic lines.
//
// On Linux each test gets a fresh hive in a temporary directory. On Windows
// the registry is the platform's (a throwaway Wine prefix when testing), and
// the library's root key is removed before and after each test.
#ifndef MORVIX_TESTS_HIVE_FIXTURE_H_
#define MORVIX_TESTS_HIVE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "registry.h"
#if !defined(_WIN32)
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "hive_testing.h"
#endif

class CapturedLog {
 public:
  CapturedLog() : stream_(std::tmpfile()) {}
  ~CapturedLog() { std::fclose(stream_); }
  CapturedLog(const CapturedLog&) = delete;
  FILE* stream() const { return stream_; }
  // Everything written so far; clears the capture.
  std::string take() {
    std::fflush(stream_);
    std::string text;
    std::rewind(stream_);
    for (int c; (c = std::fgetc(stream_)) != EOF;) text += static_cast<char>(c);
    std::fclose(stream_);
    stream_ = std::tmpfile();
    return text;
  }

 private:
  FILE* stream_;
};

#if !defined(_WIN32)
// Runs `body` in a child process; its exit status, or -1 when it died.
inline int inChildProcess(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline constexpr uid_t kNobody = 65534;

inline bool runsAsRoot() { return geteuid() == 0; }

// Makes this process the unprivileged user, for good; false when it could
// not.
inline bool becomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// The same as the unprivileged user; 10 when the child could not become it.
inline int asNobody(const std::function<int()>& body) {
  return inChildProcess([&] { return becomeNobody() ? body() : 10; });
}
#endif

inline LONG makeKey(const std::string& path, HKEY* key) {
  return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                         key, nullptr);
}

// Stores a number below HKEY_LOCAL_MACHINE, making its key.
inline LONG setNumber(const std::string& path, const std::string& name, DWORD number) {
  HKEY key = nullptr;
  LONG status = makeKey(path, &key);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                          sizeof number);
  RegCloseKey(key);
  return status;
}

// The number stored at path and name, or the registry's error.
inline LONG getNumber(const std::string& path, const std::string& name, DWORD* number) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return status;
  DWORD size = sizeof *number;
  status = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(number),
                            &size);
  RegCloseKey(key);
  return status;
}

class HiveTest : public ::testing::Test {
 protected:
#if defined(_WIN32)
  void SetUp() override { RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Quillmar"); }
  void TearDown() override { RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Quillmar"); }
#else
  void SetUp() override {
    char pattern[] = "/tmp/morvix-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    hive_ = directory_ + "/hklm";
    setenv("MORVIX_HIVE", hive_.c_str(), 1);
    hiveResetForTesting();
  }
  void TearDown() override {
    hiveResetForTesting();
    std::filesystem::remove_all(directory_);
  }
  const std::string& hiveDirectory() const { return hive_; }
  const std::string& scratchDirectory() const { return directory_; }
  // The two published databases, the current one first.
  std::vector<std::string> publishedFiles() const {
    const int current = static_cast<int>(stateWord(1) & 1);
    return {hive_ + "/published." + std::to_string(current),
            hive_ + "/published." + std::to_string(1 - current)};
  }
  // The published generation, as the state file says; 0 when it says none.
  uint64_t publishedGeneration() const { return stateWord(1) >> 1; }
  // A word of the state file's header.
  uint64_t stateWord(int index) const {
    uint64_t words[2] = {0, 0};
    FILE* file = std::fopen((hive_ + "/changes").c_str(), "rb");
    if (file != nullptr && std::fread(words, sizeof words, 1, file) != 1) words[1] = 0;
    if (file != nullptr) std::fclose(file);
    return words[index];
  }
#endif

  // True when the key exists, asked of the registry directly.
  static bool keyExists(const char* fullPath) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, fullPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  // Stores a raw value below HKEY_LOCAL_MACHINE, creating its key.
  static void putRawValue(const char* fullPath, const char* name, DWORD type,
                          const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, fullPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  CapturedLog log_;

 private:
  std::string directory_;
  std::string hive_;
};

#endif  // MORVIX_TESTS_HIVE_FIXTURE_H_
