#pragma once

// HTTP calls made the way a user makes them: with the curl program, so that the request carries
// what a real client sends (its own Host header, Content-Type and Content-Length).

#include <string>
#include <utility>
#include <vector>

#include "support/program_output.hpp"

namespace agent_runtime::test_support {

// An answer as curl printed it with --include: the status code, the header block and the body.
struct CurlAnswer {
  int exit_status = -1;
  unsigned status = 0;
  std::string head;
  std::string body;
};

// Runs curl against `url` with `extra` options, bounded by --max-time.
inline CurlAnswer curl(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "--silent", "--include", "--max-time", "10"};
  for (auto& option : extra) argv.push_back(std::move(option));
  argv.push_back(url);
  const auto run = run_program(std::move(argv));
  CurlAnswer answer;
  answer.exit_status = run.status;
  const auto head_end = run.output.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  answer.head = run.output.substr(0, head_end);
  answer.body = run.output.substr(head_end + 4);
  if (answer.head.starts_with("HTTP/1.1 ")) answer.status = std::stoul(answer.head.substr(9, 3));
  return answer;
}

}  // namespace agent_runtime::test_support
