// morvix.dll as a Windows program loads it: its exports by name and by
// ordinal, calls through them, blocks crossing to tamrel.dll's heap, and the
// version record read through the platform's version API.

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "hive_fixture.h"
#include "morvix.h"

namespace {

// Pairs an export's name with the ordinal it must also be reachable by; the eight entries below
// are checked both ways.
struct Export {
  const char* name;
  WORD ordinal;
};
constexpr Export kExports[] = {
    {"cfgGetDword", 1},  {"cfgGetItem", 2}, {"cfgGetString", 3}, {"cfgRemoveValue", 4},
    {"cfgSetDword", 5},  {"cfgSetItem", 6}, {"cfgSetString", 7}, {"morvixGetLibraryVersion", 8},
};

// Loads the module afresh for each test on top of the hive fixture; a failed load stops the test
// in SetUp, so TearDown frees the module only when it was loaded.
class Dll : public HiveTest {
 protected:
  void SetUp() override {
    HiveTest::SetUp();
    module_ = LoadLibraryA("morvix.dll");
    ASSERT_NE(module_, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
    HiveTest::TearDown();
  }
  // Looks up an export by name and casts it to the declared type of the same entry point, so calls
  // through it are checked against the header's signature; a missing export gives null.
  template <class Function>
  Function* entry(const char* name) {
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

  HMODULE module_ = nullptr;
};

TEST_F(Dll, ExportsEachEntryPointByNameAndByOrdinal) {
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.name);
    const FARPROC byName = GetProcAddress(module_, e.name);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(e.ordinal)), byName);
  }
  // Ordinal 9 is one past the last entry of the table, so the module must export nothing beyond
  // these eight.
  EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(9)), nullptr);
}

TEST_F(Dll, WorksThroughTheLoadedModuleAndSharesTheHeapWithTheSupportLibrary) {
  auto* version = entry<decltype(morvixGetLibraryVersion)>("morvixGetLibraryVersion");
  auto* setDword = entry<decltype(cfgSetDword)>("cfgSetDword");
  auto* getDword = entry<decltype(cfgGetDword)>("cfgGetDword");
  auto* setString = entry<decltype(cfgSetString)>("cfgSetString");
  auto* getString = entry<decltype(cfgGetString)>("cfgGetString");
  auto* setItem = entry<decltype(cfgSetItem)>("cfgSetItem");
  auto* getItem = entry<decltype(cfgGetItem)>("cfgGetItem");
  auto* remove = entry<decltype(cfgRemoveValue)>("cfgRemoveValue");
  EXPECT_STREQ(version(), "1.6.0");

  int failed = 1;
  ASSERT_EQ(setDword("Dll/Test", "n", -42, log_.stream()), 0);
  // Written with "/" and "n", read with "\\" and "N": the lookup must treat both separators alike
  // and ignore the case of the name.
  EXPECT_EQ(getDword("Dll\\Test", "N", &failed, log_.stream()), -42);
  EXPECT_EQ(failed, 0);

  // Blocks that morvix.dll allocates are released by tamrel.dll.
  ASSERT_EQ(setString("Dll/Test", "s", "text", log_.stream()), 0);
  char* text = getString("Dll/Test", "s", log_.stream());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "text");
  allocmFreeFixed(text);
  // 4096 bytes of 0xA5 make an item larger than the text read buffer; it must come back byte for
  // byte.
  const std::vector<unsigned char> bytes(4096, 0xA5);
  const Item stored{static_cast<uint32_t>(bytes.size()), const_cast<unsigned char*>(bytes.data())};
  ASSERT_EQ(setItem("Dll/Test", "i", &stored, log_.stream()), 0);
  Item* read = getItem("Dll/Test", "i", log_.stream());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(read->data, read->data + read->length), bytes);
  // The item comes from the loaded module and is released here by the support library, crossing
  // the same heap boundary as the text above.
  itemKill(read);

  // A null name removes the whole key tree under "Dll", so the read below fails, returns -1 and
  // writes the only log line of the test.
  EXPECT_EQ(remove("Dll", nullptr, log_.stream()), 0);
  EXPECT_EQ(getDword("Dll/Test", "n", &failed, log_.stream()), -1);
  EXPECT_EQ(log_.take(), "Failed to find registry key\n");
}

// A failure through the loaded module sets the errno that the calling
// program reads: this program's (msvcrt.dll's, as mingw-w64 links it) and
// that of a program of the Universal C Runtime; a success leaves both.
TEST_F(Dll, FailuresSetTheErrnoOfTheCallersCRuntime) {
  const HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
  ASSERT_NE(ucrt, nullptr);
  using ErrnoLocation = int*(__cdecl*)(void);
  const auto ucrtErrno = reinterpret_cast<ErrnoLocation>(
      reinterpret_cast<void*>(GetProcAddress(ucrt, "_errno")));
  ASSERT_NE(ucrtErrno, nullptr);
  ASSERT_NE(ucrtErrno(), &errno);  // two C runtimes, two errno

  auto* setDword = entry<decltype(cfgSetDword)>("cfgSetDword");
  auto* getDword = entry<decltype(cfgGetDword)>("cfgGetDword");
  auto* getItem = entry<decltype(cfgGetItem)>("cfgGetItem");
  int failed = 0;
  // Each case makes one call fail for one reason and names the errno both C runtimes must then
  // hold.
  const struct {
    const char* what;
    std::function<bool()> call;
    int error;
  } cases[] = {
      {"not set",
       [&] {
         getDword("Dll/Missing", "n", &failed, nullptr);
         return failed == 1;
       },
       ENOENT},
      {"no path", [&] { return setDword(nullptr, "n", 1, nullptr) == -1; }, EINVAL},
      {"another type", [&] { return getItem("Dll", "n", nullptr) == nullptr; }, ENOMSG},
  };
  ASSERT_EQ(setDword("Dll", "n", 1, nullptr), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both errno are set to a value no case expects, so a match afterwards can only come from the
    // call.
    errno = EDOM;
    *ucrtErrno() = EDOM;
    EXPECT_TRUE(c.call());
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(*ucrtErrno(), c.error);
  }
  // After the failures, a read and a write that succeed must leave both errno exactly as they were
  // set here.
  errno = EDOM;
  *ucrtErrno() = EDOM;
  EXPECT_EQ(getDword("Dll", "n", &failed, nullptr), 1);
  EXPECT_EQ(setDword("Dll/New", "n", 2, nullptr), 0);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(*ucrtErrno(), EDOM);
  FreeLibrary(ucrt);
}

TEST_F(Dll, VersionRecordThroughThePlatformApi) {
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(module_, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  // The size is checked first because the record is read into a buffer of exactly that size.
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> record(size);
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, record.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(record.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  // This signature marks a valid fixed-information block; the numeric fields below are only
  // trusted once it matches.
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);           // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileOS, DWORD{VOS_NT_WINDOWS32});
  EXPECT_EQ(fixed->dwFileType, DWORD{VFT_DLL});

  const std::pair<const char*, const char*> strings[] = {
      {"CompanyName", "Quillmar"},         {"FileDescription", "morvix"},
      {"InternalName", "morvix"},          {"FileVersion", "1.6.0"},
      {"OriginalFilename", "morvix.dll"},  {"ProductName", "Quillmar morvix"},
  };
  for (const auto& [name, expected] : strings) {
    // Each string is looked up under one language and code page block, which must be the same pair
    // that the Translation entry at the end reports.
    const std::string query = std::string("\\StringFileInfo\\040904b0\\") + name;
    char* value = nullptr;
    ASSERT_TRUE(VerQueryValueA(record.data(), query.c_str(), reinterpret_cast<void**>(&value),
                               &length))
        << name;
    EXPECT_STREQ(value, expected) << name;
  }
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueA(record.data(), "\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  // Translation holds pairs of words, first the language and then the code page; only the first
  // pair is checked.
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);
}

}  // namespace
