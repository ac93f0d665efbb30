#include "etcd_client.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace morvix::fleet {
namespace {

using Code = EtcdStatus::Code;

std::string fileText(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "http://host:port" or "https://host:port" as gRPC's target, and whether
// it asks for TLS.
std::string targetOf(const std::string& endpoint, bool* tls) {
  *tls = endpoint.rfind("https://", 0) == 0;
  const size_t scheme = endpoint.find("://");
  return scheme == std::string::npos ? endpoint : endpoint.substr(scheme + 3);
}

// What etcd's refusal is. etcd tells its errors apart by a gRPC status code
// and, within a code, by the whole of a fixed description (its rpctypes, as
// its own client reads them): compared whole, never searched for words.
// gRPC refuses a message past the server's limit (--max-request-bytes and
// 512 KiB) itself, with RESOURCE_EXHAUSTED, which etcd uses otherwise only
// for a full database and for too many requests at once.
EtcdStatus refusal(const grpc::Status& status) {
  const std::string& said = status.error_message();
  switch (status.error_code()) {
    case grpc::StatusCode::OUT_OF_RANGE:
      if (said == "etcdserver: mvcc: required revision has been compacted") {
        return {Code::kCompacted, said};
      }
      break;
    case grpc::StatusCode::INVALID_ARGUMENT:
      if (said == "etcdserver: too many operations in txn request") {
        return {Code::kTooManyOperations, said};
      }
      if (said == "etcdserver: request is too large") return {Code::kTooLarge, said};
      break;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      if (said != "etcdserver: mvcc: database space exceeded" &&
          said != "etcdserver: too many requests") {
        return {Code::kTooLarge, said};
      }
      break;
    case grpc::StatusCode::PERMISSION_DENIED:
      return {Code::kDenied, said};
    default: break;
  }
  return {Code::kRefused, said};
}

// Whether the endpoint may be left for the next: nothing reached etcd, or a
// read, which is safe to ask again. A write answered so may have been made.
// etcd hands a request's own time-out on to gRPC as Go's bare context
// error, which the gRPC servers that etcd 3.4 is built with send as UNKNOWN
// with Go's text: a proposal that raft took before the time-out still
// commits, so that answer is no refusal either.
bool tryNext(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE ||
         status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
         status.error_code() == grpc::StatusCode::CANCELLED ||
         (status.error_code() == grpc::StatusCode::UNKNOWN &&
          (status.error_message() == "context deadline exceeded" ||
           status.error_message() == "context canceled"));
}

}  // namespace

struct EtcdClient::Channels {
  struct Endpoint {
    std::string name;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<etcdserverpb::KV::Stub> kv;
    std::unique_ptr<etcdserverpb::Watch::Stub> watch;
    std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  };
  std::vector<Endpoint> endpoints;
  size_t current = 0;  // the one that answered last
};

EtcdClient::EtcdClient(EtcdOptions options)
    : options_(std::move(options)), channels_(std::make_unique<Channels>()) {
  for (const std::string& endpoint : options_.endpoints) {
    bool tls = false;
    const std::string target = targetOf(endpoint, &tls);
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (tls || !options_.cacert.empty()) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = fileText(options_.cacert);
      if (!options_.cert.empty()) ssl.pem_cert_chain = fileText(options_.cert);
      if (!options_.key.empty()) ssl.pem_private_key = fileText(options_.key);
      credentials = grpc::SslCredentials(ssl);
    } else {
      credentials = grpc::InsecureChannelCredentials();
    }
    // Pings keep a quiet stream known to be alive: a member that stops
    // answering (paused, cut off) ends it within seconds, not at the next
    // write. etcd refuses pings more often than every 5 s.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // A member that was down is tried again at least every 10 s, as the
    // agent itself tries (gRPC's own back-off grows to 2 minutes, so that
    // after an outage of a minute or two the agent would wait that long
    // more for a cluster that is back).
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
    auto channel = grpc::CreateCustomChannel(target, credentials, arguments);
    auto kv = etcdserverpb::KV::NewStub(channel);
    auto watch = etcdserverpb::Watch::NewStub(channel);
    auto lease = etcdserverpb::Lease::NewStub(channel);
    channels_->endpoints.push_back(
        {endpoint, std::move(channel), std::move(kv), std::move(watch), std::move(lease)});
  }
}

EtcdClient::~EtcdClient() = default;

template <class Ask>
EtcdStatus EtcdClient::askInTurn(Ask ask) {
  std::string unreachable;
  const size_t count = channels_->endpoints.size();
  for (size_t tried = 0; tried < count; ++tried) {
    const size_t index = (channels_->current + tried) % count;
    auto& endpoint = channels_->endpoints[index];
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + options_.timeout);
    const grpc::Status answered = ask(endpoint, context);
    if (answered.ok()) {
      channels_->current = index;
      return {};
    }
    if (!tryNext(answered)) return refusal(answered);
    unreachable +=
        (unreachable.empty() ? "" : "; ") + endpoint.name + ": " + answered.error_message();
  }
  return {Code::kUnavailable, unreachable};
}

EtcdStatus EtcdClient::grantLease(int64_t ttlSeconds, int64_t* lease) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttlSeconds);
  etcdserverpb::LeaseGrantResponse response;
  // A lease granted but not answered only runs out unused.
  const EtcdStatus status =
      askInTurn([&](Channels::Endpoint& endpoint, grpc::ClientContext& context) {
        return endpoint.lease->LeaseGrant(&context, request, &response);
      });
  if (!status.ok()) return status;
  if (!response.error().empty()) return {Code::kRefused, response.error()};
  *lease = response.id();
  return {};
}

EtcdStatus EtcdClient::keepAlive(int64_t lease, bool* alive) {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease);
  etcdserverpb::LeaseKeepAliveResponse response;
  const EtcdStatus status =
      askInTurn([&](Channels::Endpoint& endpoint, grpc::ClientContext& context) {
        auto stream = endpoint.lease->LeaseKeepAlive(&context);
        const bool answered = stream->Write(request) && stream->Read(&response);
        context.TryCancel();  // one beat is all this stream is for
        const grpc::Status ended = stream->Finish();
        if (answered) return grpc::Status::OK;
        return ended.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer") : ended;
      });
  if (status.ok()) *alive = response.ttl() > 0;
  return status;
}

const std::string& EtcdClient::currentEndpoint() const {
  return channels_->endpoints[channels_->current % channels_->endpoints.size()].name;
}

std::string prefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xFF) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

EtcdStatus EtcdClient::range(const etcdserverpb::RangeRequest& request,
                             etcdserverpb::RangeResponse& response) {
  return askInTurn([&](Channels::Endpoint& endpoint, grpc::ClientContext& context) {
    return endpoint.kv->Range(&context, request, &response);
  });
}

EtcdStatus EtcdClient::readPrefix(const std::string& prefix, int64_t revision,
                                  std::vector<KeyValue>& out, int64_t* atRevision,
                                  int64_t pageSize) {
  out.clear();
  return readPages(
      prefix, revision,
      [&](const std::vector<KeyValue>& page) {
        out.insert(out.end(), page.begin(), page.end());
        return true;
      },
      atRevision, pageSize);
}

EtcdStatus EtcdClient::readPages(const std::string& prefix, int64_t revision,
                                 const std::function<bool(const std::vector<KeyValue>&)>& take,
                                 int64_t* atRevision, int64_t pageSize) {
  return readRange(prefix, revision, false, 0, take, atRevision, pageSize);
}

EtcdStatus EtcdClient::readSince(const std::string& prefix, int64_t afterRevision,
                                 std::vector<KeyValue>& out, bool keysOnly) {
  out.clear();
  return readRange(
      prefix, 0, keysOnly, afterRevision,
      [&](const std::vector<KeyValue>& page) {
        out.insert(out.end(), page.begin(), page.end());
        return true;
      },
      nullptr, keysOnly ? 10000 : 1000);
}

EtcdStatus EtcdClient::readRange(const std::string& prefix, int64_t revision, bool keysOnly,
                                 int64_t afterRevision,
                                 const std::function<bool(const std::vector<KeyValue>&)>& take,
                                 int64_t* atRevision, int64_t pageSize) {
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(prefixEnd(prefix));
  request.set_limit(pageSize);
  request.set_revision(revision);
  request.set_keys_only(keysOnly);
  if (afterRevision > 0) request.set_min_mod_revision(afterRevision + 1);
  for (;;) {
    etcdserverpb::RangeResponse response;
    if (EtcdStatus status = range(request, response); !status.ok()) {
      // A page larger than gRPC takes in one answer (4 MiB): large values
      // or change-set records. Asked again in halves, down to one key.
      if (status.code == Code::kTooLarge && request.limit() > 1) {
        request.set_limit(request.limit() / 2);
        continue;
      }
      return status;
    }
    // Every page at the revision of the first.
    if (request.revision() == 0) request.set_revision(response.header().revision());
    if (atRevision != nullptr) *atRevision = request.revision();
    std::vector<KeyValue> page;
    page.reserve(response.kvs_size());
    for (const auto& kv : response.kvs()) page.push_back({kv.key(), kv.value(), kv.mod_revision()});
    if (!take(page)) return {};
    if (!response.more() || response.kvs().empty()) break;
    request.set_key(response.kvs().rbegin()->key() + std::string(1, '\0'));
  }
  if (atRevision != nullptr) *atRevision = request.revision();
  return {};
}

void EtcdClient::pauseBeforeRetry(std::chrono::milliseconds pause) {
  const auto end = std::chrono::system_clock::now() + pause;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (std::chrono::system_clock::now() < end) {
    for (auto& endpoint : channels_->endpoints) {
      const grpc_connectivity_state state = endpoint.channel->GetState(true);
      endpoint.channel->WaitForStateChange(
          state, std::min(end, std::chrono::system_clock::now() + kSlice));
    }
  }
}

EtcdStatus EtcdClient::revisionNow(int64_t* revision, const std::string& probe,
                                   uint64_t* cluster) {
  etcdserverpb::RangeRequest request;
  request.set_key(probe);
  request.set_count_only(true);
  etcdserverpb::RangeResponse response;
  if (EtcdStatus status = range(request, response); !status.ok()) return status;
  *revision = response.header().revision();
  if (cluster != nullptr) *cluster = response.header().cluster_id();
  return {};
}

EtcdStatus EtcdClient::newestPut(const std::string& key, const std::string& rangeEnd, int64_t* put,
                                 int64_t* now) {
  etcdserverpb::RangeRequest request;
  request.set_key(key);
  request.set_range_end(rangeEnd);
  request.set_limit(1);
  request.set_keys_only(true);
  request.set_sort_target(etcdserverpb::RangeRequest::MOD);
  request.set_sort_order(etcdserverpb::RangeRequest::DESCEND);
  etcdserverpb::RangeResponse response;
  if (EtcdStatus status = range(request, response); !status.ok()) return status;
  *put = response.kvs_size() > 0 ? response.kvs(0).mod_revision() : 0;
  *now = response.header().revision();
  return {};
}

EtcdStatus EtcdClient::read(const std::string& key, KeyValue& out, bool* found, int64_t revision,
                             int64_t* atRevision) {
  etcdserverpb::RangeRequest request;
  request.set_key(key);
  request.set_revision(revision);
  etcdserverpb::RangeResponse response;
  *found = false;
  if (EtcdStatus status = range(request, response); !status.ok()) return status;
  if (atRevision != nullptr) *atRevision = response.header().revision();
  if (response.kvs_size() == 1) {
    const auto& kv = response.kvs(0);
    out = {kv.key(), kv.value(), kv.mod_revision()};
    *found = true;
  }
  return {};
}

EtcdStatus EtcdClient::watch(const std::string& prefix, int64_t fromRevision,
                             const std::function<bool(const WatchBatch&)>& take,
                             int64_t* compactRevision) {
  return watchRange(prefix, prefixEnd(prefix), fromRevision, take, compactRevision);
}

EtcdStatus EtcdClient::watchRange(const std::string& key, const std::string& rangeEnd,
                                  int64_t fromRevision,
                                  const std::function<bool(const WatchBatch&)>& take,
                                  int64_t* compactRevision,
                                  std::chrono::milliseconds askProgressEvery,
                                  const std::atomic<bool>* stop) {
  int64_t next = fromRevision;  // the first revision not yet handed on
  std::string lastFailure;
  const size_t count = channels_->endpoints.size();
  // A stream that ends goes on at the next endpoint from where it was; an
  // endpoint that cannot start one is passed over, once each in a row.
  for (size_t failedInARow = 0; failedInARow < count;) {
    const size_t index = channels_->current % count;
    auto& endpoint = channels_->endpoints[index];
    grpc::ClientContext context;
    // A member cut off from its leader ends the stream rather than keep it
    // open with nothing new ever coming.
    context.AddMetadata("hasleader", "true");
    auto stream = endpoint.watch->Watch(&context);
    etcdserverpb::WatchRequest request;
    auto* create = request.mutable_create_request();
    create->set_key(key);
    create->set_range_end(rangeEnd);
    create->set_start_revision(next);
    create->set_progress_notify(true);
    bool delivered = false;
    // Asks, now and then, for the revision the watch has caught up to; etcd
    // answers only once every event up to it has been sent. Stopped before
    // the stream is finished: no write may overlap that.
    std::mutex asking;
    std::condition_variable askAgain;
    bool stopAsking = false;
    std::thread asker;
    auto stopAsker = [&] {
      if (!asker.joinable()) return;
      {
        const std::lock_guard<std::mutex> lock(asking);
        stopAsking = true;
      }
      askAgain.notify_all();
      asker.join();
    };
    if (stream->Write(request)) {
      if (askProgressEvery.count() > 0 || stop != nullptr) {
        // Also looks at `stop` every fifth of a second, and ends a stream
        // that waits for nothing more once it is set.
        asker = std::thread([&] {
          using SteadyClock = std::chrono::steady_clock;
          constexpr std::chrono::milliseconds kLookEvery{200};
          const bool asks = askProgressEvery.count() > 0;
          auto nextAsk = SteadyClock::now() + askProgressEvery;
          std::unique_lock<std::mutex> lock(asking);
          for (;;) {
            auto until = asks ? nextAsk : SteadyClock::time_point::max();
            if (stop != nullptr) until = std::min(until, SteadyClock::now() + kLookEvery);
            if (askAgain.wait_until(lock, until, [&] { return stopAsking; })) return;
            if (stop != nullptr && stop->load()) {
              context.TryCancel();
              return;
            }
            if (asks && SteadyClock::now() >= nextAsk) {
              // Made here: a thread that only looks at `stop` allocates
              // nothing, and so costs the process no memory arena.
              etcdserverpb::WatchRequest progress;
              progress.mutable_progress_request();
              if (!stream->Write(progress)) return;
              nextAsk = SteadyClock::now() + askProgressEvery;
            }
          }
        });
      }
      etcdserverpb::WatchResponse response;
      WatchBatch batch;
      while (stream->Read(&response)) {
        if (response.compact_revision() > 0) {
          stopAsker();
          context.TryCancel();
          if (compactRevision != nullptr) *compactRevision = response.compact_revision();
          return {Code::kCompacted, "revision " + std::to_string(next) +
                                        " was compacted away (compacted at " +
                                        std::to_string(response.compact_revision()) + ")"};
        }
        if (response.canceled()) {
          lastFailure = endpoint.name + ": " + response.cancel_reason();
          break;
        }
        for (const auto& event : response.events()) {
          batch.events.push_back(
              {event.type() == mvccpb::Event::DELETE,
               {event.kv().key(), event.kv().value(), event.kv().mod_revision()}});
        }
        // A fragment is a part of a revision's events: the rest follow.
        if (response.fragment()) continue;
        if (batch.events.empty()) {
          // A progress notice: every event up to its revision was sent.
          // The answer that creates the watch tells nothing of the kind.
          if (response.created() || response.header().revision() < next) continue;
          batch.revision = response.header().revision();
        } else {
          batch.revision = batch.events.back().kv.modRevision;
        }
        next = batch.revision + 1;
        delivered = true;
        const bool more = take(batch);
        batch = {};
        if (!more) {
          stopAsker();
          context.TryCancel();
          stream->Finish();
          return {};
        }
      }
    }
    stopAsker();
    const grpc::Status ended = stream->Finish();
    if (stop != nullptr && stop->load()) return {};
    if (!ended.ok()) lastFailure = endpoint.name + ": " + ended.error_message();
    failedInARow = delivered ? 0 : failedInARow + 1;
    channels_->current = (index + 1) % count;
  }
  return {Code::kUnavailable, "no endpoint keeps a watch going: " + lastFailure};
}

EtcdStatus EtcdClient::apply(const std::vector<EtcdChange>& changes, int64_t* revision,
                             const std::vector<EtcdCondition>& conditions) {
  etcdserverpb::TxnRequest request;
  for (const EtcdCondition& condition : conditions) {
    etcdserverpb::Compare* compare = request.add_compare();
    compare->set_key(condition.key);
    switch (condition.kind) {
      case EtcdCondition::Kind::kUnchangedSince:
        compare->set_range_end(prefixEnd(condition.key));
        compare->set_target(etcdserverpb::Compare::MOD);
        compare->set_result(etcdserverpb::Compare::LESS);
        compare->set_mod_revision(condition.revision + 1);
        break;
      case EtcdCondition::Kind::kModifiedAt:
        // A key that is not there compares as revision 0.
        compare->set_target(etcdserverpb::Compare::MOD);
        compare->set_result(etcdserverpb::Compare::EQUAL);
        compare->set_mod_revision(condition.revision);
        break;
      case EtcdCondition::Kind::kAbsent:
        compare->set_target(etcdserverpb::Compare::CREATE);
        compare->set_result(etcdserverpb::Compare::EQUAL);
        compare->set_create_revision(0);
        break;
      case EtcdCondition::Kind::kValueIs:
        // A key that is not there holds no value: the condition fails.
        compare->set_target(etcdserverpb::Compare::VALUE);
        compare->set_result(etcdserverpb::Compare::EQUAL);
        compare->set_value(condition.value);
        break;
    }
  }
  for (const EtcdChange& change : changes) {
    etcdserverpb::RequestOp* op = request.add_success();
    if (change.kind == EtcdChange::Kind::kPut) {
      op->mutable_request_put()->set_key(change.key);
      op->mutable_request_put()->set_value(change.value);
      op->mutable_request_put()->set_lease(change.lease);
    } else {
      op->mutable_request_delete_range()->set_key(change.key);
      if (change.kind == EtcdChange::Kind::kDeletePrefix) {
        op->mutable_request_delete_range()->set_range_end(prefixEnd(change.key));
      }
    }
  }
  const size_t count = channels_->endpoints.size();
  std::string unreachable;
  for (size_t tried = 0; tried < count; ++tried) {
    const size_t index = (channels_->current + tried) % count;
    auto& endpoint = channels_->endpoints[index];
    // Sent only over a connection made first: a write that could not be
    // sent is tried at the next endpoint; one that was sent is never sent
    // again, since etcd may have applied it.
    if (!endpoint.channel->WaitForConnected(std::chrono::system_clock::now() + options_.timeout)) {
      unreachable += (unreachable.empty() ? "" : "; ") + endpoint.name + ": not reachable";
      continue;
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + options_.timeout);
    etcdserverpb::TxnResponse response;
    const grpc::Status answered = endpoint.kv->Txn(&context, request, &response);
    if (answered.ok()) {
      channels_->current = index;
      if (!response.succeeded()) {
        return {Code::kConflict, "the keys changed meanwhile; nothing was changed"};
      }
      if (revision != nullptr) *revision = response.header().revision();
      return {};
    }
    if (tryNext(answered)) {
      return {Code::kUnknown, endpoint.name + ": " + answered.error_message() +
                                  "; the change may or may not have been made"};
    }
    return refusal(answered);
  }
  return {Code::kUnavailable, unreachable};
}

}  // namespace morvix::fleet
