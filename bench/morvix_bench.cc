// What a call costs on a hive of 100,000 values, beside two floors: an
// in-memory hash map lookup of the same composed path for reads, and one
// 4 KiB write with fdatasync in the hive's directory for writes.
//
//   morvix_bench [google benchmark flags]
//
// The hive is made in a temporary directory (MORVIX_HIVE is set for the
// run) and removed afterwards; a million values more are added to it part
// way through, and the benchmarks registered after that point measure the
// larger hive. Writes are synced commits: their cost is the disk's. Run as
// root, it also measures reads by an unprivileged process (the user
// nobody): once before the million are made, then over both while this
// process, a writer, has the hive open and again after it has left.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hive_testing.h"
#include "registry.h"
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

// Stores `count` numbers in each of `keys` keys below `root` (a full key
// path), in one transaction: one commit, one publish.
bool fill(const std::string& root, int keys, int count) {
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (transaction == INVALID_HANDLE_VALUE) return false;
  bool made = true;
  for (int k = 0; k < keys && made; ++k) {
    HKEY key = nullptr;
    const std::string path = root + "\\Key" + std::to_string(k);
    made = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction,
                                   nullptr) == ERROR_SUCCESS;
    for (DWORD v = 0; v < DWORD(count) && made; ++v) {
      const std::string name = "Value" + std::to_string(v);
      made = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                            4) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
  }
  made = made && CommitTransaction(transaction);
  CloseHandle(transaction);
  return made;
}

constexpr int kItems = 1000;

// 1,000 different blocks of 1 KiB in one key, stored in one transaction:
// more than one key's worth, so that a hot read of items is not a read of
// the same few.
bool fillItems() {
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (transaction == INVALID_HANDLE_VALUE) return false;
  HKEY key = nullptr;
  bool made = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\Items", 0, nullptr,
                                      0, KEY_ALL_ACCESS, nullptr, &key, nullptr, transaction,
                                      nullptr) == ERROR_SUCCESS;
  for (int i = 0; i < kItems && made; ++i) {
    const std::string name = "Item" + std::to_string(i);
    const std::vector<unsigned char> block(1024, static_cast<unsigned char>(i));
    made = RegSetValueExA(key, name.c_str(), 0, REG_BINARY, block.data(),
                          static_cast<DWORD>(block.size())) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  made = made && CommitTransaction(transaction);
  CloseHandle(transaction);
  return made;
}

// The settings of the hive; `write` stores them, too.
void describe(bool write) {
  if (write && !(fill("Software\\Quillmar\\Bench", kKeys, kValuesPerKey) && fillItems())) {
    std::exit(1);
  }
  for (int k = 0; k < kKeys; ++k) {
    for (int v = 0; v < kValuesPerKey; ++v) {
      Setting s;
      s.path = "Bench/Key" + std::to_string(k);
      s.name = "Value" + std::to_string(v);
      s.composed = "Software\\Quillmar\\Bench\\Key" + std::to_string(k) + "\\" + s.name;
      settings().push_back(std::move(s));
    }
    if (!write) continue;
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

// The floor of a hot read: the same 1,000 composed paths that the hot reads
// ask for, in a map of those alone, looked up over and over.
void BM_Floor_UnorderedMapLookup_Hot1000(benchmark::State& state) {
  std::unordered_map<std::string, int> map;
  for (int v = 0; v < kValuesPerKey; ++v) map.emplace(settings()[v].composed, 1);
  size_t i = state.thread_index() * 500;
  for (auto _ : state) {
    auto found = map.find(settings()[i++ % kValuesPerKey].composed);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Floor_UnorderedMapLookup_Hot1000)->Threads(1)->Threads(2);

// The same, with the path composed for each lookup as the library composes
// it: the root, the caller's path and the name, in a new block.
void BM_Floor_ComposeAndLookUp_Hot1000(benchmark::State& state) {
  std::unordered_map<std::string, int> map;
  for (int v = 0; v < kValuesPerKey; ++v) map.emplace(settings()[v].composed, 1);
  size_t i = state.thread_index() * 500;
  for (auto _ : state) {
    const Setting& s = settings()[i++ % kValuesPerKey];
    std::string composed;
    composed.reserve(sizeof "Software\\Quillmar\\" + s.path.size() + s.name.size() + 1);
    composed.append("Software\\Quillmar\\").append(s.path).append("\\").append(s.name);
    std::replace(composed.begin(), composed.end(), '/', '\\');
    auto found = map.find(composed);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Floor_ComposeAndLookUp_Hot1000)->Threads(1)->Threads(2);

std::string& hiveDirectory() {
  static std::string directory;
  return directory;
}

// What a synced write costs on this file system: the floor of a write.
void BM_Floor_Write4KiBAndFdatasync(benchmark::State& state) {
  const std::string path = hiveDirectory() + "/floor";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string page(4096, 'w');
  off_t at = 0;
  for (auto _ : state) {
    if (pwrite(fd, page.data(), page.size(), at) != 4096 || fdatasync(fd) != 0) {
      state.SkipWithError("the write failed");
    }
    at = (at + 4096) % (1 << 20);
  }
  close(fd);
  unlink(path.c_str());
}
BENCHMARK(BM_Floor_Write4KiBAndFdatasync)->Iterations(2000);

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

// A program's own settings, read over and over: 1,000 values of one key.
void BM_CfgGetDword_Hot(benchmark::State& state) {
  size_t i = state.thread_index() * 500;
  int failed = 0;
  for (auto _ : state) {
    const Setting& s = settings()[i++ % kValuesPerKey];
    benchmark::DoNotOptimize(cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr));
  }
  if (failed) state.SkipWithError("a read failed");
}
BENCHMARK(BM_CfgGetDword_Hot)->Threads(1)->Threads(2);

// One million values in 1,000 keys beside the 100,000, made in one
// transaction by the first benchmark that needs them. An unprivileged
// reader cannot make them: it runs after the owner has.
bool& mayMakeMillion() {
  static bool may = true;
  return may;
}
bool& millionThere() {
  static bool there = false;
  return there;
}
bool millionMade() {
  static const bool made = !mayMakeMillion() || fill("Software\\Quillmar\\Million", 1000, 1000);
  millionThere() = made;
  return made;
}

void BM_CfgGetDword_ColdOver1Million(benchmark::State& state) {
  if (!millionMade()) {
    state.SkipWithError("the million values could not be made");
    return;
  }
  size_t i = state.thread_index() * 1000;
  int failed = 0;
  char path[32], name[32];
  for (auto _ : state) {
    const size_t n = (i++ * 7919) % 1000000;
    std::snprintf(path, sizeof path, "Million/Key%zu", n / 1000);
    std::snprintf(name, sizeof name, "Value%zu", n % 1000);
    benchmark::DoNotOptimize(cfgGetDword(path, name, &failed, nullptr));
  }
  if (failed) state.SkipWithError("a read failed");
}
// Registered here, before the million values exist, so that they measure
// a hive of 100,000 values.
void BM_CfgSetDword(benchmark::State& state);
void BM_CfgRemoveValue_TreeOf1001Keys(benchmark::State& state);
BENCHMARK(BM_CfgSetDword)->Iterations(500);
BENCHMARK(BM_CfgRemoveValue_TreeOf1001Keys)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CfgGetDword_ColdOver1Million)->Threads(1)->Threads(2);
// After the million, so that it writes to the hive they are in.
void BM_CfgSetDword_On1000000ValueHive(benchmark::State& state);
BENCHMARK(BM_CfgSetDword_On1000000ValueHive)->Iterations(500);

// Another process that commits one write after another for as long as it
// lives.
class WriterProcess {
 public:
  WriterProcess() {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      for (int n = 0;; ++n) cfgSetDword("Writer", "n", n, nullptr);
    }
  }
  ~WriterProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

 private:
  pid_t pid_;
};

// Reads while another process commits one write after another.
void BM_CfgGetDword_WhileAnotherProcessWrites(benchmark::State& state) {
  const WriterProcess writer;
  size_t i = 0;
  int failed = 0;
  for (auto _ : state) {
    const Setting& s = settingFor(i++);
    benchmark::DoNotOptimize(cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr));
  }
  if (failed) state.SkipWithError("a read failed");
}
BENCHMARK(BM_CfgGetDword_WhileAnotherProcessWrites);

// A program's own settings, read over and over, while another process
// commits other values without pause: what it remembers survives.
void BM_CfgGetDword_Hot_WhileAnotherProcessWritesOthers(benchmark::State& state) {
  const WriterProcess writer;
  size_t i = 0;
  int failed = 0;
  for (auto _ : state) {
    const Setting& s = settings()[i++ % kValuesPerKey];
    benchmark::DoNotOptimize(cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr));
  }
  if (failed) state.SkipWithError("a read failed");
}
BENCHMARK(BM_CfgGetDword_Hot_WhileAnotherProcessWritesOthers);

// From the return of another process's write to the wake-up of a thread
// waiting for the change.
void BM_WatcherWakesAfterACommit(benchmark::State& state) {
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) return;
  std::fflush(nullptr);
  const pid_t writer = fork();
  if (writer == 0) {
    close(go[1]);
    close(done[0]);
    char c;
    for (int n = 0; read(go[0], &c, 1) == 1; ++n) {
      cfgSetDword("Watched", "n", n, nullptr);
      const auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
      if (write(done[1], &returned, sizeof returned) != sizeof returned) break;
    }
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  cfgSetDword("Watched", "n", -1, nullptr);
  HKEY key = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quillmar\\Watched", 0, KEY_READ, &key);
  for (auto _ : state) {
    std::thread watcher([&] {
      RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
    });
    // Let the watcher reach its wait before the write is asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (write(go[1], "x", 1) != 1) break;
    watcher.join();
    const auto woke = std::chrono::steady_clock::now().time_since_epoch().count();
    std::chrono::steady_clock::rep returned = 0;
    if (read(done[0], &returned, sizeof returned) != sizeof returned) break;
    state.SetIterationTime(std::max<double>(0, static_cast<double>(woke - returned) * 1e-9));
  }
  RegCloseKey(key);
  close(go[1]);
  waitpid(writer, nullptr, 0);
  close(done[0]);
}
BENCHMARK(BM_WatcherWakesAfterACommit)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_CfgGetDword_Threads(benchmark::State& state) {
  size_t i = state.thread_index() * 1000;
  int failed = 0;
  for (auto _ : state) {
    const Setting& s = settingFor(i++);
    benchmark::DoNotOptimize(cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr));
  }
}
BENCHMARK(BM_CfgGetDword_Threads)->Threads(1)->Threads(2);

void BM_CfgSetDword(benchmark::State& state) {
  // Every run writes numbers not stored yet: a write of what is there
  // already changes no page and syncs nothing.
  static size_t i = 0;
  for (auto _ : state) {
    const Setting& s = settingFor(i);
    if (cfgSetDword(s.path.c_str(), s.name.c_str(), int(i++), nullptr) != 0) {
      state.SkipWithError("a write failed");
    }
  }
  // A write changes each published database in place; their size tells
  // what a write must not scale with.
  struct stat st;
  if (stat((hiveDirectory() + "/published.0").c_str(), &st) == 0) {
    state.counters["published_MiB"] = st.st_size / 1048576.0;
  }
}

// The same write as on 1,000 values, on the hive that holds the million
// besides: what a write costs must not grow with the hive.
void BM_CfgSetDword_On1000000ValueHive(benchmark::State& state) {
  if (!millionMade()) {
    state.SkipWithError("the million values could not be made");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    if (cfgSetDword("Million/Key0", "Value7", ++n, nullptr) != 0) state.SkipWithError("a write failed");
  }
  struct stat st;
  if (stat((hiveDirectory() + "/published.0").c_str(), &st) == 0) {
    state.counters["published_MiB"] = st.st_size / 1048576.0;
  }
}

// A write to a hive of 1,000 values, beside the floor of a synced write.
void BM_CfgSetDword_On1000ValueHive(benchmark::State& state) {
  const std::string small = hiveDirectory() + "-small";
  const std::string big = hiveDirectory();
  setenv("MORVIX_HIVE", small.c_str(), 1);
  hiveResetForTesting();
  if (!fill("Software\\Quillmar\\Small", 1, 1000)) state.SkipWithError("no small hive");
  int n = 0;
  for (auto _ : state) {
    if (cfgSetDword("Small/Key0", "Value7", ++n, nullptr) != 0) state.SkipWithError("a write failed");
  }
  struct stat st;
  if (stat((small + "/published.0").c_str(), &st) == 0) {
    state.counters["published_KiB"] = st.st_size / 1024.0;
  }
  setenv("MORVIX_HIVE", big.c_str(), 1);
  hiveResetForTesting();
  std::filesystem::remove_all(small);
}
BENCHMARK(BM_CfgSetDword_On1000ValueHive)->Iterations(500);

// Heap in use, in KiB: what the allocator has handed out and not got back.
long heapInUseKiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

struct ThreadHeap {
  double whileAlive;  // KiB per thread, while all of them are alive
  double leftBehind;  // KiB per thread, once all of them have ended
};

// Heap that each of 64 threads adds after `work`, in KiB: while they are
// alive, and what is still held once they have been joined.
template <class Work>
ThreadHeap heapGrowthPerThread(Work work) {
  constexpr int kThreads = 64;
  const long before = heapInUseKiB();
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  std::atomic<bool> leave{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      work(t);
      ++done;
      while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (done < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long during = heapInUseKiB();
  leave = true;
  for (std::thread& thread : threads) thread.join();
  const long after = heapInUseKiB();
  return {double(during - before) / kThreads, double(after - before) / kThreads};
}

// What a reading thread costs in heap: rounds of 64 threads that each read
// 1,000 settings and stay, beside 64 that each compose and look up the same
// 1,000 paths in a map; and what is left once they have ended.
void BM_MemoryOfAReadingThread(benchmark::State& state) {
  std::unordered_map<std::string, int> map;
  for (const Setting& s : settings()) map.emplace(s.composed, 1);
  for (auto _ : state) {
    const ThreadHeap floor = heapGrowthPerThread([&](int t) {
      for (int v = 0; v < 1000; ++v) {
        const Setting& s = settingFor(static_cast<size_t>(t * 1000 + v));
        const std::string composed = "Software\\Quillmar\\" + s.path + "\\" + s.name;
        benchmark::DoNotOptimize(map.find(composed));
      }
    });
    auto read = [](int t) {
      int failed = 0;
      for (int v = 0; v < 1000; ++v) {
        const Setting& s = settingFor(static_cast<size_t>(t * 1000 + v));
        cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr);
      }
    };
    // The first threads also pay what the process pays once: its caches
    // and its pool of connections. Scattered reads keep the pool's page
    // caches full, and a connection opened anew while threads contend for
    // the idle ones fills another: the pool's heap moves by megabytes from
    // round to round, as much as 64 threads' own. The rounds are shown so
    // that this is seen; the hot variant below is the one that tells what
    // a thread holds.
    const ThreadHeap first = heapGrowthPerThread(read);
    const ThreadHeap second = heapGrowthPerThread(read);
    const ThreadHeap third = heapGrowthPerThread(read);
    const ThreadHeap next = heapGrowthPerThread(read);
    state.counters["second_KiB_per_thread"] = second.whileAlive;
    state.counters["third_KiB_per_thread"] = third.whileAlive;
    state.counters["floor_KiB_per_thread"] = floor.whileAlive;
    state.counters["first_KiB_per_thread"] = first.whileAlive;
    state.counters["KiB_per_thread"] = next.whileAlive;
    // Once the last 64 have ended: the process's one-time costs are paid
    // by then, so anything here is held for threads that are gone.
    state.counters["ended_KiB_per_thread"] = next.leftBehind;
    state.counters["floor_ended_KiB_per_thread"] = floor.leftBehind;
  }
}
BENCHMARK(BM_MemoryOfAReadingThread)->Iterations(1);

// The same with every thread reading the same 1,000 settings of one key, a
// program's own: the pages they need are few, so a connection that the
// pool opens anew while threads contend for its idle ones refills little,
// and what remains is the thread's.
void BM_MemoryOfAReadingThread_Hot1000(benchmark::State& state) {
  std::unordered_map<std::string, int> map;
  for (int v = 0; v < kValuesPerKey; ++v) map.emplace(settings()[v].composed, 1);
  for (auto _ : state) {
    const ThreadHeap floor = heapGrowthPerThread([&](int) {
      for (int v = 0; v < kValuesPerKey; ++v) {
        const Setting& s = settings()[v];
        const std::string composed = "Software\\Quillmar\\" + s.path + "\\" + s.name;
        benchmark::DoNotOptimize(map.find(composed));
      }
    });
    auto read = [](int) {
      int failed = 0;
      for (int v = 0; v < kValuesPerKey; ++v) {
        const Setting& s = settings()[v];
        cfgGetDword(s.path.c_str(), s.name.c_str(), &failed, nullptr);
      }
    };
    const ThreadHeap first = heapGrowthPerThread(read);
    const ThreadHeap second = heapGrowthPerThread(read);
    const ThreadHeap third = heapGrowthPerThread(read);
    const ThreadHeap next = heapGrowthPerThread(read);
    state.counters["floor_KiB_per_thread"] = floor.whileAlive;
    state.counters["first_KiB_per_thread"] = first.whileAlive;
    state.counters["second_KiB_per_thread"] = second.whileAlive;
    state.counters["third_KiB_per_thread"] = third.whileAlive;
    state.counters["KiB_per_thread"] = next.whileAlive;
    state.counters["ended_KiB_per_thread"] = next.leftBehind;
    state.counters["floor_ended_KiB_per_thread"] = floor.leftBehind;
  }
}
BENCHMARK(BM_MemoryOfAReadingThread_Hot1000)->Iterations(1);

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

// 1,000 different items of 1 KiB, read over and over.
void BM_CfgGetItem_1KiB_Hot1000(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < kItems; ++i) names.push_back("Item" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    Item* item = cfgGetItem("Items", names[(i++ * 7) % kItems].c_str(), nullptr);
    if (item == nullptr || item->length != 1024) state.SkipWithError("a read failed");
    itemKill(item);
  }
}
BENCHMARK(BM_CfgGetItem_1KiB_Hot1000);

// A tree of 1,001 keys beside the 100,000 values: a key, 10 below it and 99
// below each of those, made in one transaction (not timed). Its removal is
// one transaction too, published once.
void BM_CfgRemoveValue_TreeOf1001Keys(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    bool made = true;
    for (int c = 0; c < 10 && made; ++c) {
      made = fill("Software\\Quillmar\\Tree\\c" + std::to_string(c), 99, 1);
    }
    state.ResumeTiming();
    if (!made || cfgRemoveValue("Tree", nullptr, stderr) != 0) state.SkipWithError("removal failed");
  }
}

constexpr char kUnprivilegedReader[] = "--as-unprivileged-reader";
constexpr char kAlsoOverTheMillion[] = "with-million";
constexpr char kHundredThousandOnly[] = "without-million";

// The reads of an unprivileged process: this program run again, as the
// user nobody, on the same hive; over the million values too once the
// owner has made them.
int runAsUnprivilegedReader(const std::string& prefix, bool million) {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 1;
  describe(false);
  mayMakeMillion() = false;
  benchmark::RegisterBenchmark((prefix + "/CfgGetDword").c_str(), BM_CfgGetDword);
  if (million) {
    benchmark::RegisterBenchmark((prefix + "/CfgGetDword_ColdOver1Million").c_str(),
                                 BM_CfgGetDword_ColdOver1Million);
  }
  benchmark::RunSpecifiedBenchmarks(prefix + "/");
  return 0;
}

void startUnprivilegedReader(const char* prefix, bool million) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", "morvix_bench", kUnprivilegedReader, prefix,
          million ? kAlsoOverTheMillion : kHundredThousandOnly, "--benchmark_color=false",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == kUnprivilegedReader) {
    const std::string prefix = argv[2];
    const bool million = std::string(argv[3]) == kAlsoOverTheMillion;
    argv[3] = argv[0];
    argc -= 3;
    argv += 3;
    benchmark::Initialize(&argc, argv);
    return runAsUnprivilegedReader(prefix, million);
  }
  char pattern[] = "/tmp/morvix-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  hiveDirectory() = std::string(pattern) + "/hklm";
  setenv("MORVIX_HIVE", hiveDirectory().c_str(), 1);
  describe(true);

  benchmark::Initialize(&argc, argv);
  if (geteuid() == 0) {
    chmod(pattern, 0755);
    // Before the million values exist: the unprivileged twin of the
    // owner's reads on 100,000.
    startUnprivilegedReader("BM_Unprivileged_On100000ValueHive", false);
  }
  benchmark::RunSpecifiedBenchmarks();
  if (geteuid() == 0) {
    // The hive now holds the million beside the 100,000.
    startUnprivilegedReader("BM_Unprivileged_WhileAWriterHasTheHiveOpen", millionThere());
    hiveResetForTesting();  // this process leaves the hive, as a writer that exits does
    startUnprivilegedReader("BM_Unprivileged_WithNoWriter", millionThere());
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(pattern);
  return 0;
}
