// A registry file into a scope of the fleet: each etcd key once, removals
// only of what is there, and [-KEY] as the removal of the keys it covers.

#include "fleet_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvix::fleet {
namespace {

// Adds the REGEDIT4 header the parser needs. A parse failure is reported through EXPECT_TRUE, not
// ASSERT, so whatever changes holds is still returned.
std::vector<tool::RegChange> parsed(const std::string& lines) {
  std::vector<tool::RegChange> changes;
  std::string error;
  EXPECT_TRUE(tool::parseRegFile("REGEDIT4\r\n" + lines, changes, error)) << error;
  return changes;
}

TEST(FleetImport, OneTransactionOfSingleKeysEachOnce) {
  const Scope canary{Scope::Kind::kGroup, "canary"};
  const std::string base = "/morvix/v1/values/group/canary/";
  // appx/kept starts like App but is another key, so [-App] must leave it, while app\sub/deep lies
  // below App and goes with it.
  const std::vector<std::string> existing = {
      base + "app/old",       base + "app\\sub/deep", base + "appx/kept",
      base + "other/dropped", base + "other/kept",
  };
  const FleetImport plan = planFleetImport(kDefaultPrefix, canary,
                                           parsed("[HKLM\\Software\\Quillmar\\Other]\r\n"
                                                  "\"New\"=dword:1\r\n"
                                                  "\"New\"=dword:2\r\n"  // the last one counts
                                                  "\"Dropped\"=-\r\n"
                                                  "\"Never there\"=-\r\n"  // nothing to remove
                                                  "[-HKLM\\Software\\Quillmar\\App]\r\n"
                                                  "[HKLM\\Software\\Quillmar\\App\\Sub]\r\n"
                                                  "\"Again\"=\"after the removal\"\r\n"),
                                           existing);
  std::vector<std::string> lines;
  for (const EtcdChange& change : plan.changes) {
    lines.push_back((change.kind == EtcdChange::Kind::kPut ? "put " : "delete ") + change.key);
  }
  // The expected list is in key order, one entry for each etcd key. New appears once with its last
  // value, and Again is put although App was removed earlier in the file. Never there was not
  // present, so it is not deleted.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "delete " + base + "app/old",
                       "put " + base + "app\\sub/again",
                       "delete " + base + "app\\sub/deep",
                       "delete " + base + "other/dropped",
                       "put " + base + "other/new",
                   }));
  EXPECT_EQ(plan.valuesWritten, 2);
  // Written counts New and Again, and removed counts old, deep and dropped.
  EXPECT_EQ(plan.valuesRemoved, 3);
  // [-App] empties both App's own prefix and the prefix of the keys below it.
  EXPECT_EQ(plan.emptiedPrefixes, (std::vector<std::string>{base + "app/", base + "app\\"}));
  for (const EtcdChange& change : plan.changes) {
    if (change.key == base + "other/new") {
      EXPECT_NE(change.value.find("dword:00000002"), std::string::npos);
    }
  }
}

TEST(FleetImport, RemovingTheRootEmptiesTheScope) {
  const Scope all{Scope::Kind::kAll, ""};
  const FleetImport plan =
      planFleetImport(kDefaultPrefix, all, parsed("[-HKLM\\Software\\Quillmar]\r\n"),
                      {"/morvix/v1/values/all/a/b", "/morvix/v1/values/all//n"});
  // Removing the root deletes both keys of the scope, the root's own value //n among them, and
  // empties the whole scope's prefix.
  EXPECT_EQ(plan.changes.size(), 2u);
  EXPECT_EQ(plan.emptiedPrefixes, (std::vector<std::string>{"/morvix/v1/values/all/"}));
}

}  // namespace
}  // namespace morvix::fleet
