/*
 * Makes new fuzz inputs by copying one input and applying a short random run of edits. All
 * randomness comes from one mt19937_64 seeded in the constructor, so the same seed, dictionary and
 * call sequence give the same inputs. Most edit helpers fall back to another edit when the data is
 * too short for them, so every helper handles empty data. mutate then cuts the result to max_len_,
 * because several edits can grow the data past it.
 */
#include "driver/mutator.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace quelmo_fuzz {
namespace {

// Values at the edges of the usual widths, and texts of numbers that readers treat specially.
constexpr std::array<std::uint8_t, 10> kBoundaryBytes{0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe, 0x20, 0x0a, 0x0d, 0xc0};
constexpr std::array<std::string_view, 22> kBoundaryNumbers{
    "0",          "-0",          "1",          "-1",          "127",         "128",
    "255",        "256",         "65535",      "65536",       "2147483647",  "2147483648",
    "4294967295", "4294967296",  "9007199254740993", "9223372036854775807", "9223372036854775808",
    "18446744073709551615", "18446744073709551616", "1e308", "1e309", "0.1"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Mutator::Mutator(std::uint64_t seed, std::vector<std::string> dictionary, std::size_t max_len)
    : random_(seed), dictionary_(std::move(dictionary)), max_len_(max_len) {}

// The caller must pass a bound above 0. For example, below(10) returns 0 to 9, taken as the
// generator's value modulo the bound.
std::size_t Mutator::below(std::size_t bound) { return static_cast<std::size_t>(random_() % bound); }

std::string Mutator::mutate(const std::string& input, const std::vector<std::string>& corpus) {
  std::string data = input;
  // Half the time this gives 1 or 2 edits, and otherwise 1 to 5.
  const std::size_t edits = 1 + below(below(2) == 0 ? 2 : 5);
  for (std::size_t i = 0; i < edits; ++i) {
    // Without a dictionary only choices 0 to 9 are drawn, so the token edits, which index
    // dictionary_, are never reached. With a dictionary, splice, insert_token and overwrite_token
    // each get 2 of the 14 choices.
    switch (below(dictionary_.empty() ? 10 : 14)) {
      case 0: flip_bit(data); break;
      case 1: set_byte(data); break;
      case 2: insert_bytes(data); break;
      case 3: erase_bytes(data); break;
      case 4: repeat_bytes(data); break;
      case 5: swap_bytes(data); break;
      case 6: change_number(data); break;
      case 7:
      case 8: splice(data, corpus); break;
      case 9: change_length(data); break;
      case 10:
      case 11: insert_token(data); break;
      default: overwrite_token(data); break;
    }
  }
  // insert, repeat, splice and token edits do not check the limit, so this cut keeps the promise
  // that no result exceeds max_len_.
  if (data.size() > max_len_) data.resize(max_len_);
  return data;
}

void Mutator::flip_bit(std::string& data) {
  // An empty string has no byte to flip, so one to eight bytes are inserted instead.
  if (data.empty()) return insert_bytes(data);
  data[below(data.size())] ^= static_cast<char>(1u << below(8));
}

void Mutator::set_byte(std::string& data) {
  if (data.empty()) return insert_bytes(data);
  const auto value = below(2) == 0 ? kBoundaryBytes[below(kBoundaryBytes.size())] : static_cast<std::uint8_t>(below(256));
  data[below(data.size())] = static_cast<char>(value);
}

void Mutator::insert_bytes(std::string& data) {
  const std::size_t count = 1 + below(8);
  const std::size_t at = below(data.size() + 1);
  std::string bytes;
  const bool printable = below(2) == 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Half the time the bytes stay in 0x20 to 0x7e, since 0x20 plus below(0x5f) is at most 0x7e.
    // Otherwise they are any byte.
    bytes += static_cast<char>(printable ? 0x20 + below(0x5f) : below(256));
  }
  data.insert(at, bytes);
}

void Mutator::erase_bytes(std::string& data) {
  if (data.empty()) return;
  const std::size_t at = below(data.size());
  // The cap keeps the erase inside the string. For example, with size 10 and at 8, min(2, 4) gives
  // a count of 1 or 2. One time in four the cap is 64 instead of 4.
  const std::size_t count = 1 + below(std::min<std::size_t>(data.size() - at, below(4) == 0 ? 64 : 4));
  data.erase(at, count);
}

void Mutator::repeat_bytes(std::string& data) {
  if (data.empty()) return insert_bytes(data);
  const std::size_t from = below(data.size());
  const std::size_t count = 1 + below(std::min<std::size_t>(data.size() - from, 32));
  const std::string piece = data.substr(from, count);
  // Usually 1 to 3 copies; one time in eight, up to 64.
  const std::size_t times = 1 + below(below(8) == 0 ? 64 : 3);
  std::string repeated;
  // Stops adding copies once max_len_ is reached, so repeated can exceed it by at most one piece
  // before the final cut in mutate.
  for (std::size_t i = 0; i < times && repeated.size() < max_len_; ++i) repeated += piece;
  data.insert(below(data.size() + 1), repeated);
}

void Mutator::swap_bytes(std::string& data) {
  if (data.size() < 2) return flip_bit(data);
  // The two indices can be equal, and then the data is unchanged.
  std::swap(data[below(data.size())], data[below(data.size())]);
}

void Mutator::change_number(std::string& data) {
  // The digits around a random place, or a random place when it holds none.
  std::size_t at = below(data.size() + 1);
  std::size_t end = at;
  while (at > 0 && is_digit(data[at - 1])) --at;
  while (end < data.size() && is_digit(data[end])) ++end;
  const std::string_view number = kBoundaryNumbers[below(kBoundaryNumbers.size())];
  // For "ab42c" with at 3, the scans widen the span to 2..4, and "42" is replaced. When no digit
  // is next to the place, end equals at and the number is only inserted.
  data.replace(at, end - at, number);
}

void Mutator::insert_token(std::string& data) {
  // Only reached when the dictionary is non-empty, because of the choice range in mutate.
  const auto& token = dictionary_[below(dictionary_.size())];
  data.insert(below(data.size() + 1), token);
}

void Mutator::overwrite_token(std::string& data) {
  const auto& token = dictionary_[below(dictionary_.size())];
  const std::size_t at = below(data.size() + 1);
  // Near the end fewer bytes are replaced than the token holds, so the data grows. For example,
  // size 5, at 4 and token "abc" replace one byte and give length 7.
  data.replace(at, std::min(token.size(), data.size() - at), token);
}

void Mutator::splice(std::string& data, const std::vector<std::string>& corpus) {
  if (corpus.empty()) return repeat_bytes(data);
  const auto& other = corpus[below(corpus.size())];
  // A partner with no bytes has nothing to give.
  if (other.empty()) return erase_bytes(data);
  if (below(2) == 0) {
    // The front of this input and the back of the other.
    const std::size_t cut = below(data.size() + 1);
    // below(other.size()) is below the size, so at least one byte of the other input is kept.
    data = data.substr(0, cut) + other.substr(below(other.size()));
  } else {
    // A piece of the other inserted.
    const std::size_t from = below(other.size());
    const std::size_t count = 1 + below(other.size() - from);
    data.insert(below(data.size() + 1), other.substr(from, count));
  }
}

void Mutator::change_length(std::string& data) {
  if (!data.empty() && below(2) == 0) {
    // The new size is 0 to size - 1, so the data is always shortened.
    data.resize(below(data.size()));
    return;
  }
  const std::size_t extra = 1 + below(below(4) == 0 ? 1024 : 16);
  // Adds one repeated random byte 1 to 16 times, or up to 1024 times one time in four, but only
  // into the room left below max_len_. When there is no room, nothing is added.
  data.append(std::min(extra, max_len_ > data.size() ? max_len_ - data.size() : 0), static_cast<char>(below(256)));
}

}  // namespace quelmo_fuzz
