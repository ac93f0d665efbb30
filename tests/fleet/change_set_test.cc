// A change set's record, its id, and the history keys of the values it
// touched: every byte through the record and back, and the forms refused.

#include "change_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_words.h"

namespace morvix::fleet {
namespace {

// Keys built from this prefix begin /morvix/v1/, so the expected strings below spell that out.
constexpr std::string_view kPrefix = kDefaultPrefix;

TEST(ChangeSets, EveryByteSurvivesTheRecord) {
  ChangeSet set;
  set.id = "20261214-103400-3fa9c1";
  set.who = "CN with spaces, %25 and \xC3\xA9";
  set.authenticated = true;
  set.time = 1797244889;
  set.scope = {Scope::Kind::kGroup, "canary"};
  set.command = "set-string App Title 'two words'";
  set.comment = "line one\nline two\r\n\t%";
  set.origin = "rollback of 20261213-090000-00aa11";
  std::string everyByte;
  // All 256 byte values, NUL and the high half included, go into one change's after value, so the
  // escaping is exercised on each of them.
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  set.changes = {{"/morvix/v1/values/group/canary/app/title", std::nullopt, everyByte},
                 {"/morvix/v1/values/group/canary/app/gone", std::string(), std::nullopt},
                 {"/morvix/v1/members/h 1", std::string("g1\ng2\n"), std::string("g1\n")}};
  const std::string record = encodeChangeSet(set, true);
  // The record may hold only line feeds and printable ASCII, so tabs, carriage returns, the UTF-8
  // in who and every raw byte of a value must come out escaped.
  for (const char c : record) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << int(byte);
  }
  ChangeSet back;
  std::string error;
  ASSERT_TRUE(decodeChangeSet(record, back, error)) << error;
  EXPECT_EQ(back.id, set.id);
  EXPECT_EQ(back.who, set.who);
  EXPECT_TRUE(back.authenticated);
  EXPECT_EQ(back.time, set.time);
  EXPECT_EQ(back.scope, set.scope);
  EXPECT_EQ(back.command, set.command);
  EXPECT_EQ(back.comment, set.comment);
  EXPECT_EQ(back.origin, set.origin);
  ASSERT_EQ(back.changes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.changes[i].key, set.changes[i].key);
    EXPECT_EQ(back.changes[i].before, set.changes[i].before);  // an empty value is not none
    EXPECT_EQ(back.changes[i].after, set.changes[i].after);
  }
  // The summary is the same without the changes, with the values it names.
  set.values = {"width", "@", "a%2Fb"};
  // With false, the change blocks are left out and decoding gives no changes, while the comment
  // and the names in values, an escaped one among them, read back unchanged.
  ASSERT_TRUE(decodeChangeSet(encodeChangeSet(set, false), back, error)) << error;
  EXPECT_EQ(back.comment, set.comment);
  EXPECT_TRUE(back.changes.empty());
  EXPECT_EQ(back.values, set.values);
}

TEST(ChangeSets, TheRecordIsItsSchemasTextForm) {
  ChangeSet set;
  set.id = "20261214-103400-3fa9c1";
  set.who = "alice";
  set.time = 1765708440;
  set.scope = {Scope::Kind::kAll, ""};
  set.command = "set-dword App Width 5";
  set.changes = {{"/k", std::nullopt, std::string("a\r\n\"b\"")}};
  // The text form is a line naming the schema, then one name: value line for each field. Strings
  // are quoted, with backslash escapes for carriage return, line feed and quote, and each change
  // is an indented block. Here authenticated, comment, origin and the absent before are unset and
  // write no line.
  EXPECT_EQ(encodeChangeSet(set, true),
            "# morvix.fleet.records.ChangeSet\n"
            "id: \"20261214-103400-3fa9c1\"\n"
            "who: \"alice\"\n"
            "time: 1765708440\n"
            "scope: \"all\"\n"
            "command: \"set-dword App Width 5\"\n"
            "change {\n"
            "  key: \"/k\"\n"
            "  after: \"a\\r\\n\\\"b\\\"\"\n"
            "}\n");
}

TEST(ChangeSets, EarlierRecordsStayReadable) {
  // As the records were written before the schema: one field a line.
  const std::string record =
      "id 20261214-103400-3fa9c1\nwho CN%20with%20spaces\nauthenticated yes\ntime 1765708440\n"
      "scope group/canary\ncommand set-dword%20App%20Width%205\ncomment why%0Anot\n"
      "origin rollback%20of%2020261213-090000-00aa11\n"
      "change /morvix/v1/values/group/canary/app/width\n"
      "before =[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]%0D%0A\"Width\"=dword:00000004%0D%0A\n"
      "after \n"
      "change /morvix/v1/members/h1\nbefore \nafter =g1%0A\n";
  // In the old form every value is percent-escaped: who CN%20with%20spaces reads as CN with
  // spaces, comment why%0Anot as two lines, and scope group/canary as the group canary.
  ChangeSet set;
  std::string error;
  ASSERT_TRUE(decodeChangeSet(record, set, error)) << error;
  EXPECT_EQ(set.id, "20261214-103400-3fa9c1");
  EXPECT_EQ(set.who, "CN with spaces");
  EXPECT_TRUE(set.authenticated);
  EXPECT_EQ(set.time, 1765708440);
  EXPECT_EQ(set.scope, (Scope{Scope::Kind::kGroup, "canary"}));
  EXPECT_EQ(set.command, "set-dword App Width 5");
  EXPECT_EQ(set.comment, "why\nnot");
  EXPECT_EQ(set.origin, "rollback of 20261213-090000-00aa11");
  ASSERT_EQ(set.changes.size(), 2u);
  EXPECT_EQ(set.changes[0].before,
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\App]\r\n\"Width\"=dword:00000004\r\n");
  // In before and after, a leading = marks a value, so a bare after with nothing past its space
  // reads as none, while =g1%0A reads as g1 and a line feed.
  EXPECT_EQ(set.changes[0].after, std::nullopt);
  EXPECT_EQ(set.changes[1].before, std::nullopt);
  EXPECT_EQ(set.changes[1].after, "g1\n");
  // Written again, it is in the new form, and reads back the same.
  ChangeSet again;
  ASSERT_TRUE(decodeChangeSet(encodeChangeSet(set, true), again, error)) << error;
  EXPECT_EQ(again.comment, set.comment);
  EXPECT_EQ(again.changes[1].after, set.changes[1].after);
  // A history key's summary too.
  ASSERT_TRUE(decodeChangeSet("id x\ntime 1\nscope all\nvalue width\nvalue @\n", set, error))
      << error;
  // Each old-form value line adds one name to values in order, and @ stays as written.
  EXPECT_EQ(set.values, (std::vector<std::string>{"width", "@"}));
}

TEST(ChangeSets, WhatIsNotARecordIsRefused) {
  // head holds the three fields a record needs, id, time and scope, and is accepted alone, so each
  // refusal below comes from what was left out or added.
  const std::string head = "id x\ntime 1\nscope all\n";
  ChangeSet set;
  std::string error;
  ASSERT_TRUE(decodeChangeSet(head, set, error)) << error;
  // Old-form refusals, in order: no text; each needed field missing in turn; an unknown scope; a
  // negative time; authenticated maybe; an unknown field; a change with no before or after; one
  // without after; after ahead of before; a before without =; a bad percent escape; an empty
  // change key; an empty value name.
  for (const std::string& bad : std::vector<std::string>{
           std::string(), "time 1\nscope all\n", "id x\nscope all\n", "id x\ntime 1\n",
           head + "scope everyone\n", head + "time -1\n", head + "authenticated maybe\n",
           head + "colour blue\n", head + "change k\n", head + "change k\nbefore \n",
           head + "change k\nafter \nbefore \n", head + "change k\nbefore x\nafter \n",
           head + "change k\nbefore =%ZZ\nafter \n", head + "change \nbefore \nafter \n",
           head + "value \n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeChangeSet(bad, set, error));
    EXPECT_FALSE(error.empty());
  }
  const std::string header = "# morvix.fleet.records.ChangeSet\n";
  const std::string fine = header + "id: \"x\"\ntime: 1\nscope: \"all\"\n";
  ASSERT_TRUE(decodeChangeSet(fine, set, error)) << error;
  // New-form refusals: the header alone, each needed field missing, an unknown scope, a negative
  // time, an unquoted maybe, an unclosed change block, a change with no key, an empty value name,
  // a before holding %ZZ\q, and a header naming the AgentReport schema.
  for (const std::string& bad : std::vector<std::string>{
           header, header + "time: 1\nscope: \"all\"\n", header + "id: \"x\"\nscope: \"all\"\n",
           header + "id: \"x\"\ntime: 1\n", fine + "scope: \"everyone\"\n",
           fine + "time: -1\n", fine + "authenticated: maybe\n", fine + "change {\n",
           fine + "change {\n  before: \"x\"\n}\n", fine + "value: \"\"\n",
           fine + "change {\n  key: \"k\"\n  before: \"%ZZ\\q\"\n}\n",
           "# morvix.fleet.records.AgentReport\nid: \"x\"\ntime: 1\nscope: \"all\"\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeChangeSet(bad, set, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(ChangeSets, IdsSayWhenTheyWereMade) {
  // An id is the UTC time as YYYYMMDD-HHMMSS, then the random part as six lowercase hex digits,
  // and timeOfChangeSetId reads the time back out of it.
  EXPECT_EQ(newChangeSetId(1797244889, 0x3fa9c1), "20261214-104129-3fa9c1");
  // Only the low 24 bits of the random part are kept, so 0xff000001 gives 000001.
  EXPECT_EQ(newChangeSetId(0, 0xff000001), "19700101-000000-000001");
  EXPECT_EQ(timeOfChangeSetId("20261214-104129-3fa9c1"), 1797244889);
  EXPECT_EQ(timeOfChangeSetId(newChangeSetId(1797244889, 7)), 1797244889);
  // Any id not in the exact form gives -1: five or seven hex digits, upper-case hex, a letter
  // among the digits, another separator, month 13, hour 25, or a path.
  for (const char* bad :
       {"", "20261214-103449-3fa9c", "20261214-103449-3FA9C1", "2026121x-103449-3fa9c1",
        "20261214_103449-3fa9c1", "20261314-103449-3fa9c1", "20261214-253449-3fa9c1",
        "20261214-103449-3fa9c10", "../../../../etc/passwd"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(timeOfChangeSetId(bad), -1);
  }
  EXPECT_EQ(shownTime(1797244889), "2026-12-14 10:41:29 UTC");
}

TEST(ChangeSets, HistoryKeysNameTheKeyTheScopeAndTheChangeSet) {
  struct Case {
    std::string fullKeyPath;
    Scope scope;
    const char* key;
  };
  // A history key is the prefix, then history/, then the path below Software\Quillmar folded to
  // lower case, with / and space percent-escaped but backslash kept, then the scope's text and the
  // id. The root's empty path gives history//.
  const Case cases[] = {
      {"Software\\Quillmar\\My App\\Window",
       {Scope::Kind::kAll, ""},
       "/morvix/v1/history/my%20app\\window/all/ID"},
      {"Software\\Quillmar",
       {Scope::Kind::kGroup, "canary"},
       "/morvix/v1/history//group/canary/ID"},
      {"Software\\Quillmar\\A/B",
       {Scope::Kind::kHost, "h1"},
       "/morvix/v1/history/a%2Fb/host/h1/ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(historyKey(kPrefix, c.fullKeyPath, c.scope, "ID"), c.key);
    Scope scope;
    std::string id;
    ASSERT_TRUE(historyEntryOf(kPrefix, c.key, scope, id));
    EXPECT_EQ(scope, c.scope);
    EXPECT_EQ(id, "ID");
    // The key's own range holds it, and so do the ranges of the key and below.
    for (const bool below : {false, true}) {
      bool inside = false;
      for (const std::string& range : historyRanges(kPrefix, c.fullKeyPath, below)) {
        inside = inside || std::string(c.key).rfind(range, 0) == 0;
      }
      EXPECT_TRUE(inside) << below;
    }
  }
  // A key's own range leaves out the keys below it and those that only
  // begin with its name.
  EXPECT_EQ(historyRanges(kPrefix, "Software\\Quillmar\\App", false),
            std::vector<std::string>{"/morvix/v1/history/app/"});
  // With below set, a second range ending in a backslash covers subkeys such as app\sub, while the
  // slash after app keeps appx out of both ranges.
  EXPECT_EQ(historyRanges(kPrefix, "Software\\Quillmar\\App", true),
            (std::vector<std::string>{"/morvix/v1/history/app/", "/morvix/v1/history/app\\"}));
  // For the root, a single range covers the whole history, so below adds nothing.
  EXPECT_EQ(historyRanges(kPrefix, "Software\\Quillmar", true),
            std::vector<std::string>{"/morvix/v1/history/"});
  // An empty value name becomes @, and other names are folded and escaped, so Width/2 becomes
  // width%2F2.
  EXPECT_EQ(historyValueName(""), "@");
  EXPECT_EQ(historyValueName("Width/2"), "width%2F2");
  Scope scope;
  std::string id;
  // Refused: a values key, a key with no id, an unknown scope kind, an empty id, and a key with no
  // scope.
  for (const char* bad : {"/morvix/v1/values/all/app/w", "/morvix/v1/history/app/all",
                          "/morvix/v1/history/app/everyone/ID", "/morvix/v1/history/app/all/",
                          "/morvix/v1/history/app"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(historyEntryOf(kPrefix, bad, scope, id));
  }
}

TEST(ShellWords, JoinedWordsSplitBackIntoThemselves) {
  const std::vector<std::vector<std::string>> cases = {
      {"set-dword", "App", "Width", "5"},
      {"set-string", "App", "Title", "two words"},
      {"set-string", "App", "it's", "", "$HOME", "a\\b", "\"q\"", "tab\there"},
  };
  // Each word list, holding an empty word, quotes, $HOME, a backslash and a tab, must split back
  // unchanged from its joined line.
  for (const auto& words : cases) {
    const std::string line = tool::joinShellWords(words);
    SCOPED_TRACE(line);
    std::vector<std::string> back;
    std::string error;
    ASSERT_TRUE(tool::splitShellWords(line, back, error)) << error;
    EXPECT_EQ(back, words);
  }
  // Words that need no quoting are joined with single spaces, as they are.
  EXPECT_EQ(tool::joinShellWords({"set-dword", "App", "Width", "5"}), "set-dword App Width 5");
}

}  // namespace
}  // namespace morvix::fleet
