#pragma once

// What another process has used so far, read from the proc file system: its CPU time (user and
// system, of every thread it has had), the context switches of its threads (voluntary and not,
// of the threads it has now) and its resident set. The benchmarks of the runtime as a program
// take the difference of two readings; a bare peer in the benchmark's own thread reads that
// thread's CPU clock.

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace quelmo_bench {

struct ProcessFigures {
  double cpu_us = 0;            // utime + stime, in microseconds (clock-tick resolution)
  double context_switches = 0;  // voluntary + nonvoluntary, summed over the live threads
  double rss_bytes = 0;         // VmRSS
};

namespace process_figures_detail {

// The value of the line "<name>:\t<value> ..." of a status file; 0 when there is none.
inline double status_value(const std::filesystem::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stod(line.substr(name.size() + 1));
    }
  }
  return 0;
}

}  // namespace process_figures_detail

inline ProcessFigures process_figures(pid_t pid) {
  using process_figures_detail::status_value;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  ProcessFigures figures;

  std::ifstream stat_file(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces and ends at the last ')': the
  // state is field 3, utime field 14 and stime field 15.
  if (const std::size_t close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number == 14) utime = std::stod(field);
      if (number == 15) stime = std::stod(field);
    }
    figures.cpu_us = (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
    figures.context_switches += status_value(task.path() / "status", "voluntary_ctxt_switches") +
                                status_value(task.path() / "status", "nonvoluntary_ctxt_switches");
  }
  figures.rss_bytes = status_value(proc / "status", "VmRSS") * 1024.0;
  return figures;
}

// The CPU time the calling thread has used so far, in microseconds.
inline double thread_cpu_us() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace quelmo_bench
