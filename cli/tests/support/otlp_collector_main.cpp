// Test support: a stand-in trace collector, run by the tests in a process of its own. It serves
// gRPC on 127.0.0.1 at a port the system picks, prints "port N" on its standard output, and then
// one JSON line per call it receives: {"method": the called method, "request": the decoded
// trace export request} (or "error" with the reason it did not decode). Each call is answered
// with an empty response. It runs until it is killed.

#include <cstdio>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "agent_proto/json/text_writer.hpp"
#include "support/otlp_decoder.hpp"

namespace {

void* tag(std::intptr_t n) { return reinterpret_cast<void*>(n); }

// Waits for the completion-queue event of the one operation under way.
bool wait(grpc::CompletionQueue& queue) {
  void* got = nullptr;
  bool ok = false;
  return queue.Next(&got, &ok) && ok;
}

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

}  // namespace

int main() {
  grpc::AsyncGenericService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterAsyncGenericService(&service);
  auto queue = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "the collector cannot listen\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);

  for (;;) {
    grpc::GenericServerContext context;
    grpc::GenericServerAsyncReaderWriter stream(&context);
    service.RequestCall(&context, &stream, queue.get(), queue.get(), tag(1));
    if (!wait(*queue)) return 0;
    grpc::ByteBuffer request;
    stream.Read(&request, tag(2));
    if (!wait(*queue)) continue;

    agent_proto::Json record = {{"method", context.method()}};
    auto decoded = quelmo::test_support::decode_export_request(bytes_of(request));
    if (decoded) {
      record["request"] = std::move(*decoded);
    } else {
      record["error"] = decoded.error();
    }
    const std::string line = agent_proto::json::dump(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    grpc::Slice empty(std::string{});
    const grpc::ByteBuffer response(&empty, 1);
    stream.WriteAndFinish(response, grpc::WriteOptions(), grpc::Status::OK, tag(3));
    wait(*queue);
  }
}
