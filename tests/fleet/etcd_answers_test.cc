// What the fleet's etcd client makes of each answer a member can give a
// write, from a stand-in member that answers every transaction so: etcd's
// own time-out, relayed as Go's bare context error (UNKNOWN), may follow a
// proposal that still commits, so it is "unknown", never a refusal.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "etcd_client.h"

namespace morvix::fleet {
namespace {

using Code = EtcdStatus::Code;

// A member whose every read and transaction is answered with `answer`.
class StandInMember : public etcdserverpb::KV::Service {
 public:
  explicit StandInMember(grpc::Status answer) : answer_(std::move(answer)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~StandInMember() override { server_->Shutdown(); }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  grpc::Status Range(grpc::ServerContext*, const etcdserverpb::RangeRequest*,
                     etcdserverpb::RangeResponse*) override {
    return answer_;
  }
  grpc::Status Txn(grpc::ServerContext*, const etcdserverpb::TxnRequest*,
                   etcdserverpb::TxnResponse*) override {
    return answer_;
  }

 private:
  grpc::Status answer_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

struct Answer {
  grpc::StatusCode code;
  const char* message;
  Code write;  // what a write answered so is
};

class EtcdAnswers : public testing::TestWithParam<Answer> {};

TEST_P(EtcdAnswers, AWriteIsToldWhatItsAnswerMeans) {
  StandInMember member(grpc::Status(GetParam().code, GetParam().message));
  EtcdOptions options;
  options.endpoints = {member.endpoint()};
  EtcdClient etcd(options);
  int64_t revision = 0;
  const EtcdStatus status = etcd.apply({{EtcdChange::Kind::kPut, "/k", "v", 0}}, &revision, {});
  EXPECT_EQ(status.code, GetParam().write) << status.message;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EtcdAnswers,
    testing::Values(
        // etcd's own time-out of the request, as its gRPC server sends it.
        Answer{grpc::StatusCode::UNKNOWN, "context deadline exceeded", Code::kUnknown},
        Answer{grpc::StatusCode::UNKNOWN, "context canceled", Code::kUnknown},
        Answer{grpc::StatusCode::UNAVAILABLE, "etcdserver: request timed out", Code::kUnknown},
        Answer{grpc::StatusCode::DEADLINE_EXCEEDED, "etcdserver: context deadline exceeded",
               Code::kUnknown},
        // Refusals: etcd applied nothing.
        Answer{grpc::StatusCode::UNKNOWN, "etcdserver: something else", Code::kRefused},
        Answer{grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: too many operations in txn request",
               Code::kTooManyOperations},
        Answer{grpc::StatusCode::PERMISSION_DENIED, "etcdserver: permission denied",
               Code::kDenied}));

// A read that a member's own time-out ends is asked of the next member.
TEST(EtcdReads, AMembersOwnTimeOutMovesOnToTheNext) {
  StandInMember slow(grpc::Status(grpc::StatusCode::UNKNOWN, "context deadline exceeded"));
  StandInMember answering(grpc::Status::OK);
  EtcdOptions options;
  options.endpoints = {slow.endpoint(), answering.endpoint()};
  EtcdClient etcd(options);
  KeyValue kv;
  bool found = true;
  const EtcdStatus status = etcd.read("/k", kv, &found);
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace morvix::fleet
