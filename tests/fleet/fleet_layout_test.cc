// Where the fleet's settings lie in etcd and how each is written there: the
// keys two spellings share, and every registry type through a value and back.

#include "fleet_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_paths.h"
#include "registry_names.h"

namespace morvix::fleet {
namespace {

// Keys built from this prefix begin /morvix/v1/, as the expected strings show.
constexpr std::string_view kPrefix = kDefaultPrefix;

// The bytes of a literal, NULs inside included, without the terminator
// that the compiler adds.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the added terminator, so N - 1 keeps inner NULs and any \0 written in the literal but
  // drops that terminator.
  return std::string(literal, N - 1);
}

TEST(FleetScopes, ParseAndPrint) {
  struct Case {
    const char* text;
    bool valid;
    Scope scope;
  };
  // Scope text is case-sensitive. It is all, or group/ or host/ followed by a name such as
  // web-eu.1_a. An empty name, a second slash, a space or an unknown kind is refused with a
  // message.
  const Case cases[] = {
      {"all", true, {Scope::Kind::kAll, ""}},
      {"group/web-eu.1_a", true, {Scope::Kind::kGroup, "web-eu.1_a"}},
      {"host/3f2a9c", true, {Scope::Kind::kHost, "3f2a9c"}},
      {"group/", false, {}},
      {"group/a/b", false, {}},
      {"host/has space", false, {}},
      {"ALL", false, {}},
      {"cluster/x", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scope scope;
    std::string error;
    ASSERT_EQ(parseScope(c.text, scope, error), c.valid) << error;
    if (c.valid) {
      EXPECT_EQ(scope, c.scope);
      EXPECT_EQ(scopeText(scope), c.text);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  // A plain name has at most 64 characters, so 65 is refused.
  EXPECT_FALSE(isPlainName(std::string(65, 'a')));
  EXPECT_TRUE(isPlainName(std::string(64, 'a')));
}

TEST(FleetScopes, TheHostWinsThenTheGroupsInOrderThenAll) {
  // Scopes come from most to least specific: the host, then the groups in the order given, then
  // all.
  const std::vector<Scope> scopes = scopesOf("h1", {"canary", "web"});
  const std::vector<Scope> expected = {{Scope::Kind::kHost, "h1"},
                                       {Scope::Kind::kGroup, "canary"},
                                       {Scope::Kind::kGroup, "web"},
                                       {Scope::Kind::kAll, ""}};
  EXPECT_EQ(scopes, expected);
}

TEST(FleetKeys, FoldedAndEscapedSoThatTwoSpellingsAreOneKey) {
  const Scope all{Scope::Kind::kAll, ""};
  struct Case {
    SettingPlace place;
    const char* key;
  };
  // Both the key path below Software\Quillmar and the value name are folded to lower case, so both
  // spellings of MyApp\Window Width give one key. An empty name becomes @, and the root gives an
  // empty path, as in //n.
  const Case cases[] = {
      {{all, "Software\\Quillmar\\MyApp\\Window", "Width"},
       "/morvix/v1/values/all/myapp\\window/width"},
      {{all, "Software\\Quillmar\\MYAPP\\window", "WIDTH"},
       "/morvix/v1/values/all/myapp\\window/width"},
      {{all, "Software\\Quillmar\\MyApp", ""}, "/morvix/v1/values/all/myapp/@"},
      {{all, "Software\\Quillmar", "n"}, "/morvix/v1/values/all//n"},
      {{{Scope::Kind::kGroup, "web"}, "Software\\Quillmar\\a/b", "x/y%z@ w"},
       "/morvix/v1/values/group/web/a%2Fb/x%2Fy%25z%40%20w"},
      {{{Scope::Kind::kHost, "h1"},
        "Software\\Quillmar\\Gr\xc3\xbc\xc3\x9f"
        "e",
        "a\\b\n"},
       "/morvix/v1/values/host/h1/gr%C3%BC%C3%9Fe/a%5Cb%0A"},
  };
  // /, %, @, space, a backslash in a name, line feed and non-ASCII bytes become %XX in upper-case
  // hex, so x/y%z@ w becomes x%2Fy%25z%40%20w. A name @ therefore cannot clash with the empty
  // name, and a backslash in the path stays as the separator.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(settingKey(kPrefix, c.place), c.key);
    // And back, folded: the place that a removal's key alone tells.
    SettingPlace back;
    ASSERT_TRUE(placeOfKey(kPrefix, c.key, back));
    EXPECT_EQ(back.scope, c.place.scope);
    const std::string caller = morvix::tool::callerPathOf(c.place.fullKeyPath);
    // placeOfKey can give back only the folded spellings, since the key holds nothing else. The
    // expected path is rebuilt from the folded caller path, and settingKey of the result gives the
    // same key.
    EXPECT_EQ(back.fullKeyPath,
              "Software\\Quillmar" + (caller.empty() ? "" : "\\" + registry_names::folded(caller)));
    EXPECT_EQ(back.name, registry_names::folded(c.place.name));
    EXPECT_EQ(settingKey(kPrefix, back), c.key);
  }
  // scopePrefix joins the prefix directly to values/ and the scope's text, with a slash after it.
  EXPECT_EQ(scopePrefix("/other/", all), "/other/values/all/");
}

TEST(FleetKeys, WhatIsNotASettingsKeyIsToldApart) {
  // Refused: a members key, a key that stops at the scope or at the key path, an empty value name,
  // an unknown scope kind, a truncated or non-hex escape, an empty path part from two backslashes,
  // and another prefix.
  for (const char* key : {"/morvix/v1/members/h1", "/morvix/v1/values/all",
                          "/morvix/v1/values/all/", "/morvix/v1/values/all/app",
                          "/morvix/v1/values/all/app/", "/morvix/v1/values/cluster/x/app/n",
                          "/morvix/v1/values/all/app/%4", "/morvix/v1/values/all/app/%zz",
                          "/morvix/v1/values/all/a\\\\b/n", "/other/values/all/app/n"}) {
    SCOPED_TRACE(key);
    SettingPlace place;
    EXPECT_FALSE(placeOfKey(kPrefix, key, place));
  }
}

TEST(FleetValues, EveryTypeSurvivesTheTripThroughEtcd) {
  const std::string binary("\x00\x01\xff\x7f", 4);
  // The values cover terminated, unterminated and NUL-holding strings, a short DWORD, each listed
  // type, an unknown type, empty data, 5000 bytes, and names with quotes, backslashes, UTF-8 and
  // bytes that are not UTF-8. Each must come back byte for byte.
  const std::vector<RegistryValue> values = {
      {"Title", REG_SZ, bytes("Hello, \"world\" \\ \n\r\0")},
      {"", REG_SZ, bytes("default\0")},
      {"Unterminated", REG_SZ, "abc"},
      {"Inner NUL", REG_SZ, bytes("a\0b\0")},
      {"Path", REG_EXPAND_SZ, bytes("%APPDATA%\\x\0")},
      {"List", REG_MULTI_SZ, bytes("a\0b\0\0")},
      {"Width", REG_DWORD, bytes("\x00\x05\x00\x00")},
      {"Short", REG_DWORD, bytes("\x01\x02")},
      {"Big", REG_QWORD, bytes("\x01\x02\x03\x04\x05\x06\x07\x08")},
      {"Bytes", REG_BINARY, binary},
      {"Empty", REG_BINARY, ""},
      {"Nothing", REG_NONE, ""},
      {"Odd type", 0x12345678, binary},
      {"Long", REG_BINARY, std::string(5000, '\xab')},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \"quoted\" \\",
       REG_SZ,
       bytes("Stra\xc3\x9f"
             "e\0")},
      {"Not UTF-8 \xff\xfe", REG_SZ, bytes("\xff\x80\0")},
  };
  const std::string keyPath = "Software\\Quillmar\\My App\\Sub";
  for (const RegistryValue& value : values) {
    SCOPED_TRACE(value.name);
    const SettingPlace place{{Scope::Kind::kGroup, "canary"}, keyPath, value.name};
    const std::string etcdKey = settingKey(kPrefix, place);
    // The etcd value is a .reg fragment carrying its own key path, which decodeSetting checks
    // against the etcd key. For Width, the bytes 00 05 00 00 are read little-endian and written as
    // dword:00000500.
    const std::string etcdValue = encodeSetting(keyPath, value);
    SettingPlace read;
    RegistryValue back;
    std::string error;
    ASSERT_TRUE(decodeSetting(kPrefix, etcdKey, etcdValue, read, back, error)) << error << "\n"
                                                                               << etcdValue;
    EXPECT_EQ(read.scope, place.scope);
    EXPECT_EQ(read.fullKeyPath, keyPath);
    EXPECT_EQ(read.name, value.name);
    EXPECT_EQ(back.name, value.name);
    EXPECT_EQ(back.type, value.type);
    EXPECT_EQ(back.data, value.data);
  }
  // Readable as etcdctl shows it.
  EXPECT_EQ(encodeSetting("Software\\Quillmar\\MyApp\\Window",
                          {"Width", REG_DWORD, bytes("\x00\x05\x00\x00")}),
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\MyApp\\Window]\r\n"
            "\"Width\"=dword:00000500\r\n");
}

TEST(FleetValues, AValueThatIsNotWhatItsKeySaysIsRefused) {
  const std::string key = "/morvix/v1/values/all/myapp/width";
  struct Case {
    const char* label;
    std::string etcdKey;
    std::string etcdValue;
  };
  // Refused: a value other than the key's name, another key path, two values, a removal, no key
  // line, text that is not .reg, nothing at all, a path outside Software\Quillmar, a key without a
  // scope, a bad scope, and another prefix.
  const Case cases[] = {
      {"another value", key, "[HKLM\\Software\\Quillmar\\MyApp]\r\n\"Height\"=dword:1\r\n"},
      {"another key", key, "[HKLM\\Software\\Quillmar\\Other]\r\n\"Width\"=dword:1\r\n"},
      {"two values", key,
       "[HKLM\\Software\\Quillmar\\MyApp]\r\n\"Width\"=dword:1\r\n\"Width\"=dword:2\r\n"},
      {"a removal", key, "[HKLM\\Software\\Quillmar\\MyApp]\r\n\"Width\"=-\r\n"},
      {"no key line", key, "\"Width\"=dword:1\r\n"},
      {"not a registry line", key, "1280"},
      {"empty", key, ""},
      {"outside the root", "/morvix/v1/values/all/x/width",
       "[HKLM\\Software\\Other\\x]\r\n\"Width\"=dword:1\r\n"},
      {"no scope", "/morvix/v1/values/width",
       "[HKLM\\Software\\Quillmar]\r\n\"Width\"=dword:1\r\n"},
      {"a bad scope", "/morvix/v1/values/group/a b/x/width",
       "[HKLM\\Software\\Quillmar\\x]\r\n\"Width\"=dword:1\r\n"},
      {"another prefix", "/other/values/all/myapp/width",
       "[HKLM\\Software\\Quillmar\\MyApp]\r\n\"Width\"=dword:1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SettingPlace place;
    RegistryValue value;
    std::string error;
    EXPECT_FALSE(decodeSetting(kPrefix, c.etcdKey, c.etcdValue, place, value, error));
    EXPECT_FALSE(error.empty());
  }
  SettingPlace place;
  RegistryValue value;
  std::string error;
  // The match ignores case and accepts the short HKLM root, so MYAPP and WIDTH still match
  // myapp/width.
  EXPECT_TRUE(decodeSetting(kPrefix, key,
                            "[HKLM\\Software\\Quillmar\\MYAPP]\r\n\"WIDTH\"=dword:1\r\n", place,
                            value, error))
      << error;
}

TEST(FleetMembers, GroupsInOrderInARecordOfTheirOwn) {
  const std::vector<std::string> groups = {"canary", "web", "eu-1"};
  EXPECT_EQ(memberKey(kPrefix, "h1"), "/morvix/v1/members/h1");
  // The new form is a schema line, then one quoted group: line for each group, in order.
  EXPECT_EQ(encodeMembers(groups),
            "# morvix.fleet.records.MemberRecord\n"
            "group: \"canary\"\ngroup: \"web\"\ngroup: \"eu-1\"\n");
  std::vector<std::string> read;
  std::string error;
  ASSERT_TRUE(decodeMembers(encodeMembers(groups), read, error)) << error;
  EXPECT_EQ(read, groups);
  ASSERT_TRUE(decodeMembers(encodeMembers({}), read, error)) << error;
  EXPECT_TRUE(read.empty());
  // The earlier form, one group a line, is still read.
  ASSERT_TRUE(decodeMembers("canary\nweb\neu-1\n", read, error)) << error;
  EXPECT_EQ(read, groups);
  // The old form drops blank lines and later repeats and keeps first-seen order, so a, blank, b, a
  // reads as a, b.
  ASSERT_TRUE(decodeMembers("a\n\nb\na\n", read, error));  // blank lines and repeats
  EXPECT_EQ(read, (std::vector<std::string>{"a", "b"}));
  // Empty text is a valid list with no groups.
  EXPECT_TRUE(decodeMembers("", read, error));
  EXPECT_TRUE(read.empty());
  // A bad group name is refused, and the message names it.
  EXPECT_FALSE(decodeMembers("good\nnot good\n", read, error));
  EXPECT_NE(error.find("not good"), std::string::npos);
  // In either form, a name that is not a group's is refused.
  EXPECT_FALSE(decodeMembers(encodeMembers({"good", "bad\nname"}), read, error));
  // The message shows the line feed escaped as backslash n, so it stays on one line.
  EXPECT_NE(error.find("bad\\nname"), std::string::npos) << error;
  // Refused: an unquoted group, another record's schema, and a stray closing brace.
  for (const char* bad : {"# morvix.fleet.records.MemberRecord\ngroup: canary\n",
                          "# morvix.fleet.records.AgentReport\nrevision: 1\ntime: 2\n",
                          "# morvix.fleet.records.MemberRecord\ngroup: \"a\"\n}\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeMembers(bad, read, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(FleetReports, WrittenAndReadBack) {
  AgentReport report{42, 1797220929, {}, 0, ""};
  EXPECT_EQ(encodeReport(report),
            "# morvix.fleet.records.AgentReport\nrevision: 42\ntime: 1797220929\n");
  // A skipped setting's key and reason are bytes like any other: a line
  // feed in a key stays inside its field.
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  // The fields in order are revision, time, the skipped settings as key, revision and reason, the
  // drift count, and the first drifted entry.
  report = {7,
            8,
            {{"/p/values/all/app/bad\nname", 7, "why: \"quoted\"\n"}, {everyByte, 6, everyByte}},
            3,
            "Software\\Quillmar\\App: Width\n"};
  const std::string text = encodeReport(report);
  size_t lines = 0;
  // Every byte is a line feed or printable ASCII, so the line feed in the key and the 256 raw
  // bytes are escaped inside quoted fields.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << int(byte);
    lines += c == '\n' ? 1 : 0;
  }
  EXPECT_EQ(lines, 15u) << text;  // the header, 2, two of 5 lines each, drift, its first
  AgentReport back;
  std::string error;
  ASSERT_TRUE(decodeReport(text, back, error)) << error;
  EXPECT_EQ(back.revision, report.revision);
  EXPECT_EQ(back.time, report.time);
  EXPECT_EQ(back.skipped, report.skipped);
  EXPECT_EQ(back.drift, report.drift);
  EXPECT_EQ(back.firstDrift, report.firstDrift);
  // A report at revision 0 says so.
  ASSERT_TRUE(decodeReport(encodeReport({0, 5, {}, 0, ""}), back, error)) << error;
  EXPECT_EQ(back.revision, 0);
  // Fields a later writer adds are passed over.
  ASSERT_TRUE(decodeReport(
      "# morvix.fleet.records.AgentReport\nrevision: 3\ntime: 4\nmood: \"fine\"\n", back, error))
      << error;
  EXPECT_EQ(back.revision, 3);
  // Refused: a missing revision or time, a negative or quoted revision, an unclosed skipped block,
  // and another record's schema.
  for (const char* bad :
       {"# morvix.fleet.records.AgentReport\n", "# morvix.fleet.records.AgentReport\ntime: 2\n",
        "# morvix.fleet.records.AgentReport\nrevision: 1\n",
        "# morvix.fleet.records.AgentReport\nrevision: -1\ntime: 2\n",
        "# morvix.fleet.records.AgentReport\nrevision: 1\ntime: 2\nskipped {\n",
        "# morvix.fleet.records.AgentReport\nrevision: \"x\"\ntime: 2\n",
        "# morvix.fleet.records.ChangeSet\nrevision: 1\ntime: 2\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeReport(bad, back, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(FleetReports, EarlierReportsAreStillRead) {
  struct Case {
    const char* text;
    AgentReport report;
  };
  // An old skipped line is a key, then at revision N, a colon and a reason. It is split at the
  // first colon after the revision, so no: really stays whole. A line without that part reads as
  // an empty key, revision 0, and the whole text as the reason.
  const Case cases[] = {
      {"revision 42\ntime 1797220929\n", {42, 1797220929, {}, 0, ""}},
      {"revision 7\ntime 8\nskipped /p/values/all/app/x at revision 7: why\n"
       "skipped /p/values/all/y at revision 6: no: really\nskipped odd\n"
       "drift 3 Software\\Quillmar\\App: Width\n",
       {7,
        8,
        {{"/p/values/all/app/x", 7, "why"}, {"/p/values/all/y", 6, "no: really"}, {"", 0, "odd"}},
        3,
        "Software\\Quillmar\\App: Width"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AgentReport back;
    std::string error;
    ASSERT_TRUE(decodeReport(c.text, back, error)) << error;
    EXPECT_EQ(back.revision, c.report.revision);
    EXPECT_EQ(back.time, c.report.time);
    EXPECT_EQ(back.skipped, c.report.skipped);
    EXPECT_EQ(back.drift, c.report.drift);
    EXPECT_EQ(back.firstDrift, c.report.firstDrift);
  }
  AgentReport back;
  std::string error;
  // Unlike the new form, the old form refuses an unknown line such as more. It also refuses drift
  // 0 with text and a drift that is not a number.
  for (const char* bad : {"", "revision 1\n", "time 2\n", "revision x\ntime 2\n",
                          "revision -1\ntime 2\n", "revision 1\ntime 2\nmore\n",
                          "revision 1\ntime 2\ndrift 0 x\n", "revision 1\ntime 2\ndrift x\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeReport(bad, back, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace morvix::fleet
