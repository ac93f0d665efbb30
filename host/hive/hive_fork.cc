// How the hive crosses fork: nothing a thread of the parent was using
// mid-call reaches the child, and the child finds the hive afresh.
#include <new>

#include "hive.h"
#include "layers.h"

namespace hive {

// A connection may not cross fork: SQLite's record of the locks it holds
// would not match the child's, which holds none. So the idle ones are closed
// first, while no thread is inside SQLite, and the child starts afresh.
void Hive::beforeFork() {
  forEachMade([](Hive& hive) { hive.lockForFork(); });
}
void Hive::afterForkInParent() {
  forEachMade([](Hive& hive) { hive.unlockAfterForkInParent(); });
}
void Hive::afterForkInChild() {
  forEachMade([](Hive& hive) { hive.startAfterForkInChild(); });
  // The child may become another user before it calls: it decides again.
  Layers::forget();
}

void Hive::lockForFork() {
  Hive& hive = *this;
  hive.gate_.lock();
  hive.transactionsMutex_.lock();
  hive.openMutex_.lock();
  hive.settleMutex_.lock();
  hive.liveMutex_.lock();
  hive.idleLive_.reset();
  hive.readers_.lockAll();
  hive.readers_.dropIdleLocked();
  hive.paths_.lockAll();
  hive.values_.lockAll();
}
void Hive::unlockAfterForkInParent() {
  Hive& hive = *this;
  hive.values_.unlockAll();
  hive.paths_.unlockAll();
  hive.readers_.unlockAll();
  hive.liveMutex_.unlock();
  hive.settleMutex_.unlock();
  hive.openMutex_.unlock();
  hive.transactionsMutex_.unlock();
  hive.gate_.unlock();
}
void Hive::startAfterForkInChild() {
  Hive& hive = *this;
  // Connections that other threads had borrowed stay with those threads,
  // which the child does not have; they are never given back.
  hive.readers_.forgetLent();
  ++hive.livePool_;
  ++hive.forkEpoch_;
  hive.writers_.forgetAfterFork();
  // The child may become another user before it calls: it looks again.
  hive.ready_ = false;
  hive.reconciled_ = false;
  hive.values_.unlockAll();
  hive.paths_.unlockAll();
  hive.readers_.unlockAll();
  hive.liveMutex_.unlock();
  hive.settleMutex_.unlock();
  hive.openMutex_.unlock();
  hive.transactionsMutex_.unlock();
  hive.gate_.replaceAfterFork();
  // A thread that was mending is not in the child; the mutex it held is.
  new (&hive.mendMutex_) std::mutex();
}

}  // namespace hive
