// A belief as bytes, little-endian:
//
//   header     format (u8, 1), player, rules, exact (u8 each), capacity (u64), plies (u32), the generator's state
//              (u64), the words per position (u8)
//   pieces     the player's pieces by kind (6 x u64) and the side to move (u8)
//   held       the number of positions (u64), then each position's words (u64 each) and its quiet plies (u8)
//   anchors    only when not exact, the last exact set and then the recent one, each: the pieces and side then, a set
//              as above, and the sightings since: their number (u32), then each: own move (u8), the move's from, to
//              and promotion (u8 each), the view (4 x u64), flags (u8: 1 the game went on, 2 the offered moves are
//              as a legal mask shows them), the from-squares of the offered moves (u64) and each one's to-squares
//              (u64)
#include <algorithm>

#include "belief/belief.h"
#include "game/little_endian.h"
#include "game/reachable.h"

namespace kelvarn {

using little_endian::put;
using little_endian::take;
namespace {

constexpr std::uint8_t Format = 1;
constexpr std::uint8_t OngoingFlag = 1, ByIndexFlag = 2;

void put_pieces(std::string& out, const Position& base, Side player) {
  for (int kind = Pawn; kind <= King; ++kind) put(out, base.pieces(player, static_cast<PieceKind>(kind)));
  put(out, static_cast<std::uint8_t>(base.side_to_move));
}

// The player's pieces: one piece a square, and at most one king.
bool take_pieces(std::string_view& bytes, Side player, Position& base) {
  base = Position{};
  for (std::size_t kind = 0; kind < base.piece_sets.size(); ++kind) {
    SquareSet set = 0;
    if (!take(bytes, set) || (set & base.occupied) != 0) return false;
    base.piece_sets[kind] = set;
    base.occupied |= set;
  }
  base.side_sets[player] = base.occupied;
  std::uint8_t side = 0;
  if (!take(bytes, side) || side > Black || several_squares(base.pieces(player, King))) return false;
  base.side_to_move = static_cast<Side>(side);
  return true;
}

// A view as view_of makes it: each row visible and empty, one of the 12 pieces or unseen.
bool view_as_made(const PackedFrame& view) {
  const auto& bits = view.code_bits;
  // Codes above 1 + HiddenPlane = 13 (0b1101) are 14 and 15: bits 3, 2 and 1 all set.
  return (bits[3] & bits[2] & bits[1]) == 0;
}

// A sighting as update() and observe() take it in: the move only with the player's own, the moves offered only
// after the opponent's under the specified rules.
bool sighting_as_made(const Sighting& sighting, Rules rules) {
  if (!view_as_made(sighting.view)) return false;
  const bool offered =
      std::any_of(sighting.offered.begin(), sighting.offered.end(), [](SquareSet s) { return s != 0; });
  if (sighting.own_move) return !offered && !sighting.offered_by_index;
  const bool no_move = sighting.move.from == 0 && sighting.move.to == 0 && sighting.move.promotion == NoPiece;
  return no_move && (rules == Rules::Kelvarn || (!offered && !sighting.offered_by_index));
}

void put_set(std::string& out, const PositionSet& set) {
  put(out, static_cast<std::uint64_t>(set.size()));
  for (std::size_t i = 0; i < set.size(); ++i) {
    for (int w = 0; w < set.words(); ++w) put(out, set.entry(i)[w]);
    put(out, set.quiet(i));
  }
}

}  // namespace

void Belief::append_bytes(std::string& out) const {
  put(out, Format);
  put(out, static_cast<std::uint8_t>(player_));
  put(out, static_cast<std::uint8_t>(rules_));
  put(out, static_cast<std::uint8_t>(exact_));
  put(out, static_cast<std::uint64_t>(capacity_));
  put(out, plies_);
  put(out, random_.state);
  put(out, static_cast<std::uint8_t>(held_.words()));
  put_pieces(out, base_, player_);
  put_set(out, held_);
  if (exact_) return;
  for (const Anchor* anchor : {&exact_anchor_, &recent_}) {
    put_pieces(out, anchor->base, player_);
    put_set(out, anchor->set);
    put(out, static_cast<std::uint32_t>(anchor->since.size()));
    for (const Sighting& sighting : anchor->since) {
      put(out, static_cast<std::uint8_t>(sighting.own_move));
      put(out, sighting.move.from);
      put(out, sighting.move.to);
      put(out, static_cast<std::uint8_t>(sighting.move.promotion));
      for (const SquareSet bits : sighting.view.code_bits) put(out, bits);
      put(out, static_cast<std::uint8_t>((sighting.ongoing ? OngoingFlag : 0) |
                                          (sighting.offered_by_index ? ByIndexFlag : 0)));
      SquareSet from = 0;
      for (Square s = 0; s < 64; ++s) {
        if (sighting.offered[static_cast<std::size_t>(s)]) from |= square_bit(s);
      }
      put(out, from);
      for (SquareSet set = from; set;) put(out, sighting.offered[static_cast<std::size_t>(pop_lowest(set))]);
    }
  }
}

namespace {

bool take_bool(std::string_view& bytes, bool& value) {
  std::uint8_t byte = 0;
  if (!take(bytes, byte) || byte > 1) return false;
  value = byte == 1;
  return true;
}

}  // namespace

// Every position read must be one the belief could have written: its words a canonical encoding that fits beside
// the player's pieces, of a position play of the rules reaches (what a game restored from bytes must be, so that
// everything later drawn from it is), held once; and every stored sighting must be one of the turn it stands at.
std::optional<Belief> Belief::from_bytes(std::string_view bytes) {
  Belief belief;
  std::uint8_t format = 0, player = 0, rules = 0, words = 0;
  std::uint64_t capacity = 0;
  if (!take(bytes, format) || format != Format || !take(bytes, player) || player > Black || !take(bytes, rules) ||
      rules > static_cast<std::uint8_t>(Rules::Dark) || !take_bool(bytes, belief.exact_) || !take(bytes, capacity) ||
      capacity == 0 || capacity > MaxCapacity || !take(bytes, belief.plies_) || !take(bytes, belief.random_.state) ||
      !take(bytes, words) || words < 2 || words > MaxEntryWords) {
    return std::nullopt;
  }
  belief.player_ = static_cast<Side>(player);
  belief.rules_ = static_cast<Rules>(rules);
  belief.capacity_ = static_cast<std::size_t>(capacity);
  const Side theirs = opponent(belief.player_);

  const auto read_set = [&](std::string_view& in, const Position& base, PositionSet& set) {
    set = PositionSet(words);
    std::uint64_t count = 0;
    const std::size_t each = static_cast<std::size_t>(words) * 8 + 1;
    if (!take(in, count) || count > belief.capacity_ || count > in.size() / each) return false;
    set.reserve(static_cast<std::size_t>(count));
    std::array<std::uint64_t, MaxEntryWords> key{};
    for (std::uint64_t i = 0; i < count; ++i) {
      for (int w = 0; w < words; ++w) {
        if (!take(in, key[static_cast<std::size_t>(w)])) return false;
      }
      std::uint8_t quiet = 0;
      if (!take(in, quiet) || (belief.rules_ == Rules::Kelvarn && quiet != 0)) return false;
      if ((key[0] & base.occupied) != 0) return false;
      const std::optional<Position> position = belief.decode(base, key.data());
      if (!position || position->side_sets[theirs] != key[0] || !reachable_position(*position)) return false;
      // Canonical: known kinds, an en-passant pawn that stands where it can be taken, no stray bits.
      std::array<std::uint64_t, MaxEntryWords> again{};
      if (!belief.encode(*position, again.data()) || !std::equal(key.begin(), key.begin() + words, again.begin())) {
        return false;
      }
      const std::uint64_t hash = set.hash_words(key.data());
      if (set.find(key.data(), hash)) return false;
      set.add(key.data(), hash, quiet);
    }
    return true;
  };

  belief.held_ = PositionSet(words);  // decode and encode read only its number of words
  PositionSet held;
  if (!take_pieces(bytes, belief.player_, belief.base_) || !read_set(bytes, belief.base_, held)) return std::nullopt;
  if (!belief.exact_) {
    for (Anchor* anchor : {&belief.exact_anchor_, &belief.recent_}) {
      PositionSet set;
      if (!take_pieces(bytes, belief.player_, anchor->base) || !read_set(bytes, anchor->base, set)) return std::nullopt;
      anchor->set = std::move(set);
      std::uint32_t count = 0;
      if (!take(bytes, count) || count > bytes.size() / 45 || count > belief.plies_) {  // 45 bytes at least each
        return std::nullopt;
      }
      anchor->since.reserve(count);
      // The sightings take turns from the anchor's side to move on, and end at the belief's.
      Side mover = anchor->base.side_to_move;
      for (std::uint32_t i = 0; i < count; ++i) {
        Sighting sighting;
        std::uint8_t promotion = 0;
        if (!take_bool(bytes, sighting.own_move) || !take(bytes, sighting.move.from) || sighting.move.from > 63 ||
            !take(bytes, sighting.move.to) || sighting.move.to > 63 || !take(bytes, promotion) ||
            !(promotion == NoPiece || (promotion >= Knight && promotion <= Queen))) {
          return std::nullopt;
        }
        sighting.move.promotion = static_cast<PieceKind>(promotion);
        for (SquareSet& bits : sighting.view.code_bits) {
          if (!take(bytes, bits)) return std::nullopt;
        }
        SquareSet from = 0;
        std::uint8_t flags = 0;
        if (!take(bytes, flags) || (flags & ~(OngoingFlag | ByIndexFlag)) != 0 || !take(bytes, from)) {
          return std::nullopt;
        }
        sighting.ongoing = (flags & OngoingFlag) != 0;
        sighting.offered_by_index = (flags & ByIndexFlag) != 0;
        for (SquareSet squares = from; squares;) {
          SquareSet& to = sighting.offered[static_cast<std::size_t>(pop_lowest(squares))];
          if (!take(bytes, to) || to == 0) return std::nullopt;
        }
        if ((sighting.own_move ? belief.player_ : theirs) != mover || !sighting_as_made(sighting, belief.rules_)) {
          return std::nullopt;
        }
        mover = opponent(mover);
        anchor->since.push_back(sighting);
      }
      if (mover != belief.base_.side_to_move) return std::nullopt;
    }
  }
  if (!bytes.empty()) return std::nullopt;
  belief.held_ = std::move(held);
  return belief;
}

}  // namespace kelvarn
