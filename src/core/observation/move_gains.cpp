/*
 * Reads stored inputs straight through their strides, without a Position. Both public functions
 * find a value by input, row and column offsets and ask one helper whether it is set, so float32
 * and byte inputs give the same answers. One condenses the newest frame into per-row facts and
 * then prices every action from them; the other rebuilds a chosen frame's row codes and hashes
 * them.
 */
#include "observation/move_gains.h"

#include <array>
#include <cstring>

namespace kelvarn {
namespace {

// What taking a piece seen in each opponent plane wins, pawn to king.
constexpr std::array<std::int32_t, PieceKinds> VictimGains = {
    PieceValues[Pawn], PieceValues[Knight], PieceValues[Bishop], PieceValues[Rook], PieceValues[Queen], KingGain,
};

// What promoting to each piece of PromotionOrder adds.
constexpr std::array<std::int32_t, PromotionOrder.size()> promotion_gains() {
  std::array<std::int32_t, PromotionOrder.size()> gains{};
  for (std::size_t k = 0; k < gains.size(); ++k) gains[k] = PieceValues[PromotionOrder[k]] - PieceValues[Pawn];
  return gains;
}
constexpr auto PromotionGains = promotion_gains();

bool is_set(const InputsView& inputs, const unsigned char* at) {
  if (inputs.type == InputType::Bytes) return *at != 0;
  float value;
  // Copied out because the strides may leave the value unaligned for a float read.
  std::memcpy(&value, at, sizeof value);
  return value > 0.5f;
}

}  // namespace

void write_move_gains(const InputsView& inputs, std::size_t i, void* out) {
  // Per row of the newest frame: what taking there wins, whether any piece is seen there, whether a pawn of the
  // mover's stands there.
  std::array<std::int32_t, InputRows> victim{};
  std::array<bool, InputRows> piece{}, pawn{};
  const unsigned char* input = inputs.data + static_cast<std::ptrdiff_t>(i) * inputs.input_stride;
  for (int r = 0; r < InputRows; ++r) {
    const unsigned char* row = input + r * inputs.row_stride;
    const auto set = [&](int plane) { return is_set(inputs, row + (NewestFrameColumn + plane) * inputs.column_stride); };
    const auto at = static_cast<std::size_t>(r);
    for (int kind = 0; kind < PieceKinds; ++kind) {
      const bool own = set(OwnPiecePlanes + kind), theirs = set(OpponentPiecePlanes + kind);
      piece[at] = piece[at] || own || theirs;
      if (theirs) victim[at] += VictimGains[static_cast<std::size_t>(kind)];
    }
    pawn[at] = set(OwnPiecePlanes + Pawn);
  }
  // Starts uninitialised: the from-to loops and the promotion loop must between them fill every
  // index before the copy out.
  std::array<std::int32_t, ActionCount> gains;
  for (int from = 0; from < InputRows; ++from) {
    for (int to = 0; to < InputRows; ++to) {
      const auto f = static_cast<std::size_t>(from), t = static_cast<std::size_t>(to);
      // Orientation mirrors only ranks, so file_of works on rows. A pawn on row 36 (file 4) going
      // to an empty row 43 (file 3) gains a pawn; going to row 44 (same file) gains nothing.
      // victim[t] is 0 whenever this holds, so nothing is counted twice.
      const bool en_passant = pawn[f] && !piece[t] && file_of(from) != file_of(to);
      gains[static_cast<std::size_t>(from_to_index(from, to))] = victim[t] + (en_passant ? PieceValues[Pawn] : 0);
    }
  }
  for (int index = FromToActions; index < ActionCount; ++index) {
    gains[static_cast<std::size_t>(index)] =
        PromotionGains[static_cast<std::size_t>(index_squares(index).promotion)];
  }
  std::memcpy(out, gains.data(), sizeof gains);
}

std::uint64_t input_frame_key(const InputsView& inputs, std::size_t i, int frame) {
  PackedFrame read;
  const unsigned char* input = inputs.data + static_cast<std::ptrdiff_t>(i) * inputs.input_stride;
  for (int r = 0; r < InputRows; ++r) {
    const unsigned char* row = input + r * inputs.row_stride;
    int code = 0;
    // Stops at the first set plane, so a row with several set still gets one valid code, and a row
    // with none keeps 0.
    for (int plane = 0; plane < FramePlanes && code == 0; ++plane) {
      if (is_set(inputs, row + (frame * FramePlanes + plane) * inputs.column_stride)) code = 1 + plane;
    }
    // Stores the code bit-sliced: plane 4 gives code 5, binary 101, which sets square r in
    // code_bits[0] and code_bits[2].
    for (std::size_t bit = 0; bit < read.code_bits.size(); ++bit) {
      if ((code >> bit) & 1) read.code_bits[bit] |= square_bit(r);
    }
  }
  return frame_key(read);
}

}  // namespace kelvarn
