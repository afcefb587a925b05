// Fog-filtered frames of a position and the history that holds the newest eight.
//
// A frame is 64 rows (squares oriented to the side that sees it) by 13 planes: that side's six piece kinds, the
// other side's six, and "not visible".  It is a pure function of the position's placement, the side that sees it
// and, under the dark rules, the pawn an en-passant capture would take, so the history keeps just those (32 bytes a
// frame, the pawn marked in the placement) and works the frame out when it is read: storing a frame, which every
// apply does, costs a few instructions, while encode, which reads them, does the work.  Frames supplied by the
// caller keep their exact float values instead.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "rules/movegen.h"
#include "rules/position.h"

namespace kelvarn {

// The planes of a frame row: the seeing side's pieces, pawn to king, then the other side's, then "not visible".
inline constexpr int PieceKinds = 6;
inline constexpr int OwnPiecePlanes = 0;                           // 0 .. 5
inline constexpr int OpponentPiecePlanes = OwnPiecePlanes + PieceKinds;  // 6 .. 11
inline constexpr int HiddenPlane = OpponentPiecePlanes + PieceKinds;     // 12
inline constexpr int FramePlanes = HiddenPlane + 1;                // 13
inline constexpr int FrameValues = 64 * FramePlanes;               // 832

// The squares the side to move sees: those its pieces stand on and those they reach.
SquareSet visible_squares(const Position& position);

// The same under either rule set.  Under the dark rules a side sees the squares its pieces stand on, every square
// one of its pseudo-legal moves goes to, and the pawn an en-passant capture would take: a pawn sees the square ahead
// only when it is empty, and its capture squares only when an opposing piece stands there.
SquareSet visible_squares(const Position& position, Rules rules);

// A frame as one 4-bit code per row: 0 for a visible empty square, 1 + the plane that is set otherwise, kept as
// four square sets (set i holds the rows whose code has bit i).
struct PackedFrame {
  std::array<SquareSet, 4> code_bits{};

  // 0 when the row is visible and empty, otherwise 1 + the plane that is set.
  int code(int row) const {
    int code = 0;
    for (std::size_t i = 0; i < code_bits.size(); ++i) code |= static_cast<int>((code_bits[i] >> row) & 1) << i;
    return code;
  }
};

// The frame of the position as its side to move sees it, under the specified rules or either rule set.
PackedFrame make_frame(const Position& position);
PackedFrame make_frame(const Position& position, Rules rules);

// A player's view of a position: the frame of its placement with the player to move, the en-passant pawn only when
// the player is to move, as the private observation shows every position of the history.
PackedFrame view_of(const Position& position, Side player, Rules rules);

// A 64-bit key of a frame: equal frames have equal keys, and different ones almost never do.
std::uint64_t frame_key(const PackedFrame& frame);

// A frame in which nothing is seen: every row holds the code of the "not visible" plane.
inline constexpr PackedFrame UnseenFrame = [] {
  PackedFrame frame;
  for (std::size_t i = 0; i < frame.code_bits.size(); ++i) {
    if (((1 + HiddenPlane) >> i) & 1) frame.code_bits[i] = ~SquareSet{0};
  }
  return frame;
}();

// The placement of a position: for every occupied square the bits of its kind + 1, and the Black pieces.  The
// pawn the side to move could capture en passant, if any, has all three bits (7, which no kind has).
struct Placement {
  std::array<SquareSet, 3> kind_bits{};
  SquareSet black = 0;

  static Placement of(const Position& position) {
    const auto& sets = position.piece_sets;
    const SquareSet passed = position.en_passant == NoSquare ? 0 : square_bit(position.en_passant);
    return Placement{{sets[Pawn] | sets[Bishop] | sets[Queen], sets[Knight] | sets[Bishop] | sets[King] | passed,
                      sets[Rook] | sets[Queen] | sets[King] | passed},
                     position.side_sets[Black]};
  }
  // The square marked as the en-passant pawn, or NoSquare.
  Square en_passant() const {
    const SquareSet passed = kind_bits[0] & kind_bits[1] & kind_bits[2];
    return passed ? lowest(passed) : NoSquare;
  }
  // The same placement with the en-passant pawn a plain pawn.
  Placement without_en_passant() const {
    const SquareSet passed = kind_bits[0] & kind_bits[1] & kind_bits[2];
    return Placement{{kind_bits[0], kind_bits[1] & ~passed, kind_bits[2] & ~passed}, black};
  }
  // A position with this placement and side to move, the marked pawn its en-passant pawn (unless `with_en_passant`
  // is false); no castling rights, checks or line blockers.
  Position position(Side side_to_move, bool with_en_passant = true) const;
  bool operator==(const Placement&) const = default;
};

using ExactFrame = std::array<float, FrameValues>;

// A queue of one to eight frames, oldest first, kept in a ring of eight slots.
class History {
 public:
  static constexpr int Capacity = 8;

  History() = default;
  History(const History& other);
  History& operator=(const History& other);
  History(History&&) noexcept = default;
  History& operator=(History&&) noexcept = default;
  ~History() = default;

  int size() const { return size_; }

  // Stores the frame of the position as its side to move sees it.
  void push(const Position& position) { push(Placement::of(position), position.side_to_move); }
  // The same from what such a frame keeps: the placement (with its en-passant pawn) and the side that was to move.
  void push(const Placement& placement, Side mover) {
    const int slot = next_slot();
    placements_[static_cast<std::size_t>(slot)] = placement;
    const auto bit = static_cast<std::uint8_t>(1u << slot);
    black_to_move_ = static_cast<std::uint8_t>(mover == Black ? black_to_move_ | bit : black_to_move_ & ~bit);
    exact_slots_ = static_cast<std::uint8_t>(exact_slots_ & ~bit);
    if (exact_slots_ == 0) exact_.reset();
  }
  // Allocates the storage for caller-supplied frames on first use (std::bad_alloc escapes).
  void push_exact(const ExactFrame& frame);

  // Frame i, 0 the oldest: exact() is null for frames made from a position, whose codes packed() works out.
  const ExactFrame* exact(int i) const {
    const int slot = slot_of(i);
    return (exact_slots_ >> slot) & 1 ? &(*exact_)[static_cast<std::size_t>(slot)] : nullptr;
  }
  // What frame i was made from, when exact(i) is null: the placement (with the pawn the side to move could capture
  // en passant) and the side that was to move.
  const Placement& placement(int i) const { return placements_[static_cast<std::size_t>(slot_of(i))]; }
  Side mover(int i) const { return (black_to_move_ >> slot_of(i)) & 1 ? Black : White; }
  // The position frame i was made from as `viewer` saw it: the en-passant pawn only when the viewer was to move.
  Position position(int i, Side viewer) const { return placement(i).position(viewer, viewer == mover(i)); }
  // Whether any frame is a caller-supplied one, which makes a copy of the history allocate.
  bool holds_exact() const { return exact_slots_ != 0; }

  PackedFrame packed(int i) const {
    const int slot = slot_of(i);
    const Side mover = (black_to_move_ >> slot) & 1 ? Black : White;
    return make_frame(placements_[static_cast<std::size_t>(slot)].position(mover));
  }
  PackedFrame packed(int i, Rules rules) const { return make_frame(position(i, mover(i)), rules); }

 private:
  int slot_of(int i) const { return (head_ + i) & (Capacity - 1); }
  // Claims the slot after the newest frame, dropping the oldest frame when all eight are held.
  int next_slot() {
    const int slot = slot_of(size_);
    if (size_ == Capacity) {
      head_ = static_cast<std::uint8_t>((head_ + 1) & (Capacity - 1));
    } else {
      ++size_;
    }
    return slot;
  }

  std::array<Placement, Capacity> placements_{};
  std::unique_ptr<std::array<ExactFrame, Capacity>> exact_;
  std::uint8_t head_ = 0;
  std::uint8_t size_ = 0;
  std::uint8_t black_to_move_ = 0;  // bit per ring slot whose frame was made with Black to move
  std::uint8_t exact_slots_ = 0;    // bit per ring slot holding a caller-supplied frame
};

// The packed frames of a history, oldest first, kept beside it by a reader that reads them far more often than the
// history changes: a batched game is observed at every step, each time reading all eight frames, which the history
// would work out each time.  Kept in step with the history by pushing every position pushed there; entries for
// caller-supplied frames are left empty (the history's exact values are read instead).
class PackedFrames {
 public:
  // Works out every frame of the history, under the rules the game is played by.
  void assign(const History& history, Rules rules = Rules::Kelvarn) {
    size_ = static_cast<std::uint8_t>(history.size());
    for (int i = 0; i < history.size(); ++i) {
      frames_[static_cast<std::size_t>(i)] = history.exact(i) ? PackedFrame{} : history.packed(i, rules);
    }
  }
  // What History::push does to the history, done to its frames.
  void push(const Position& position, Rules rules = Rules::Kelvarn) {
    if (size_ == History::Capacity) {
      std::copy(frames_.begin() + 1, frames_.end(), frames_.begin());
      --size_;
    }
    frames_[size_++] = make_frame(position, rules);
  }
  const PackedFrame& operator[](int i) const { return frames_[static_cast<std::size_t>(i)]; }

 private:
  std::array<PackedFrame, History::Capacity> frames_{};
  std::uint8_t size_ = 0;
};

}  // namespace kelvarn
