#pragma once

// The driver's mutations: from one input of the corpus, a new input made by one to five edits in
// a row, each chosen at random among bit flips, bytes set to random or boundary values, bytes
// inserted, erased, repeated or swapped, a decimal number in the text replaced, a token of the
// target's dictionary inserted or written over the bytes, a splice with another input of the
// corpus, and a cut or an extension of the length. Deterministic for a given seed.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quelmo_fuzz {

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> dictionary, std::size_t max_len);

  // A new input from `input`; `corpus` gives the partners of splices (may be empty). The result
  // is never longer than the maximum length.
  [[nodiscard]] std::string mutate(const std::string& input, const std::vector<std::string>& corpus);

  // A random number below `bound` (which is above 0), for the driver's own choices.
  [[nodiscard]] std::size_t below(std::size_t bound);

 private:
  void flip_bit(std::string& data);
  void set_byte(std::string& data);
  void insert_bytes(std::string& data);
  void erase_bytes(std::string& data);
  void repeat_bytes(std::string& data);
  void swap_bytes(std::string& data);
  void change_number(std::string& data);
  void insert_token(std::string& data);
  void overwrite_token(std::string& data);
  void splice(std::string& data, const std::vector<std::string>& corpus);
  void change_length(std::string& data);

  std::mt19937_64 random_;
  std::vector<std::string> dictionary_;
  std::size_t max_len_;
};

}  // namespace quelmo_fuzz
