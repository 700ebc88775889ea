// A stand-in extension program for the process supervision tests. Its arguments are steps run in
// order:
//   out TEXT         writes TEXT and a line feed to standard output
//   err TEXT         writes TEXT and a line feed to standard error
//   out-hex HEX      writes the bytes spelled in hexadecimal to standard output, as they are
//   out-long N       writes a line of N bytes "x" to standard output
//   env              writes every environment entry, one per line, to standard output
//   count FILE N     adds one byte to FILE and exits with 1 while FILE holds fewer than N bytes
//   ignore-term      ignores SIGTERM from now on
//   exit-on-term N   exits with N when SIGTERM arrives
//   signal N         sends itself signal N
//   exit CODE        exits with CODE
//   wait             waits until a signal ends it
// With no step left it exits with 0. It depends on nothing but the C library.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(90);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_line(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  write_all(fd, line);
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Adds a byte to `path`; true while the file holds fewer than `limit` bytes.
int term_exit_code = 0;

void exit_on_term(int) { std::_Exit(term_exit_code); }

bool count_below(const char* path, long limit) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::_Exit(91);
  write_all(fd, "x");
  struct stat info {};
  ::fstat(fd, &info);
  ::close(fd);
  return info.st_size < limit;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "out") {
      write_line(STDOUT_FILENO, value);
      ++i;
    } else if (step == "err") {
      write_line(STDERR_FILENO, value);
      ++i;
    } else if (step == "out-hex") {
      write_all(STDOUT_FILENO, from_hex(value));
      ++i;
    } else if (step == "out-long") {
      write_line(STDOUT_FILENO, std::string(std::strtoul(value, nullptr, 10), 'x'));
      ++i;
    } else if (step == "env") {
      for (char** entry = environ; *entry != nullptr; ++entry) write_line(STDOUT_FILENO, *entry);
    } else if (step == "count") {
      if (count_below(value, i + 2 < argc ? std::strtol(argv[i + 2], nullptr, 10) : 0)) return 1;
      i += 2;
    } else if (step == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (step == "exit-on-term") {
      term_exit_code = std::atoi(value);
      ::signal(SIGTERM, exit_on_term);
      ++i;
    } else if (step == "signal") {
      ::kill(::getpid(), std::atoi(value));
      ++i;
    } else if (step == "exit") {
      return std::atoi(value);
    } else if (step == "wait") {
      for (;;) ::pause();
    } else {
      write_line(STDERR_FILENO, "unknown step " + std::string(step));
      return 99;
    }
  }
  return 0;
}
