// What the fleet costs a machine, against a running etcd cluster and a
// running agent (bench/fleet_bench.py starts both):
//
//   - a put in etcd until cfgGetDword reads it from the agent's hive;
//   - a put until the last of 1,000 agents' watches has applied it (ten
//     processes of a hundred agents, each process with a hive of its own);
//   - cfgGetDword on the hive, while the agent is idle and while it applies
//     a change every 10 ms.
//
//   MORVIX_ETCD_ENDPOINTS=URL,... MORVIX_HIVE=DIR fleet_bench [--agents N]
//       [benchmark flags]
//
// --agents N sets how many agents the crowd has (1,000 unless told), and
// MORVIX_CROWD_ENDPOINTS, when set, the endpoints the crowd's agents use
// (an etcd gRPC proxy in front of the members, say), while the puts still
// go to MORVIX_ETCD_ENDPOINTS.
//
// Latencies are manual times, one iteration a put; their 50th and 99th
// percentiles are counters (milliseconds).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etcd_client.h"
#include "fleet_agent.h"
#include "fleet_layout.h"
#include "morvix.h"

namespace {

using namespace morvix::fleet;
using Clock = std::chrono::steady_clock;

EtcdOptions etcdOptions(const char* variable = "MORVIX_ETCD_ENDPOINTS") {
  EtcdOptions options;
  const char* endpoints = std::getenv(variable);
  if (endpoints != nullptr) {
    options.endpoints.clear();
    std::string all = endpoints;
    for (size_t start = 0; start <= all.size();) {
      const size_t end = std::min(all.find(',', start), all.size());
      if (end > start) options.endpoints.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  return options;
}

EtcdClient& etcd() {
  static EtcdClient client(etcdOptions());
  return client;
}

// Puts `number` as Bench\<key> "n" in scope all; its revision, or -1.
int64_t put(const std::string& key, uint32_t number) {
  const std::string fullPath = "Software\\Quillmar\\Bench\\" + key;
  std::string data;
  for (int i = 0; i < 4; ++i) data += static_cast<char>((number >> (8 * i)) & 0xFF);
  const morvix::tool::RegistryValue value{"n", REG_DWORD, data};
  const SettingPlace place{Scope{}, fullPath, "n"};
  int64_t revision = 0;
  const EtcdStatus status = etcd().apply(
      {{EtcdChange::Kind::kPut, settingKey(kDefaultPrefix, place), encodeSetting(fullPath, value)}},
      &revision);
  return status.ok() ? revision : -1;
}

void percentiles(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double share) {
    return samples[std::min(samples.size() - 1, static_cast<size_t>(share * samples.size()))];
  };
  state.counters["p50_ms"] = at(0.50) * 1e3;
  state.counters["p99_ms"] = at(0.99) * 1e3;
  state.counters["max_ms"] = samples.back() * 1e3;
}

uint32_t nextNumber() {
  static uint32_t number = static_cast<uint32_t>(std::time(nullptr)) & 0xFFFFFF;
  return ++number;
}

void BM_PutUntilReadable(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const uint32_t number = nextNumber();
    const auto start = Clock::now();
    if (put("Latency", number) < 0) {
      state.SkipWithError("etcd refused the put");
      return;
    }
    int failed = 0;
    while (static_cast<uint32_t>(cfgGetDword("Bench/Latency", "n", &failed, nullptr)) != number) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (Clock::now() - start > std::chrono::seconds(30)) {
        state.SkipWithError("the agent did not apply the put");
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  percentiles(state, samples);
}
BENCHMARK(BM_PutUntilReadable)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// Many agents: processes of this program (fleet_bench --crowd FIRST COUNT
// FILE [--report], the last for agents that report their status as every
// machine's does), each with a hive of its own and COUNT agents, each agent with a
// channel and a watch of its own. An agent writes the revision it applied
// into its slot of FILE, which every process maps. Of the agents of one
// process, the first to commit a revision applies it; the others find it
// in their hive.
constexpr size_t kAgentsPerProcess = 100;

int runCrowd(size_t first, size_t count, const char* file, bool report) {
  const int fd = open(file, O_RDWR);
  if (fd < 0) return 1;
  void* map =
      mmap(nullptr, (first + count) * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 1;
  auto* slots = static_cast<std::atomic<int64_t>*>(map);
  std::vector<std::thread> agents;
  for (size_t i = first; i < first + count; ++i) {
    // Machines do not all start in the same millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    agents.emplace_back([i, slots, report] {
      AgentOptions options;
      options.etcd = etcdOptions(std::getenv("MORVIX_CROWD_ENDPOINTS") != nullptr
                                     ? "MORVIX_CROWD_ENDPOINTS"
                                     : "MORVIX_ETCD_ENDPOINTS");
      options.prefix = std::string(kDefaultPrefix);
      options.host = "crowd-" + std::to_string(i);
      options.report = report;
      options.applied = [i, slots](int64_t revision) { slots[i] = revision; };
      runAgent(options);
    });
  }
  for (std::thread& agent : agents) agent.join();
  return 0;
}

class AgentCrowd {
 public:
  explicit AgentCrowd(size_t count) : count_(count) {
    char name[] = "/tmp/fleet-crowd-XXXXXX";
    const int fd = mkstemp(name);
    file_ = name;
    if (fd < 0 || ftruncate(fd, count * sizeof(int64_t)) != 0) return;
    slots_ = static_cast<std::atomic<int64_t>*>(
        mmap(nullptr, count * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    for (size_t first = 0; first < count; first += kAgentsPerProcess) {
      const std::string hive = file_ + "-hive-" + std::to_string(first);
      const pid_t child = fork();
      if (child == 0) {
        setenv("MORVIX_HIVE", hive.c_str(), 1);
        const std::string from = std::to_string(first);
        const std::string size = std::to_string(std::min(kAgentsPerProcess, count - first));
        execl("/proc/self/exe", "fleet_bench", "--crowd", from.c_str(), size.c_str(), file_.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      children_.push_back(child);
    }
  }
  ~AgentCrowd() {
    for (const pid_t child : children_) kill(child, SIGKILL);
    for (const pid_t child : children_) waitpid(child, nullptr, 0);
    std::filesystem::remove(file_);
    for (size_t first = 0; first < count_; first += kAgentsPerProcess) {
      std::filesystem::remove_all(file_ + "-hive-" + std::to_string(first));
    }
  }
  bool ready() const { return slots_ != nullptr && slots_ != MAP_FAILED; }
  size_t behind(int64_t revision) const {
    size_t late = 0;
    for (size_t i = 0; i < count_; ++i) late += slots_[i] < revision;
    return late;
  }

 private:
  size_t count_;
  std::string file_;
  std::atomic<int64_t>* slots_ = nullptr;
  std::vector<pid_t> children_;
};

void BM_LastOf1000AgentsApplies(benchmark::State& state) {
  const AgentCrowd crowd(static_cast<size_t>(state.range(0)));
  if (!crowd.ready()) {
    state.SkipWithError("cannot share the agents' revisions");
    return;
  }
  // Every agent has synced and watches once it has applied a put.
  const auto warming = Clock::now();
  auto lastPut = warming;
  int64_t revision = put("Crowd", nextNumber());
  while (revision < 0 || crowd.behind(revision) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (revision < 0 || Clock::now() - lastPut > std::chrono::seconds(5)) {
      revision = put("Crowd", nextNumber());  // for those whose watch began after it
      lastPut = Clock::now();
    }
    if (Clock::now() - warming > std::chrono::seconds(300)) {
      state.SkipWithError(
          ("agents that did not start: " + std::to_string(crowd.behind(revision))).c_str());
      return;
    }
  }
  state.counters["start_s"] = std::chrono::duration<double>(Clock::now() - warming).count();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    revision = put("Crowd", nextNumber());
    if (revision < 0) {
      state.SkipWithError("etcd refused a put");
      return;
    }
    while (crowd.behind(revision) > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (Clock::now() - start > std::chrono::seconds(60)) {
        state.SkipWithError(("agents behind revision " + std::to_string(revision) + ": " +
                             std::to_string(crowd.behind(revision)))
                                .c_str());
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
    // Puts a few hundred milliseconds apart, as an administrator's are.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  percentiles(state, samples);
}
size_t crowdSize = 1000;  // --agents N

// Reads of 1,000 local values, the way a program reads its settings.
void readValues(benchmark::State& state) {
  static const bool written = [] {
    for (int i = 0; i < 1000; ++i) {
      cfgSetDword("Bench/Local", ("v" + std::to_string(i)).c_str(), i, nullptr);
    }
    return true;
  }();
  (void)written;
  int failed = 0;
  int i = 0;
  char name[16];
  for (auto _ : state) {
    std::snprintf(name, sizeof name, "v%d", i++ % 1000);
    benchmark::DoNotOptimize(cfgGetDword("Bench/Local", name, &failed, nullptr));
  }
  if (failed) state.SkipWithError("a read failed");
}

void BM_CfgGetDword_AgentIdle(benchmark::State& state) { readValues(state); }
BENCHMARK(BM_CfgGetDword_AgentIdle)->MinTime(3);

void BM_CfgGetDword_AgentApplying(benchmark::State& state) {
  std::atomic<bool> done{false};
  std::atomic<int> puts{0};
  std::thread churn([&] {
    while (!done) {
      if (put("Churn", nextNumber()) > 0) ++puts;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  readValues(state);
  done = true;
  churn.join();
  state.counters["puts"] = puts.load();
}
BENCHMARK(BM_CfgGetDword_AgentApplying)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--crowd") {
    const bool report = argc == 6 && std::string(argv[5]) == "--report";
    return runCrowd(std::stoul(argv[2]), std::stoul(argv[3]), argv[4], report);
  }
  if (argc >= 3 && std::string(argv[1]) == "--agents") {
    crowdSize = std::stoul(argv[2]);
    if (crowdSize == 0) return 2;
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
  }
  // Named by its default size, so that runs compare; the size is its argument.
  benchmark::RegisterBenchmark("BM_LastOf1000AgentsApplies", BM_LastOf1000AgentsApplies)
      ->Arg(static_cast<int64_t>(crowdSize))
      ->UseManualTime()
      ->Iterations(50)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
