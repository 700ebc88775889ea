#include "agent_crypto/base64.hpp"

#include <array>

namespace agent_crypto::base64 {
namespace {

constexpr int kInvalid = -1;
constexpr int kPad = -2;

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  table[static_cast<unsigned char>('=')] = kPad;
  return table;
}

constexpr std::array<int, 256> kTable = make_table();

std::string at_offset(std::string_view what, std::size_t offset) {
  std::string out(what);
  out.append(" at offset ").append(std::to_string(offset));
  return out;
}

}  // namespace

std::expected<secret::WipedBlock, std::string> decode(std::string_view text, Padding padding) {
  std::size_t data_length = text.size();
  if (padding == Padding::required) {
    if (text.size() % 4 != 0) return std::unexpected("invalid length");
    // At most two "=" close the text; a third one is found below as misplaced padding. Since
    // the length is a multiple of 4, the number of "=" then always matches the last group.
    for (int k = 0; k < 2 && data_length > 0 && text[data_length - 1] == '='; ++k) --data_length;
  }
  const std::size_t tail = data_length % 4;
  if (tail == 1) return std::unexpected("invalid length");

  for (std::size_t i = 0; i < data_length; ++i) {
    const int value = kTable[static_cast<unsigned char>(text[i])];
    if (value == kPad) return std::unexpected(at_offset("invalid padding", i));
    if (value == kInvalid) return std::unexpected(at_offset("invalid character", i));
  }
  if (tail > 0) {
    // The last character of a 2-character group carries 4 spare bits, of a 3-character group 2.
    const int last = kTable[static_cast<unsigned char>(text[data_length - 1])];
    const int spare_mask = tail == 2 ? 0x0F : 0x03;
    if ((last & spare_mask) != 0) return std::unexpected(at_offset("non-zero trailing bits", data_length - 1));
  }

  const std::size_t out_size = data_length / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  secret::WipedBlock block(out_size);
  auto out = block.bytes();
  std::size_t written = 0;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<std::uint8_t>((accumulator >> bits) & 0xFF);
    }
  }
  return block;
}

}  // namespace agent_crypto::base64
