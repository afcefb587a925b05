// Fog-filtered frames of a position and the history that holds the newest eight.
//
// A frame is 64 rows (squares oriented to the side that was to move) by 13 planes: the mover's six piece kinds,
// the opponent's six, and "not visible".  The history keeps each frame packed (32 bytes) and works it out once,
// when it is stored: every frame is read at each of the next eight observations of a batched game, which would
// otherwise work it out eight times.  Frames supplied by the caller keep their exact float values instead.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "rules/position.h"

namespace kelvarn {

inline constexpr int FramePlanes = 13;
inline constexpr int FrameValues = 64 * FramePlanes;  // 832
inline constexpr int HiddenPlane = 12;

// The squares the side to move sees: those its pieces stand on and those they reach.
SquareSet visible_squares(const Position& position);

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

PackedFrame make_frame(const Position& position);

// The placement of a position: for every occupied square the bits of its kind + 1, and the Black pieces.
struct Placement {
  std::array<SquareSet, 3> kind_bits{};
  SquareSet black = 0;

  static Placement of(const Position& position) {
    const auto& sets = position.piece_sets;
    return Placement{{sets[Pawn] | sets[Bishop] | sets[Queen], sets[Knight] | sets[Bishop] | sets[King],
                      sets[Rook] | sets[Queen] | sets[King]},
                     position.side_sets[Black]};
  }
  // A position with this placement and side to move; no castling rights, en-passant pawn, checks or line blockers.
  Position position(Side side_to_move) const;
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
  void push(const Position& position) { push(make_frame(position)); }
  void push(const PackedFrame& frame) {
    const int slot = next_slot();
    frames_[static_cast<std::size_t>(slot)] = frame;
    exact_slots_ = static_cast<std::uint8_t>(exact_slots_ & ~(1u << slot));
    if (exact_slots_ == 0) exact_.reset();
  }
  // Allocates the storage for caller-supplied frames on first use (std::bad_alloc escapes).
  void push_exact(const ExactFrame& frame);

  // Frame i, 0 the oldest: exact() is null for frames made from a position, whose codes packed() gives.
  const ExactFrame* exact(int i) const {
    const int slot = slot_of(i);
    return (exact_slots_ >> slot) & 1 ? &(*exact_)[static_cast<std::size_t>(slot)] : nullptr;
  }
  const PackedFrame& packed(int i) const { return frames_[static_cast<std::size_t>(slot_of(i))]; }
  // Whether any frame is a caller-supplied one, which makes a copy of the history allocate.
  bool holds_exact() const { return exact_slots_ != 0; }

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

  std::array<PackedFrame, Capacity> frames_{};
  std::unique_ptr<std::array<ExactFrame, Capacity>> exact_;
  std::uint8_t head_ = 0;
  std::uint8_t size_ = 0;
  std::uint8_t exact_slots_ = 0;  // bit per ring slot holding a caller-supplied frame
};

}  // namespace kelvarn
