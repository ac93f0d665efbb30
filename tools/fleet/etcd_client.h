// The fleet's connection to etcd: its v3 API over gRPC, with the endpoints
// tried in turn and every outcome told apart. A time-out of a write is
// "unknown", never "failed": etcd may still apply it.
#ifndef MORVIX_TOOLS_FLEET_ETCD_CLIENT_H_
#define MORVIX_TOOLS_FLEET_ETCD_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace etcdserverpb {
class RangeRequest;
class RangeResponse;
}  // namespace etcdserverpb

namespace morvix::fleet {

struct EtcdOptions {
  std::vector<std::string> endpoints{"http://127.0.0.1:2379"};
  std::string cacert;  // TLS: the authority's certificate, and this client's own
  std::string cert;
  std::string key;
  std::chrono::milliseconds timeout{5000};  // for each request
};

struct EtcdStatus {
  enum class Code {
    kOk,
    kUnavailable,  // no endpoint answered: nothing was done
    kUnknown,      // a write timed out: it may or may not have been applied
    kRefused,      // etcd answered no (a bad request, ...)
    kDenied,       // etcd answered no: this client's user may not do that
    kCompacted,    // the revision asked for was compacted away
    kConflict,     // a transaction's conditions did not hold: nothing was changed
    kTooManyOperations,  // a transaction beyond etcd's --max-txn-ops
    kTooLarge,     // a request beyond etcd's --max-request-bytes
  };
  Code code = Code::kOk;
  std::string message;
  bool ok() const { return code == Code::kOk; }
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t modRevision = 0;
};

// One change as a watch tells it: a put (with the new value) or a removal.
struct WatchEvent {
  bool removed = false;
  KeyValue kv;
};

// One answer of a watch: the events of one or more revisions, whole (a
// revision's events are never split between answers), and the revision
// they bring the watcher to; no events when etcd only tells how far the
// watch has caught up.
struct WatchBatch {
  std::vector<WatchEvent> events;
  int64_t revision = 0;
};

// One change of a transaction: a put, or a removal of one key or of every
// key that begins with `key` (`prefix`).
struct EtcdChange {
  enum class Kind { kPut, kDelete, kDeletePrefix };
  Kind kind;
  std::string key;
  std::string value;
  int64_t lease = 0;  // a put's key goes when this lease ends
};

// A condition of a transaction: no key that begins with `key` was put after
// `revision` (kUnchangedSince: a key removed meanwhile passes, since etcd
// compares only the keys that are there); the key was last changed at
// `revision` exactly (kModifiedAt: removed, or removed and put again, it
// fails); it is not there (kAbsent); or it holds `value` (kValueIs).
struct EtcdCondition {
  enum class Kind { kUnchangedSince, kModifiedAt, kAbsent, kValueIs };
  Kind kind;
  std::string key;
  int64_t revision = 0;
  std::string value;
};

class EtcdClient {
 public:
  explicit EtcdClient(EtcdOptions options);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Every key that begins with `prefix`, read in pages of `pageSize` keys
  // (fewer, halved as often as needed, where a page would be larger than
  // gRPC takes in one answer), all at one revision: `revision` when it is
  // not 0, else the newest, which `atRevision` receives.
  EtcdStatus readPrefix(const std::string& prefix, int64_t revision, std::vector<KeyValue>& out,
                        int64_t* atRevision, int64_t pageSize = 1000);
  // The same, handing each page to `take` as it arrives, so that no more
  // than a page is held; `take` answers false to stop (kOk).
  EtcdStatus readPages(const std::string& prefix, int64_t revision,
                       const std::function<bool(const std::vector<KeyValue>&)>& take,
                       int64_t* atRevision, int64_t pageSize = 1000);

  // The keys that begin with `prefix` and were put after `afterRevision`,
  // in key order, with the revisions that put them; without their values
  // when `keysOnly`.
  EtcdStatus readSince(const std::string& prefix, int64_t afterRevision, std::vector<KeyValue>& out,
                       bool keysOnly);

  // Waits `pause` before trying etcd again, while connecting to it. gRPC reads a new connection's handshake only while a call or a wait
  // polls its channel, and a call on a channel that failed fails at once:
  // a plain sleep between such calls could leave a member that came back
  // connected but never answered.
  void pauseBeforeRetry(std::chrono::milliseconds pause);

  // The store's newest revision, read with the key `probe` (any key this
  // client may read will do); with `cluster`, the id of etcd's cluster too.
  EtcdStatus revisionNow(int64_t* revision, const std::string& probe = std::string(1, '\0'),
                         uint64_t* cluster = nullptr);

  // The newest revision that put a key from `key` up to `rangeEnd` (0 when
  // there is none), and the store's revision now.
  EtcdStatus newestPut(const std::string& key, const std::string& rangeEnd, int64_t* put,
                       int64_t* now);

  // One key, at `revision` when it is not 0; `found` false when it is not
  // there. With `atRevision`, the store's revision the answer is of.
  EtcdStatus read(const std::string& key, KeyValue& out, bool* found, int64_t revision = 0,
                  int64_t* atRevision = nullptr);

  // Watches every key that begins with `prefix` from `fromRevision` on,
  // handing each batch to `take`, until `take` answers false (kOk) or the
  // stream ends: kCompacted (the message names the compaction's revision)
  // when `fromRevision` was compacted away, kUnavailable when no endpoint
  // keeps it going. Revisions are never skipped or handed twice.
  EtcdStatus watch(const std::string& prefix, int64_t fromRevision,
                   const std::function<bool(const WatchBatch&)>& take,
                   int64_t* compactRevision = nullptr);
  // The same for the keys from `key` up to, not including, `rangeEnd`.
  // With `askProgressEvery`, etcd is asked that often for the revision the
  // watch has caught up to, handed on as a batch without events. Once
  // `stop` is set, the watch ends within a fifth of a second (kOk), even
  // while nothing comes.
  EtcdStatus watchRange(const std::string& key, const std::string& rangeEnd, int64_t fromRevision,
                        const std::function<bool(const WatchBatch&)>& take,
                        int64_t* compactRevision = nullptr,
                        std::chrono::milliseconds askProgressEvery = {},
                        const std::atomic<bool>* stop = nullptr);

  // A lease of `ttlSeconds`: keys put with it go when it is not kept alive.
  EtcdStatus grantLease(int64_t ttlSeconds, int64_t* lease);
  // Keeps the lease alive for its time again; `alive` false when it had
  // ended already.
  EtcdStatus keepAlive(int64_t lease, bool* alive);

  // The endpoint that answered last (or serves the watch).
  const std::string& currentEndpoint() const;

  // All the changes as one transaction, one revision; made only when every
  // condition holds, kConflict otherwise.
  EtcdStatus apply(const std::vector<EtcdChange>& changes, int64_t* revision,
                   const std::vector<EtcdCondition>& conditions = {});

 private:
  struct Channels;
  // Asks the endpoint that answered last, then the others in turn, until
  // one answers or refuses: `ask(endpoint, context)` makes the call with a
  // context that carries the request's deadline.
  template <class Ask>
  EtcdStatus askInTurn(Ask ask);
  // Pages of a range read, as readPages does; of keys alone, and of those
  // put after `afterRevision`, when asked.
  EtcdStatus readRange(const std::string& prefix, int64_t revision, bool keysOnly,
                       int64_t afterRevision,
                       const std::function<bool(const std::vector<KeyValue>&)>& take,
                       int64_t* atRevision, int64_t pageSize);
  // A range request, asked in turn.
  EtcdStatus range(const etcdserverpb::RangeRequest& request,
                   etcdserverpb::RangeResponse& response);
  EtcdOptions options_;
  std::unique_ptr<Channels> channels_;
};

// The key just after every key that begins with `prefix`: the end of its range.
std::string prefixEnd(const std::string& prefix);

}  // namespace morvix::fleet

#endif  // MORVIX_TOOLS_FLEET_ETCD_CLIENT_H_
