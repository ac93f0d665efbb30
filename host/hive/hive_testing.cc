// The hooks of hive_testing.h: built into the hive that the tests link,
// never into what is installed.
#include "hive_testing.h"

#include <chrono>
#include <mutex>

#include "file_sync.h"
#include "hive.h"
#include "layers.h"

namespace hive {

void Hive::resetForTesting() {
  {
    std::lock_guard<std::mutex> lock(openMutex_);
    // Emptied under openMutex_ together with ready_, so that the next call looks for its hive
    // again instead of reusing the old directory.
    directory_.clear();
    ready_ = false;
    owner_ = reconciled_ = false;
    ++livePool_;
    mended_ = 0;
  }
  readers_.forgetLent();
  readers_.closeIdle();
  readers_.resetNewest();
  {
    std::lock_guard<std::mutex> lock(liveMutex_);
    idleLive_.reset();
  }
  state_.close();
  writers_.closeAll();
  // Everything remembered from the old hive is dropped here, so no path or value it answered can
  // be reused by a later hive.
  settled_ = 0;
  paths_.clear();
  values_.clear();
}

void Hive::setLockTimeoutForTesting(std::chrono::milliseconds timeout) {
  lockTimeout_ = timeout.count() != 0 ? timeout : kDefaultLockTimeout;
}

}  // namespace hive

extern "C" {

HIVE_API void hiveSetSyncObserverForTesting(void (*observer)(const char* path)) {
  hive::setSyncObserver(observer);
}

HIVE_API void hiveResetForTesting(void) {
  hive::Hive::machine().resetForTesting();
  hive::Hive::user().resetForTesting();
  // The layers are forgotten after both hives, so that the next call decides them again.
  hive::Layers::forget();
}

HIVE_API void hiveSetLockTimeoutForTesting(unsigned milliseconds) {
  // Only the machine's hive takes the new timeout; the user's hive keeps its own.
  hive::Hive::machine().setLockTimeoutForTesting(std::chrono::milliseconds(milliseconds));
}

}  // extern "C"
