// What a call costs on a hive of 100,000 values, beside the floor of an
// in-memory hash map lookup of the same composed path.
//
//   morvix_bench [google benchmark flags]
//
// The hive is made in a temporary directory (MORVIX_HIVE is set for the
// run) and removed afterwards. Writes are synced commits: their cost is the
// disk's.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "morvix.h"

namespace {

constexpr int kKeys = 100;
constexpr int kValuesPerKey = 1000;  // 100,000 values in all

struct Setting {
  std::string path;
  std::string name;
  std::string composed;  // what the library makes of path and name
};

std::vector<Setting>& settings() {
  static std::vector<Setting> all;
  return all;
}

// Visits the settings in a scattered order, so that neither the hash map
// nor the hive is read in the order it was filled.
const Setting& settingFor(size_t i) {
  const auto& all = settings();
  return all[(i * 7919) % all.size()];
}

void populate() {
  for (int k = 0; k < kKeys; ++k) {
    for (int v = 0; v < kValuesPerKey; ++v) {
      Setting s;
      s.path = "Bench/Key" + std::to_string(k);
      s.name = "Value" + std::to_string(v);
      s.composed = "Software\\Quillmar\\Bench\\Key" + std::to_string(k) + "\\" + s.name;
      if (cfgSetDword(s.path.c_str(), s.name.c_str(), v, stderr) != 0) std::exit(1);
      settings().push_back(std::move(s));
    }
    // One text and one block of 1 KiB beside each key's numbers.
    const std::string path = "Bench/Key" + std::to_string(k);
    const std::vector<unsigned char> block(1024, static_cast<unsigned char>(k));
    const Item item{static_cast<uint32_t>(block.size()), const_cast<unsigned char*>(block.data())};
    if (cfgSetString(path.c_str(), "Text", "a setting of moderate length", stderr) != 0 ||
        cfgSetItem(path.c_str(), "Block", &item, stderr) != 0) {
      std::exit(1);
    }
  }
}

// Every key's path, in a scattered order.
std::vector<std::string> scatteredKeyPaths() {
  std::vector<std::string> paths;
  for (size_t k = 0; k < kKeys; ++k) paths.push_back("Bench/Key" + std::to_string((k * 37) % kKeys));
  return paths;
}

void BM_Floor_UnorderedMapLookup(benchmark::State& state) {
  std::unordered_map<std::string, int> map;
  for (const Setting& s : settings()) map.emplace(s.composed, 1);
  size_t i = 0;
  for (auto _ : state) {
    auto found = map.find(settingFor(i++).composed);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Floor_UnorderedMapLookup);

void BM_CfgGetDword(benchmark::State& state) {
  size_t i = 0;
  int failed = 0;
  for (auto _ : state) {
    const Setting& s = settingFor(i++);
    benchmark::DoNotOptimize(cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr));
  }
  if (failed) state.SkipWithError("a read failed");
}
BENCHMARK(BM_CfgGetDword);

void BM_CfgGetDword_Threads(benchmark::State& state) {
  size_t i = state.thread_index() * 1000;
  int failed = 0;
  for (auto _ : state) {
    const Setting& s = settingFor(i++);
    benchmark::DoNotOptimize(cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr));
  }
}
BENCHMARK(BM_CfgGetDword_Threads)->Threads(2);

void BM_CfgSetDword(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const Setting& s = settingFor(i);
    if (cfgSetDword(s.path.c_str(), s.name.c_str(), int(i++), nullptr) != 0) {
      state.SkipWithError("a write failed");
    }
  }
}
BENCHMARK(BM_CfgSetDword)->Iterations(2000);

void BM_CfgGetString(benchmark::State& state) {
  const std::vector<std::string> paths = scatteredKeyPaths();
  size_t i = 0;
  for (auto _ : state) {
    char* text = cfgGetString(paths[i++ % kKeys].c_str(), "Text", nullptr);
    if (text == nullptr) state.SkipWithError("a read failed");
    allocmFreeFixed(text);
  }
}
BENCHMARK(BM_CfgGetString);

void BM_CfgGetItem_1KiB(benchmark::State& state) {
  const std::vector<std::string> paths = scatteredKeyPaths();
  size_t i = 0;
  for (auto _ : state) {
    Item* item = cfgGetItem(paths[i++ % kKeys].c_str(), "Block", nullptr);
    if (item == nullptr || item->length != 1024) state.SkipWithError("a read failed");
    itemKill(item);
  }
}
BENCHMARK(BM_CfgGetItem_1KiB);

// A tree of 1,000 keys below its root: 10 keys of 99 keys each. Making it
// is not timed; each key's deletion is a synced commit of its own.
void BM_CfgRemoveValue_TreeOf1000Keys(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    for (int c = 0; c < 10; ++c) {
      for (int g = 0; g < 99; ++g) {
        const std::string path = "Tree/c" + std::to_string(c) + "/g" + std::to_string(g);
        if (cfgSetDword(path.c_str(), "n", g, stderr) != 0) std::exit(1);
      }
    }
    state.ResumeTiming();
    if (cfgRemoveValue("Tree", nullptr, stderr) != 0) state.SkipWithError("removal failed");
  }
}
BENCHMARK(BM_CfgRemoveValue_TreeOf1000Keys)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/morvix-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string hive = std::string(pattern) + "/hklm";
  setenv("MORVIX_HIVE", hive.c_str(), 1);
  populate();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(pattern);
  return 0;
}
