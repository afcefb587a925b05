#include "game/dark.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>

#include "game/little_endian.h"
#include "game/splitmix64.h"
#include "rules/movegen.h"
#include "rules/outcome.h"

namespace kelvarn {

using little_endian::put;
using little_endian::take;
namespace {

// Random words for the Zobrist keys, from splitmix64 at compile time: one per piece of each side and kind on each
// square, one per castling right, one per file of an en-passant pawn, and one for Black to move.
constexpr std::size_t PieceKeys = 2 * 6 * 64, RightKeys = 4, FileKeys = 8;
constexpr std::size_t KeyCount = PieceKeys + RightKeys + FileKeys + 1;

constexpr std::array<PositionKey, KeyCount> zobrist_table() {
  std::array<PositionKey, KeyCount> table{};
  std::uint64_t state = 0x6B656C7661726E00ULL;
  for (PositionKey& key : table) key = splitmix64::next(state);
  return table;
}
inline constexpr auto Zobrist = zobrist_table();

constexpr std::size_t piece_key(Side side, int kind, Square s) {
  return (static_cast<std::size_t>(side) * 6 + static_cast<std::size_t>(kind)) * 64 + static_cast<std::size_t>(s);
}

// Whether the side to move has a pseudo-legal move.  Its king, while it has one, nearly always has a step that
// is one, which saves listing the rest.
bool has_dark_move(const Position& position) {
  const Square king = position.king_square(position.side_to_move);
  if (king != NoSquare && (king_attacks(king) & ~position.side_sets[position.side_to_move]) != 0) return true;
  return count_moves(position, Rules::Dark) != 0;
}

// Ongoing, or what ends the game in the position just reached, in OpenSpiel's order of tests.
Outcome judge(const Position& position, const DarkRecord& dark) {
  if (is_terminal(position)) return Outcome::KingCaptured;
  if (dark.repetitions() >= DarkRecord::RepetitionsToDraw) return Outcome::Repetition;
  if (!has_dark_move(position)) return Outcome::NoMove;
  if (dark.quiet_plies >= DarkRecord::QuietPliesToDraw) return Outcome::FiftyMoves;
  return Outcome::Ongoing;
}

}  // namespace

PositionKey position_key(const Position& position) {
  PositionKey key = 0;
  for (const Side side : {White, Black}) {
    for (int kind = Pawn; kind <= King; ++kind) {
      for (SquareSet set = position.pieces(side, static_cast<PieceKind>(kind)); set;) {
        key ^= Zobrist[piece_key(side, kind, pop_lowest(set))];
      }
    }
  }
  const unsigned rights = static_cast<unsigned>(position.castling[White] | position.castling[Black] << 2);
  for (unsigned bit = 0; bit < RightKeys; ++bit) {
    if ((rights >> bit) & 1) key ^= Zobrist[PieceKeys + bit];
  }
  if (position.en_passant != NoSquare) {
    key ^= Zobrist[PieceKeys + RightKeys + static_cast<std::size_t>(file_of(position.en_passant))];
  }
  if (position.side_to_move == Black) key ^= Zobrist[KeyCount - 1];
  return key;
}

DarkRecord DarkRecord::start(const Position& position, unsigned quiet_plies) {
  DarkRecord dark;
  dark.keys[0] = position_key(position);
  dark.held = 1;
  constexpr unsigned Most = std::numeric_limits<std::uint16_t>::max();
  dark.quiet_plies = static_cast<std::uint16_t>(std::min(quiet_plies, Most));
  dark.outcome = judge(position, dark);
  return dark;
}

namespace {

// The key of `after` from the key of `before`: every piece, right, en-passant file and side to move that differs
// between them toggled, as position_key would add it up from nothing.
PositionKey key_after(PositionKey key, const Position& before, const Position& after) {
  // The piece on a square, or none: the key of each, toggled off and on, square by square over the few squares a
  // move changes (an empty square has no key).
  const auto piece_on = [](const Position& p, Square s) -> PositionKey {
    if (!contains(p.occupied, s)) return 0;
    return Zobrist[piece_key(p.side_at(s), p.kind_at(s), s)];
  };
  SquareSet changed =
      (before.side_sets[White] ^ after.side_sets[White]) | (before.side_sets[Black] ^ after.side_sets[Black]);
  for (const int kind : {Pawn, Knight, Bishop, Rook, Queen, King}) {
    changed |= before.piece_sets[static_cast<std::size_t>(kind)] ^ after.piece_sets[static_cast<std::size_t>(kind)];
  }
  while (changed) {
    const Square s = pop_lowest(changed);
    key ^= piece_on(before, s) ^ piece_on(after, s);
  }
  const auto rights = [](const Position& p) {
    return static_cast<unsigned>(p.castling[White] | p.castling[Black] << 2);
  };
  for (unsigned toggled = rights(before) ^ rights(after); toggled != 0; toggled &= toggled - 1) {
    key ^= Zobrist[PieceKeys + static_cast<unsigned>(std::countr_zero(toggled))];
  }
  for (const Position* p : {&before, &after}) {
    if (p->en_passant != NoSquare) key ^= Zobrist[PieceKeys + RightKeys + static_cast<std::size_t>(file_of(p->en_passant))];
  }
  if (before.side_to_move != after.side_to_move) key ^= Zobrist[KeyCount - 1];
  return key;
}

}  // namespace

void DarkRecord::add(const Position& position, bool resets) { add(position, resets, position_key(position)); }

void DarkRecord::add(const Position& position, bool resets, PositionKey key) {
  if (resets) {
    held = 0;
    quiet_plies = 0;
  } else if (quiet_plies < std::numeric_limits<std::uint16_t>::max()) {
    ++quiet_plies;
  }
  // Full only once the game is over: play after the end is not judged.
  if (held < Capacity) keys[held++] = key;
  if (outcome == Outcome::Ongoing) outcome = judge(position, *this);
}

unsigned DarkRecord::repetitions() const {
  if (held == 0) return 0;
  // Positions with the other side to move never match, so every other one is skipped.
  const PositionKey newest = keys[held - 1u];
  unsigned count = 0;
  for (int i = held - 1; i >= 0; i -= 2) count += keys[static_cast<std::size_t>(i)] == newest;
  return count;
}

MoveProblem apply_dark_move(GameRecord& record, DarkRecord& dark, BoardMove move) {
  const Position& before = record.position;
  const bool resets = contains(before.occupied, move.from) &&
                      (before.kind_at(move.from) == Pawn || contains(before.occupied, move.to));
  // While the record is not full its newest key is the position's (every record starts so, and bytes are read so),
  // and the new key is worked out from the squares the move changed.
  const bool keyed = dark.held < DarkRecord::Capacity;
  const PositionKey key = keyed ? dark.keys[dark.held - 1u] : 0;
  const Position played_from = before;
  const MoveProblem problem = apply_move(record, move);
  if (problem != MoveProblem::None) return problem;
  assert(!keyed || key == position_key(played_from));
  if (keyed) {
    dark.add(record.position, resets, key_after(key, played_from, record.position));
  } else {
    dark.add(record.position, resets);
  }
  return problem;
}

int dark_value(const Position& position, const DarkRecord& dark, bool for_white) {
  return dark.outcome == Outcome::KingCaptured ? terminal_value(position, for_white) : 0;
}

bool DarkRecord::operator==(const DarkRecord& other) const {
  return held == other.held && quiet_plies == other.quiet_plies && outcome == other.outcome &&
         std::equal(keys.begin(), keys.begin() + held, other.keys.begin());
}

void append_dark_record(const DarkRecord& dark, std::string& out) {
  put(out, dark.held);
  put(out, dark.quiet_plies);
  put(out, static_cast<std::uint8_t>(dark.outcome));
  for (std::size_t i = 0; i < dark.held; ++i) put(out, dark.keys[i]);
}

bool read_dark_record(std::string_view& bytes, DarkRecord& dark) {
  dark = DarkRecord{};
  std::uint8_t outcome = 0;
  if (!take(bytes, dark.held) || !take(bytes, dark.quiet_plies) || !take(bytes, outcome)) return false;
  const auto known = static_cast<Outcome>(outcome);
  if (dark.held == 0 || dark.held > DarkRecord::Capacity || outcome > static_cast<std::uint8_t>(Outcome::FiftyMoves) ||
      known == Outcome::Checkmate || known == Outcome::Stalemate) {
    return false;
  }
  dark.outcome = static_cast<Outcome>(outcome);
  for (std::size_t i = 0; i < dark.held; ++i) {
    if (!take(bytes, dark.keys[i])) return false;
  }
  return true;
}

bool dark_record_fits(const DarkRecord& dark, const Position& position) {
  if (dark.held == 0 || dark.held > DarkRecord::Capacity || dark.held > dark.quiet_plies + 1u) return false;
  if (dark.keys[dark.held - 1u] != position_key(position)) return false;
  switch (dark.outcome) {
    case Outcome::Ongoing: return judge(position, dark) == Outcome::Ongoing;
    case Outcome::KingCaptured: return is_terminal(position);
    default: return true;
  }
}

}  // namespace kelvarn
