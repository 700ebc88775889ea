// A worker extension as its own program, for the benchmarks of runs through the real runtime:
// it connects to the runtime's Unix socket, registers `count` no-op workers "w0" ... "w<count-1>"
// (each after the first binds its "x" to the previous one's "v", so that a run of all of them is
// a chain, and each takes any number of calls at once), and answers every request it gets with the result {"v":1}.
//
//   quelmo_bench_chain_worker <socket path> <count> [silent|answer] [schema bytes]
//
// It speaks frames directly on a blocking socket: each read takes whatever the socket holds, every
// whole frame in the buffer is answered, and the answers of one read go out in one write, at
// once. Standard output carries "ready" once the runtime has acknowledged the registration.
// With "silent" it answers nothing: it counts the requests and, after each read that brought
// some, writes the count so far as a line, so that a benchmark knows when every run it started
// is waiting on a worker. With a schema size, each worker's input schema is an object schema of
// optional string properties, each described at length, about that many bytes long in all (any
// input object of the chain fits it). It ends when the runtime closes the connection.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"
#include "support/frame_socket.hpp"

namespace {

using agent_proto::Json;

constexpr std::string_view kSource = "bench-chain-worker";
// Calls of one worker the runtime may have in flight at once: more than any benchmark makes, so
// that runs at once are limited by the runtime alone.
constexpr std::uint32_t kConcurrency = 1'000'000;

void say(const std::string& line) {
  const std::string text = line + "\n";
  static_cast<void>(::write(STDOUT_FILENO, text.data(), text.size()));
}

// "w<i>".
std::string worker_name(std::size_t i) {
  std::string name = "w";
  name += std::to_string(i);
  return name;
}

// An object schema of about `bytes` bytes of text: the optional property "x" (the binding of the
// chain) and optional string properties "p0", "p1" ..., each with a description of 100
// characters; the empty schema for 0.
Json input_schema(std::size_t bytes) {
  Json schema = Json::object();
  if (bytes == 0) return schema;
  const std::string description(100, 'd');
  // {"pN":{"type":"string","description":"<100>"}, plus digits: about 140 bytes per property.
  constexpr std::size_t kPropertyBytes = 140;
  Json properties = Json::object();
  properties["x"] = Json{{"type", "integer"}};
  for (std::size_t i = 0; i * kPropertyBytes < bytes; ++i) {
    std::string name = "p";
    name += std::to_string(i);
    properties[name] = Json{{"type", "string"}, {"description", description}};
  }
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  return schema;
}

// The registration of the chain's workers, each with an input schema of about `schema_bytes`.
std::string register_frame(std::size_t count, std::size_t schema_bytes) {
  const Json schema = input_schema(schema_bytes);
  Json workers = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json worker = Json::object();
    worker["name"] = worker_name(i);
    worker["description"] = "no-op worker";
    worker["input_schema"] = schema;
    worker["output_schema"] = Json::object();
    worker["concurrency"] = kConcurrency;
    if (i > 0) worker["bindings"] = Json{{"x", worker_name(i - 1) + ".v"}};
    workers.push_back(std::move(worker));
  }
  agent_proto::Envelope envelope;
  envelope.type = "register";
  envelope.correlation_id = "register-1";
  envelope.timestamp = "2026-01-01T00:00:00.000Z";
  envelope.source = std::string(kSource);
  envelope.payload = Json::object();
  envelope.payload["id"] = "bench-chain-worker";
  envelope.payload["version"] = "1.0";
  envelope.payload["capabilities"] = Json{{"workers", std::move(workers)}, {"teams", Json::array()}};
  envelope.payload["permissions"] = Json::object();
  std::string frame;
  if (!agent_proto::codec::encode_to_bytes(envelope, frame)) {
    std::fprintf(stderr, "the registration does not fit a frame\n");
    std::exit(2);
  }
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <socket path> <count> [silent|answer] [schema bytes]\n", argv[0]);
    return 2;
  }
  const std::string socket_path = argv[1];
  const auto count = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
  const bool silent = argc > 3 && std::string_view(argv[3]) == "silent";
  const std::size_t schema_bytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;

  const int fd = quelmo_bench::connect_unix(socket_path);
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  if (!quelmo_bench::write_all(fd, register_frame(count, schema_bytes))) return 1;

  Json output = Json::object();
  output["v"] = 1;
  agent_proto::ResponseMsg answer;
  answer.result = output;

  bool registered = false;
  std::uint64_t requests = 0;
  std::string out;
  quelmo_bench::FrameReader reader(fd);
  const auto on_frame = [&](agent_proto::Envelope&& envelope) {
    if (envelope.type == "register_ack") {
      registered = true;
      say("ready");
      return;
    }
    if (envelope.type != "request") return;
    ++requests;
    if (silent) return;
    const auto reply =
        agent_proto::OutgoingEnvelope::respond(std::move(envelope.correlation_id), kSource, agent_proto::Message(answer));
    if (!agent_proto::codec::encode_to_bytes(reply, out)) std::abort();
  };
  try {
    while (true) {
      const std::uint64_t before = requests;
      if (!reader.read_some(on_frame)) break;
      if (!out.empty()) {
        if (!quelmo_bench::write_all(fd, out)) break;
        out.clear();
      }
      if (silent && requests != before) say(std::to_string(requests));
    }
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  ::close(fd);
  return registered ? 0 : 1;
}
