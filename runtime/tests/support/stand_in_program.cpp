// The stand-in extension as a program of its own, driven by a JSON fixture, for tests that need
// an extension in another process. Usage: runtime_stand_in_extension FIXTURE RECORD
//
// FIXTURE holds {"socket": path, "steps": [...]}; the steps run in order:
//   {"send": {"type": kind, "payload": value}}   sends an envelope (fresh correlation id)
//   {"receive": n}                               receives n envelopes
//   {"answer": {"method": m, "result": value}}   receives envelopes until a request of method m
//                                                and answers it with `result`
//   {"close": true}                              closes the connection
// Every envelope received is appended to RECORD as one line of compact JSON. Exit status 0 when
// every step ran, 1 (with the reason on standard error) otherwise, 2 for a bad command line or
// fixture.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/message.hpp"
#include "support/stand_in_extension.hpp"

namespace {

using agent_proto::Json;
using agent_runtime::test_support::StandInExtension;

void record(std::ofstream& out, const agent_proto::Envelope& envelope) {
  std::string line;
  envelope.write_json(line);
  out << line << '\n' << std::flush;
}

int run(const Json& fixture, std::ofstream& out) {
  StandInExtension extension(fixture.at("socket").get<std::string>());
  for (const Json& step : fixture.at("steps")) {
    if (step.contains("send")) {
      const Json& send = step.at("send");
      extension.send_payload(send.at("type").get<std::string>(), agent_proto::json::dump(send.at("payload")));
    } else if (step.contains("receive")) {
      for (auto n = step.at("receive").get<std::size_t>(); n > 0; --n) {
        auto envelope = extension.receive();
        if (!envelope) throw std::runtime_error("the runtime closed the connection");
        record(out, *envelope);
      }
    } else if (step.contains("answer")) {
      const Json& answer = step.at("answer");
      while (true) {
        auto envelope = extension.receive();
        if (!envelope) throw std::runtime_error("the runtime closed the connection");
        record(out, *envelope);
        auto message = envelope->to_message();
        const auto* request = message ? std::get_if<agent_proto::RequestMsg>(&*message) : nullptr;
        if (request == nullptr || request->method != answer.at("method").get<std::string>()) continue;
        agent_proto::ResponseMsg response;
        response.result = answer.at("result");
        extension.send(agent_proto::Envelope::respond(*envelope, "stand-in", agent_proto::Message(std::move(response))));
        break;
      }
    } else if (step.contains("close")) {
      extension.close();
    } else {
      throw std::invalid_argument("unknown step " + agent_proto::json::dump(step));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: runtime_stand_in_extension FIXTURE RECORD\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto fixture = agent_proto::json::parse(text.str());
  if (!fixture) {
    std::cerr << "fixture: " << fixture.error().text() << '\n';
    return 2;
  }
  std::ofstream out(argv[2]);
  try {
    return run(*fixture, out);
  } catch (const std::invalid_argument& error) {
    std::cerr << error.what() << '\n';
    return 2;
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}
