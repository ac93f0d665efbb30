// Which of the fleet's settings a machine takes: its host over its groups,
// in their order, over all; scopes of other machines and groups unseen.

#include "fleet_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvix::fleet {
namespace {

FleetSetting setting(Scope scope, const std::string& key, const std::string& name, char data) {
  return {{std::move(scope), "Software\\Quillmar\\" + key, name},
          {name, REG_BINARY, std::string(1, data)}};
}

TEST(FleetView, TheHostWinsOverItsGroupsInOrderOverAll) {
  const Scope all{Scope::Kind::kAll, ""};
  const Scope canary{Scope::Kind::kGroup, "canary"};
  const Scope web{Scope::Kind::kGroup, "web"};
  const Scope h1{Scope::Kind::kHost, "h1"};
  const std::vector<FleetSetting> settings = {
      setting(all, "App", "OnlyAll", 'a'),
      setting(all, "App", "Web", 'a'),
      setting(web, "APP", "web", 'w'),
      setting(web, "App", "Both", 'w'),
      setting(canary, "App", "Both", 'c'),
      setting(all, "App", "Host", 'a'),
      setting(canary, "App", "Host", 'c'),
      setting(h1, "App", "HOST", 'h'),
      setting({Scope::Kind::kHost, "h2"}, "App", "Other host", '2'),
      setting({Scope::Kind::kGroup, "db"}, "App", "Other group", 'd'),
  };
  struct Expected {
    const char* name;
    char data;
    std::vector<Scope> covered;
  };
  const Expected expected[] = {
      {"Both", 'c', {web}},  // canary comes before web in the member record
      {"Host", 'h', {canary, all}},
      {"OnlyAll", 'a', {}},
      {"Web", 'w', {all}},
  };
  const FleetView view = viewOf(settings, "h1", {"canary", "web"});
  ASSERT_EQ(view.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const auto found = view.find(identityOf("software\\quillmar\\app", e.name));
    ASSERT_NE(found, view.end());
    EXPECT_EQ(found->second.setting.value.data, std::string(1, e.data));
    EXPECT_EQ(found->second.covered, e.covered);
  }
  // In no group: only the host's values and all's.
  const FleetView alone = viewOf(settings, "h1", {});
  EXPECT_EQ(alone.count(identityOf("Software\\Quillmar\\App", "Both")), 0u);
  EXPECT_EQ(alone.at(identityOf("Software\\Quillmar\\App", "Web")).setting.value.data, "a");
  EXPECT_EQ(alone.at(identityOf("Software\\Quillmar\\App", "Host")).covered,
            std::vector<Scope>{all});
}

}  // namespace
}  // namespace morvix::fleet
