/*
 * Writes a game record to bytes field by field and reads it back in the same order, so both
 * directions must change together. Reading builds the position first, then pushes the frames
 * oldest first, with local checks on the values that later steps rely on. Only the finished record
 * is tested as a game, by reachable. Nothing is rolled back on failure: the caller's view may be
 * partly consumed and the record half filled.
 */
#include "game/record_bytes.h"

#include <bit>
#include <cstdint>

#include "game/little_endian.h"
#include "game/reachable.h"

namespace kelvarn {

using little_endian::put;
using little_endian::take;
namespace {

// The tag also carries the side to move, which a Placement does not hold.
enum FrameTag : std::uint8_t { WhiteToMoveFrame = 0, BlackToMoveFrame = 1, ExactFrameTag = 2 };
constexpr std::uint8_t NoEnPassant = 0xFF;

void put_u8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

// Holds a reference to the caller's view, so each successful get shortens that view and the next
// record starts where this one ended.
class Reader {
 public:
  explicit Reader(std::string_view& bytes) : bytes_(bytes) {}

  template <typename Unsigned>
  bool get(Unsigned& value) {
    return take(bytes_, value);
  }

 private:
  std::string_view& bytes_;
};

bool read_position(Reader& in, Position& p) {
  for (SquareSet& set : p.piece_sets) {
    if (!in.get(set)) return false;
  }
  for (SquareSet& set : p.side_sets) {
    if (!in.get(set)) return false;
  }
  std::uint8_t white_rights = 0, black_rights = 0, en_passant = 0, side = 0;
  if (!in.get(p.occupied) || !in.get(p.line_blockers) || !in.get(p.checkers) || !in.get(white_rights) ||
      !in.get(black_rights) || !in.get(en_passant) || !in.get(side)) {
    return false;
  }
  // Checked before the casts, since the side later indexes arrays and the square becomes a bit
  // position. Castling rights pass here and are bounded by reachable.
  if (side > Black || (en_passant != NoEnPassant && en_passant > 63)) return false;
  p.castling = {white_rights, black_rights};
  p.en_passant = en_passant == NoEnPassant ? NoSquare : static_cast<std::int8_t>(en_passant);
  p.side_to_move = static_cast<Side>(side);
  return true;
}

// Every occupied square has a kind + 1 of 1 to 6, or all three bits on at most one square (the en-passant pawn),
// and Black pieces stand on occupied squares.
bool read_placement(Reader& in, Placement& placement) {
  for (SquareSet& set : placement.kind_bits) {
    if (!in.get(set)) return false;
  }
  if (!in.get(placement.black)) return false;
  const auto& bits = placement.kind_bits;
  // With two marked squares, Placement::en_passant would take the lowest and the other would be
  // occupied without a kind.
  return !several_squares(bits[0] & bits[1] & bits[2]) && (placement.black & ~(bits[0] | bits[1] | bits[2])) == 0;
}

bool read_exact(Reader& in, ExactFrame& frame) {
  for (float& value : frame) {
    std::uint32_t bits;
    if (!in.get(bits)) return false;
    // Going through the integer bits keeps NaN payloads and the sign of zero.
    value = std::bit_cast<float>(bits);
  }
  return true;
}

}  // namespace

void append_record(const GameRecord& record, std::string& out) {
  const Position& p = record.position;
  // 11 sets of 8 bytes and 4 single bytes make the 92 of PositionBytes.
  for (const SquareSet set : p.piece_sets) put(out, set);
  for (const SquareSet set : p.side_sets) put(out, set);
  put(out, p.occupied);
  put(out, p.line_blockers);
  put(out, p.checkers);
  put_u8(out, p.castling[White]);
  put_u8(out, p.castling[Black]);
  put_u8(out, p.en_passant == NoSquare ? NoEnPassant : static_cast<std::uint8_t>(p.en_passant));
  put_u8(out, p.side_to_move);

  const History& history = record.history;
  put_u8(out, static_cast<std::uint8_t>(history.size()));
  for (int i = 0; i < history.size(); ++i) {
    if (const ExactFrame* exact = history.exact(i)) {
      put_u8(out, ExactFrameTag);
      for (const float value : *exact) put(out, std::bit_cast<std::uint32_t>(value));
    } else {
      put_u8(out, history.mover(i) == White ? WhiteToMoveFrame : BlackToMoveFrame);
      const Placement& placement = history.placement(i);
      for (const SquareSet set : placement.kind_bits) put(out, set);
      put(out, placement.black);
    }
  }
}

bool read_record(std::string_view& bytes, GameRecord& record, Rules rules) {
  Reader in(bytes);
  // Frames are pushed onto the history, so those of a reused record must go first.
  record = GameRecord{};
  if (!read_position(in, record.position)) return false;
  std::uint8_t frames = 0;
  // More than eight would not fail in push, which drops the oldest instead.
  if (!in.get(frames) || frames < 1 || frames > History::Capacity) return false;
  for (int i = 0; i < frames; ++i) {
    std::uint8_t tag = 0;
    if (!in.get(tag)) return false;
    if (tag == ExactFrameTag) {
      ExactFrame frame;
      if (!read_exact(in, frame)) return false;
      record.history.push_exact(frame);
    } else if (tag == WhiteToMoveFrame || tag == BlackToMoveFrame) {
      Placement placement;
      if (!read_placement(in, placement)) return false;
      record.history.push(placement, tag == WhiteToMoveFrame ? White : Black);
    } else {
      return false;
    }
  }
  return reachable(record, rules);
}

}  // namespace kelvarn
