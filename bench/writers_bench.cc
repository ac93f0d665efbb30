// Many writers at once: PROCESSES processes of THREADS threads each set
// numbers without pause for SECONDS seconds on one hive. Prints the writes
// made, the writes that failed, and the longest any one write took, which
// is mostly waiting for the others. Exits 1 when any write failed.
//
//   morvix_writers_bench [PROCESSES THREADS SECONDS]   (8 4 60 by default)
//
// The hive is made in a temporary directory, unless MORVIX_HIVE is set.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "morvix.h"

namespace {

struct Totals {
  std::atomic<long> writes{0};
  std::atomic<long> failures{0};
  std::atomic<long> longestMicroseconds{0};
};

void writeUntil(Totals* totals, int process, int thread,
                std::chrono::steady_clock::time_point end) {
  const std::string path = "Writers/p" + std::to_string(process);
  const std::string name = "t" + std::to_string(thread);
  for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
    const auto start = std::chrono::steady_clock::now();
    const int result = cfgSetDword(path.c_str(), name.c_str(), n, stderr);
    const long took = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
    (result == 0 ? totals->writes : totals->failures)++;
    long longest = totals->longestMicroseconds.load();
    while (took > longest && !totals->longestMicroseconds.compare_exchange_weak(longest, took)) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int processes = argc > 1 ? std::atoi(argv[1]) : 8;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  std::string made;
  if (getenv("MORVIX_HIVE") == nullptr) {
    char pattern[] = "/tmp/morvix-writers-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    made = pattern;
    setenv("MORVIX_HIVE", (made + "/hklm").c_str(), 1);
  }
  // Shared by the processes: their counts, added up.
  void* shared = mmap(nullptr, sizeof(Totals), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                      -1, 0);
  if (shared == MAP_FAILED) return 2;
  auto* totals = new (shared) Totals();
  if (cfgSetDword("Writers", "made", 1, stderr) != 0) return 2;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      std::vector<std::thread> writers;
      for (int t = 0; t < threads; ++t) writers.emplace_back(writeUntil, totals, p, t, end);
      for (std::thread& writer : writers) writer.join();
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  std::printf("%d processes x %d threads, %d s: %ld writes, %ld failed, longest %.1f ms\n",
              processes, threads, seconds, totals->writes.load(), totals->failures.load(),
              totals->longestMicroseconds.load() / 1000.0);
  if (!made.empty()) std::filesystem::remove_all(made);
  return totals->failures.load() == 0 ? 0 : 1;
}
