// What a user's layer over the machine's hive costs an unprivileged user:
// reads and writes through both layers beside the same calls on one hive.
//
//   morvix_layers_bench [google benchmark flags]     (as root)
//
// Root makes a machine hive of 100,000 values (100 keys of 1,000) in a
// temporary directory; each set of benchmarks then runs in a process of
// its own as the user nobody, with a home of its own:
//   MachineAlone    the machine's hive as the one hive (MORVIX_HIVE)
//   NoLayerFile     both layers, the user never having written
//   Layer1000       both layers, the user's holding 1,000 values of its own
//                   in one of the machine's keys (the hot key)
//   OwnHive1000     a hive of nobody's own holding those 1,000 values
//                   alone: what a write to a hive of the layer's size costs
// Cold reads visit the 100,000 values in a scattered order; hot reads the
// 1,000 of one key over and over, beside the floor of composing the path
// and looking it up in a hash map of those 1,000.

#include <benchmark/benchmark.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive_testing.h"
#include "morvix.h"
#include "registry.h"

namespace {

constexpr int kKeys = 100;
constexpr int kValuesPerKey = 1000;

// Stores `count` numbers in each of `keys` keys, Bench\Key<first>...,
// in one transaction.
bool fill(int first, int keys, int count, DWORD offset) {
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (transaction == INVALID_HANDLE_VALUE) return false;
  bool made = true;
  for (int k = first; k < first + keys && made; ++k) {
    HKEY key = nullptr;
    const std::string path = "Software\\Quillmar\\Bench\\Key" + std::to_string(k);
    made = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction,
                                   nullptr) == ERROR_SUCCESS;
    for (DWORD v = 0; v < DWORD(count) && made; ++v) {
      const std::string name = "Value" + std::to_string(v);
      const DWORD number = v + offset;
      made = RegSetValueExA(key, name.c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&number), 4) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
  }
  made = made && CommitTransaction(transaction);
  CloseHandle(transaction);
  return made;
}

struct Setting {
  std::string path, name, composed;
};

std::vector<Setting>& settings() {
  static std::vector<Setting> all;
  if (all.empty()) {
    for (int k = 0; k < kKeys; ++k) {
      for (int v = 0; v < kValuesPerKey; ++v) {
        const std::string path = "Bench/Key" + std::to_string(k);
        const std::string name = "Value" + std::to_string(v);
        all.push_back({path, name, "Software\\Quillmar\\Bench\\Key" + std::to_string(k) + "\\" +
                                       name});
      }
    }
  }
  return all;
}

void BM_CfgGetDword_Cold(benchmark::State& state) {
  size_t i = 0;
  int failed = 0;
  for (auto _ : state) {
    const Setting& s = settings()[(i++ * 7919) % settings().size()];
    benchmark::DoNotOptimize(cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr));
  }
  if (failed) state.SkipWithError("a read failed");
}

void BM_CfgGetDword_Hot(benchmark::State& state) {
  size_t i = 0;
  int failed = 0;
  for (auto _ : state) {
    const Setting& s = settings()[i++ % kValuesPerKey];
    benchmark::DoNotOptimize(cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr));
  }
  if (failed) state.SkipWithError("a read failed");
}

void BM_Floor_ComposeAndLookUp_Hot1000(benchmark::State& state) {
  std::unordered_map<std::string, int> map;
  for (int v = 0; v < kValuesPerKey; ++v) map.emplace(settings()[v].composed, 1);
  size_t i = 0;
  for (auto _ : state) {
    const Setting& s = settings()[i++ % kValuesPerKey];
    std::string composed;
    composed.reserve(sizeof "Software\\Quillmar\\" + s.path.size() + s.name.size() + 1);
    composed.append("Software\\Quillmar\\").append(s.path).append("\\").append(s.name);
    std::replace(composed.begin(), composed.end(), '/', '\\');
    benchmark::DoNotOptimize(map.find(composed));
  }
}

// Writes to the hot key's values, which the user's layer (or own hive)
// holds already.
void BM_CfgSetDword(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const Setting& s = settings()[i % kValuesPerKey];
    if (cfgSetDword(s.path.c_str(), s.name.c_str(), static_cast<int>(++i), nullptr) != 0) {
      state.SkipWithError("a write failed");
      break;
    }
  }
}

struct Run {
  const char* name;
  bool machineAlone;  // MORVIX_HIVE names the machine's hive
  bool ownHive;       // MORVIX_HIVE names a hive of nobody's own
  bool userValues;    // the user writes 1,000 values first
  bool writes;
};

// One set of benchmarks, as nobody in a process of its own.
void runAsNobody(const Run& run, const std::string& scratch) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const std::string home = scratch + "/home-" + run.name;
    setenv("HOME", home.c_str(), 1);
    if (run.machineAlone) setenv("MORVIX_HIVE", (scratch + "/machine").c_str(), 1);
    if (run.ownHive) setenv("MORVIX_HIVE", (home + "/own").c_str(), 1);
    hiveResetForTesting();
    if (run.userValues && !fill(0, 1, kValuesPerKey, 1)) _exit(2);
    const std::string prefix = std::string("BM_") + run.name;
    if (!run.ownHive) {
      benchmark::RegisterBenchmark((prefix + "/CfgGetDword_Cold").c_str(), BM_CfgGetDword_Cold);
    }
    benchmark::RegisterBenchmark((prefix + "/CfgGetDword_Hot").c_str(), BM_CfgGetDword_Hot);
    benchmark::RegisterBenchmark((prefix + "/Floor_ComposeAndLookUp_Hot1000").c_str(),
                                 BM_Floor_ComposeAndLookUp_Hot1000);
    if (run.writes) {
      benchmark::RegisterBenchmark((prefix + "/CfgSetDword").c_str(), BM_CfgSetDword)
          ->Iterations(2000);
    }
    benchmark::RunSpecifiedBenchmarks(prefix + "/");
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "morvix_layers_bench: run as root, to own the machine's hive\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/morvix-layers-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string scratch = pattern;
  chmod(pattern, 0755);
  setenv("MORVIX_MACHINE_HIVE", (scratch + "/machine").c_str(), 1);
  unsetenv("MORVIX_HIVE");
  hiveResetForTesting();
  if (!fill(0, kKeys, kValuesPerKey, 0)) return 1;
  const Run runs[] = {
      {"MachineAlone", true, false, false, false},
      {"NoLayerFile", false, false, false, false},
      {"Layer1000", false, false, true, true},
      {"OwnHive1000", false, true, true, true},
  };
  for (const Run& run : runs) {
    const std::string home = scratch + "/home-" + run.name;
    mkdir(home.c_str(), 0700);
    if (chown(home.c_str(), 65534, 65534) != 0) return 1;
    runAsNobody(run, scratch);
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
