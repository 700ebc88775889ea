// The one translation unit that compiles gRPC's headers: the trace service client over a generic
// stub. Requests and responses are raw bytes; the protobuf encoding is written elsewhere.

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "agent_cli/logging/otlp_exporter.hpp"

namespace agent_cli::logging {

namespace {

// One call's buffers and context, kept alive until gRPC reports its end.
struct Call {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "error";
  }
}

class GrpcTraceServiceClient final : public TraceServiceClient {
 public:
  explicit GrpcTraceServiceClient(OtlpConnection connection) : connection_(std::move(connection)) {}

  void export_trace(std::string request, std::function<void(std::optional<std::string>)> done) override {
    grpc::GenericStub& stub = this->stub();
    auto call = std::make_shared<Call>();
    call->context.set_deadline(std::chrono::system_clock::now() + connection_.timeout);
    for (const auto& [name, value] : connection_.headers) call->context.AddMetadata(name, value);
    if (connection_.gzip) call->context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    grpc::Slice slice(request);
    call->request = grpc::ByteBuffer(&slice, 1);
    stub.UnaryCall(&call->context, std::string(kTraceExportMethod), grpc::StubOptions(), &call->request,
                   &call->response, [call, done = std::move(done)](grpc::Status status) {
                     if (status.ok()) {
                       done(std::nullopt);
                     } else {
                       done(fmt::format("{}: {}", code_name(status.error_code()), status.error_message()));
                     }
                   });
  }

 private:
  // The stub over a channel made at the first call: gRPC reads its own environment settings
  // when it starts, which must not happen while the program is still loading its environment.
  grpc::GenericStub& stub() {
    std::call_once(made_, [this] {
      const auto credentials = connection_.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                               : grpc::InsecureChannelCredentials();
      stub_ = std::make_unique<grpc::GenericStub>(grpc::CreateChannel(connection_.authority, credentials));
    });
    return *stub_;
  }

  OtlpConnection connection_;
  std::once_flag made_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

}  // namespace

std::shared_ptr<TraceServiceClient> make_grpc_trace_service_client(OtlpConnection connection) {
  return std::make_shared<GrpcTraceServiceClient>(std::move(connection));
}

}  // namespace agent_cli::logging
