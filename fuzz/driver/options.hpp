#pragma once

// The fuzz driver's command line. It takes libFuzzer's spelling for the options both share, so a
// target's command line reads the same under either engine:
//
//   fuzz_<target> [-max_total_time=S] [-runs=N] [-seed=N] [-max_len=N] [-dict=FILE]
//                 [-timeout=S] [-slow_ms=N] [-rss_limit_mb=N] [-artifact_prefix=DIR/]
//                 [-print_every=S] CORPUS_DIR [SEED_DIR ...]
//   fuzz_<target> FILE ...        (runs each file once and stops)
//
// New inputs that reach code no earlier input reached are written to the first directory; the
// others are only read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quelmo_fuzz {

struct Options {
  // Stop after this many seconds of mutation (0: no limit).
  double max_total_time = 0;
  // Stop after this many inputs (0: no limit).
  std::uint64_t runs = 0;
  // The random seed; a fresh one when absent.
  std::optional<std::uint64_t> seed;
  // The longest input the mutator makes.
  std::size_t max_len = 4096;
  // Files of tokens (libFuzzer/AFL dictionary format).
  std::vector<std::string> dictionaries;
  // An input still running after this many seconds is a hang: it is written out and the driver
  // stops.
  double timeout = 10;
  // An input taking more processor time than this, or ten times this on the clock, twice in a
  // row is slow: it is written out and counted.
  double slow_ms = 100;
  // A resident set above this is a failure: the input is written out and the driver stops.
  std::size_t rss_limit_mb = 2048;
  // Where failing inputs go, as a prefix of their file name (a directory ends with "/").
  std::string artifact_prefix = "./";
  // Seconds between two status lines on standard error.
  double print_every = 10;
  // Directories (corpus mode) or files (replay mode).
  std::vector<std::string> paths;
};

// Reads the arguments after the program name. Errors: the text of the first argument that is
// not understood.
[[nodiscard]] std::expected<Options, std::string> parse_options(const std::vector<std::string>& arguments);

// The tokens of a dictionary file: one per line as "text" or name="text", with \\, \" and \xNN
// escapes; blank lines and lines starting with "#" are skipped. Errors: the file cannot be read,
// or a line and its number when it is not of that form.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_dictionary(const std::string& path);

}  // namespace quelmo_fuzz
