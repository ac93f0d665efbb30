// The connections that reads borrow to read the published state, and the
// rule that a read is of one whole generation or is made again.
//
// Each thread shard keeps at most one idle connection to each of the two
// published databases, so that a thread finds its own again without a lock
// that other threads take. A connection remembers the generation its pages
// are of and is opened anew when the slot holds another; its file is compared
// with the one named so once a second, so that a file replaced by hand is
// read anew instead of from an old descriptor.
#ifndef MORVIX_HOST_HIVE_PUBLISHED_READERS_H_
#define MORVIX_HOST_HIVE_PUBLISHED_READERS_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "connection.h"
#include "hive_files.h"
#include "published_state.h"
#include "store.h"
#include "thread_shard.h"

namespace hive {

// A non-owning reference to a callable, for bodies run on a store.
template <class Signature> class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F& f)  // NOLINT: implicit by design
      : object_(&f), call_([](void* o, Args... a) -> R {
          return (*static_cast<F*>(o))(a...);
        }) {}
  R operator()(Args... a) const { return call_(object_, a...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

using StoreBody = FunctionRef<LONG(Store&)>;

class PublishedReaders {
 public:
  // Runs `body` on the current published generation, again from the start
  // when a writer rewrote the database under it (`body` must allow that:
  // what it hands out is handed out again). `nothingPublished` is set when
  // there is no published state; the published files must belong to
  // `owner`.
  // Within the process, no read is of a generation older than one that a
  // read before it returned.
  LONG read(const HiveFiles& files, const PublishedState& state, uid_t owner, StoreBody body,
           bool* nothingPublished);

  // Closes every idle connection (for fork, and for a hive forgotten).
  void closeIdle();
  // Connections lent out now are closed when they come back.
  void forgetLent() { ++poolGeneration_; }
  void lockAll();
  void unlockAll();
  // With every shard locked (lockAll), before fork: the child gets none.
  void dropIdleLocked();
  // For a hive forgotten: generations start again.
  void resetNewest() { newestReturned_ = 0; }

 private:
  LONG borrow(const HiveFiles& files, Published published, uid_t owner,
              std::unique_ptr<Connection>* out);
  void giveBack(std::unique_ptr<Connection> connection);

  struct alignas(64) IdleShard {
    std::mutex mutex;
    std::unique_ptr<Connection> idle[2];  // one for each published database
  };
  IdleShard idle_[kThreadShards];
  std::atomic<uint64_t> poolGeneration_{1};
  std::atomic<uint64_t> newestReturned_{0};
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_PUBLISHED_READERS_H_
