#include "belief/belief.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>

#include "game/dark.h"
#include "game/reachable.h"
#include "game/record.h"
#include "game/splitmix64.h"
#include "rules/outcome.h"
#include "rules/play_move.h"

namespace kelvarn {
namespace {

bool same_frame(const PackedFrame& a, const PackedFrame& b) { return a.code_bits == b.code_bits; }

// The 100-ply draw: a position reached with this many plies without a pawn move or capture ends the game.
constexpr unsigned QuietLimit = DarkRecord::QuietPliesToDraw;

// The castling rights of both sides as the entry's first 4 bits: White's two, then Black's.
std::uint64_t rights_bits(const Position& position) {
  return std::uint64_t{position.castling[White]} | std::uint64_t{position.castling[Black]} << 2;
}

// The player's pieces alone, with the side to move: what every held position shares.
Position player_pieces(const Position& position, Side player) {
  Position base;
  for (std::size_t kind = 0; kind < base.piece_sets.size(); ++kind) {
    base.piece_sets[kind] = position.piece_sets[kind] & position.side_sets[player];
  }
  base.side_sets[player] = position.side_sets[player];
  base.occupied = position.side_sets[player];
  base.side_to_move = position.side_to_move;
  return base;
}

bool resets_quiet(const Position& before, BoardMove move) {
  return before.kind_at(move.from) == Pawn || contains(before.occupied, move.to);
}

}  // namespace

// ---- What the player sees ----------------------------------------------------------------------------------

MoveSquares move_squares(const Position& position, Rules rules) {
  MoveSquares squares;
  move_destinations(position, rules, squares);
  return squares;
}

void as_indices_show(const Position& position, MoveSquares& squares) {
  const Side mover = position.side_to_move;
  for (SquareSet pawns = position.pieces(mover, Pawn) & rank_set(mover == White ? 6 : 1); pawns;) {
    const Square s = pop_lowest(pawns);
    SquareSet& to = squares[static_cast<std::size_t>(s)];
    if (to) to = square_bit(square_ahead(mover, s));
  }
}

Position own_pieces_in(const PackedFrame& view, Side player, Side side_to_move) {
  // The player's pieces have codes 1 to 6 (kind + 1); rows are oriented to the player, ranks mirrored for Black.
  const auto& bits = view.code_bits;
  Position pieces;
  for (int kind = Pawn; kind <= King; ++kind) {
    const auto code = static_cast<unsigned>(kind + 1);
    SquareSet set = ~bits[3];
    for (std::size_t i = 0; i < 3; ++i) set &= (code >> i) & 1 ? bits[i] : ~bits[i];
    if (player == Black) set = flip_ranks(set);
    pieces.piece_sets[static_cast<std::size_t>(kind)] = set;
    pieces.occupied |= set;
  }
  pieces.side_sets[player] = pieces.occupied;
  pieces.side_to_move = side_to_move;
  return pieces;
}

namespace {

PieceKind kind_in(const Placement& placement, Square s) {
  unsigned code = 0;
  for (std::size_t i = 0; i < placement.kind_bits.size(); ++i) {
    code |= static_cast<unsigned>((placement.kind_bits[i] >> s) & 1) << i;
  }
  return code == 0 ? NoPiece : static_cast<PieceKind>(code - 1);
}

SquareSet side_squares(const Placement& placement, Side side) {
  const SquareSet occupied = placement.kind_bits[0] | placement.kind_bits[1] | placement.kind_bits[2];
  return side == Black ? placement.black : occupied & ~placement.black;
}

}  // namespace

std::optional<BoardMove> move_between(const Placement& marked_before, const Placement& marked_after, Side mover) {
  const Placement before = marked_before.without_en_passant(), after = marked_after.without_en_passant();
  const SquareSet was = side_squares(before, mover), is = side_squares(after, mover);
  const SquareSet left = was & ~is, arrived = is & ~was;
  const auto move_of = [&](Square from, Square to) -> std::optional<BoardMove> {
    const PieceKind kind = kind_in(before, from), now = kind_in(after, to);
    const PieceKind promotion = kind == Pawn && now != Pawn ? now : NoPiece;
    if (kind != now && promotion == NoPiece) return std::nullopt;
    return BoardMove{static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to), promotion};
  };
  if (single_square(left) && single_square(arrived)) return move_of(lowest(left), lowest(arrived));
  // Castling: the king and its rook both move; the move is the king's.
  if (square_count(left) == 2 && square_count(arrived) == 2) {
    const SquareSet kings_left = left & side_squares(before, mover) & before.kind_bits[1] & before.kind_bits[2];
    const SquareSet kings_arrived = arrived & after.kind_bits[1] & after.kind_bits[2];
    if (single_square(kings_left) && single_square(kings_arrived) && kind_in(before, lowest(kings_left)) == King &&
        kind_in(after, lowest(kings_arrived)) == King) {
      return BoardMove{static_cast<std::uint8_t>(lowest(kings_left)), static_cast<std::uint8_t>(lowest(kings_arrived)),
                       NoPiece};
    }
  }
  return std::nullopt;
}

std::optional<Sighting> sighting_of(const GameRecord& record, Side player, Rules rules, bool ongoing) {
  Sighting sighting;
  const Position& position = record.position;
  sighting.ongoing = ongoing;
  sighting.view = view_of(position, player, rules);
  if (position.side_to_move == player) {
    if (rules == Rules::Kelvarn) sighting.offered = move_squares(position, rules);
    return sighting;
  }
  const History& history = record.history;
  const int newest = history.size() - 1;
  if (newest < 1 || history.exact(newest) || history.exact(newest - 1) || history.mover(newest - 1) != player) {
    return std::nullopt;
  }
  const auto move = move_between(history.placement(newest - 1), history.placement(newest), player);
  if (!move) return std::nullopt;
  sighting.own_move = true;
  sighting.move = *move;
  return sighting;
}

// ---- Held positions -----------------------------------------------------------------------------------------

std::uint64_t PositionSet::hash_words(const std::uint64_t* key) const {
  std::uint64_t h = 0x6B656C7661726EULL;
  for (int w = 0; w < words_; ++w) h = splitmix64::finalise(h ^ key[w]);
  return h;
}

namespace {

// A slot holds the upper half of the entry's hash beside its index + 1 (0 for an empty slot), so that a probe reads
// an entry only when the halves match.
constexpr std::uint64_t TagBits = 0xFFFFFFFF00000000ULL;
constexpr std::uint64_t slot_of(std::uint64_t hash, std::size_t i) {
  return (hash & TagBits) | static_cast<std::uint64_t>(i + 1);
}

}  // namespace

std::optional<std::size_t> PositionSet::find(const std::uint64_t* key, std::uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash & TagBits;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    if ((slot & TagBits) != tag) continue;
    const std::size_t i = static_cast<std::size_t>(slot & ~TagBits) - 1;
    const std::uint64_t* held = entry(i);
    bool equal = true;
    for (int w = 0; w < words_; ++w) equal &= held[w] == key[w];
    if (equal) return i;
  }
}

void PositionSet::index_again(std::size_t slots) {
  std::vector<std::uint64_t> fresh(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < size(); ++i) {
    const std::uint64_t h = hash(i);
    std::size_t at = h & mask;
    while (fresh[at] != 0) at = (at + 1) & mask;
    fresh[at] = slot_of(h, i);
  }
  slots_ = std::move(fresh);
}

void PositionSet::reserve(std::size_t n) {
  entries_.reserve(n * static_cast<std::size_t>(words_));
  quiet_.reserve(n);
  std::size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) index_again(slots);
}

void PositionSet::add(const std::uint64_t* key, std::uint64_t hash, std::uint8_t quiet) {
  const std::size_t n = size() + 1;
  if (n > std::numeric_limits<std::uint32_t>::max() - 1u) throw std::bad_alloc();
  // Everything that can fail comes first: the index grows to keep it at most half full.
  if (2 * n > slots_.size()) {
    std::size_t slots = slots_.empty() ? 16 : slots_.size();
    while (2 * n > slots) slots *= 2;
    index_again(slots);
  }
  // Grown as push_back would grow them, but before anything is added.
  if (entries_.size() + static_cast<std::size_t>(words_) > entries_.capacity()) {
    entries_.reserve(std::max(2 * entries_.capacity(), entries_.size() + static_cast<std::size_t>(words_)));
  }
  if (n > quiet_.capacity()) quiet_.reserve(std::max(2 * quiet_.capacity(), n));
  entries_.insert(entries_.end(), key, key + words_);
  quiet_.push_back(quiet);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = slot_of(hash, n - 1);
}

void PositionSet::keep(const std::vector<bool>& kept) {
  std::size_t to = 0;
  const auto w = static_cast<std::size_t>(words_);
  for (std::size_t i = 0; i < size(); ++i) {
    if (!kept[i]) continue;
    if (to != i) {
      std::copy(entries_.begin() + static_cast<std::ptrdiff_t>(i * w),
                entries_.begin() + static_cast<std::ptrdiff_t>((i + 1) * w),
                entries_.begin() + static_cast<std::ptrdiff_t>(to * w));
      quiet_[to] = quiet_[i];
    }
    ++to;
  }
  entries_.resize(to * w);
  quiet_.resize(to);
  std::fill(slots_.begin(), slots_.end(), std::uint64_t{0});
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < size(); ++i) {
    const std::uint64_t h = hash(i);
    std::size_t at = h & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot_of(h, i);
  }
}

std::size_t PositionSet::memory_bytes() const {
  return entries_.capacity() * sizeof(std::uint64_t) + quiet_.capacity() + slots_.capacity() * sizeof(std::uint64_t);
}

std::uint64_t BeliefRandom::next() {
  return splitmix64::next(state);
}

std::uint64_t BeliefRandom::below(std::uint64_t bound) {
  // The remainder, rejecting the few words below 2^64 mod bound that would make small values likelier.
  const std::uint64_t skip = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t x = next();
    if (x >= skip) return x % bound;
  }
}

// ---- The belief ---------------------------------------------------------------------------------------------

Belief::Belief(const Position& start, Side player, Rules rules, unsigned quiet_plies, std::size_t capacity,
               std::uint64_t seed)
    : player_(player),
      rules_(rules),
      capacity_(std::clamp<std::size_t>(capacity, 1, MaxCapacity)),
      random_{seed},
      base_(player_pieces(start, player)),
      held_(entry_words(static_cast<int>(square_count(start.side_sets[opponent(player)])))) {
  std::array<std::uint64_t, MaxEntryWords> key{};
  [[maybe_unused]] const bool fits = encode(start, key.data());  // the words were chosen for it
  assert(fits);
  const unsigned quiet = rules == Rules::Dark ? std::min(quiet_plies, 255u) : 0u;
  held_.add(key.data(), held_.hash_words(key.data()), static_cast<std::uint8_t>(quiet));
}

bool encode_entry(const Position& position, Side player, int words, std::uint64_t* entry) {
  const SquareSet theirs = position.side_sets[opponent(player)];
  if (entry_words(static_cast<int>(square_count(theirs))) > words) return false;
  std::fill(entry, entry + words, std::uint64_t{0});
  entry[0] = theirs;
  std::uint64_t* word = entry + 1;
  // Only an en-passant pawn where a double step leaves it is kept: the entry has its file, and its rank follows from
  // the side to move.  The player's own illegal moves (which the kelvarn rules play) can leave one elsewhere (a pawn
  // taken from its seventh rank to its fifth); the belief holds that position without it.
  const bool passed = position.en_passant != NoSquare && en_passant_as_read(position);
  const unsigned file = passed ? 1u + static_cast<unsigned>(file_of(position.en_passant)) : 0u;
  std::uint64_t bits = rights_bits(position) | file << 4;
  int at = EntryHeaderBits;
  // The placement marks the en-passant pawn with all three kind bits; here it is a pawn, its file in the header.
  const Placement placement = Placement::of(position).without_en_passant();
  for (SquareSet set = theirs; set;) {
    const Square s = pop_lowest(set);
    if (at > 61) {
      *word++ = bits;
      bits = 0;
      at = 0;
    }
    const std::uint64_t code = ((placement.kind_bits[0] >> s) & 1) | ((placement.kind_bits[1] >> s) & 1) << 1 |
                               ((placement.kind_bits[2] >> s) & 1) << 2;
    bits |= code << at;
    at += 3;
  }
  *word = bits;
  return true;
}

bool Belief::encode_after(const std::uint64_t* parent, const Position& child, BoardMove move, PieceKind kind,
                          std::uint64_t* entry) const {
  // With every piece in the second word, the opponent's move takes one 3-bit code out of the list and puts one in
  // where its destination falls; castling moves two pieces and is encoded afresh.
  const bool castling = kind == King && (move.to == move.from + 2 || move.to + 2 == move.from);
  if (held_.words() != 2 || castling) return encode(child, entry);
  const SquareSet before = parent[0], after = child.side_sets[opponent(player_)];
  std::uint64_t codes = parent[1] >> EntryHeaderBits;
  const auto at_from = 3 * square_count(before & (square_bit(move.from) - 1));
  codes = (codes & ((std::uint64_t{1} << at_from) - 1)) | ((codes >> (at_from + 3)) << at_from);
  const auto at_to = 3 * square_count(after & (square_bit(move.to) - 1));
  const std::uint64_t code = 1u + static_cast<unsigned>(move.promotion != NoPiece ? move.promotion : kind);
  codes = (codes & ((std::uint64_t{1} << at_to) - 1)) | (code << at_to) | ((codes >> at_to) << (at_to + 3));
  const unsigned file = child.en_passant == NoSquare ? 0u : 1u + static_cast<unsigned>(file_of(child.en_passant));
  entry[0] = after;
  entry[1] = rights_bits(child) | file << 4 | codes << EntryHeaderBits;
#ifndef NDEBUG
  std::array<std::uint64_t, MaxEntryWords> whole{};
  assert(encode(child, whole.data()) && whole[0] == entry[0] && whole[1] == entry[1]);
#endif
  return true;
}

std::optional<Position> decode_entry(const Position& base, Side player, int words, const std::uint64_t* entry) {
  const SquareSet theirs = entry[0];
  if (entry_words(static_cast<int>(square_count(theirs))) > words) return std::nullopt;
  Placement placement = Placement::of(base);
  if (player == White) placement.black |= theirs;
  const std::uint64_t* word = entry + 1;
  std::uint64_t bits = *word;
  const auto rights = static_cast<unsigned>(bits & 15), file = static_cast<unsigned>((bits >> 4) & 15);
  if (file > 8) return std::nullopt;
  int at = EntryHeaderBits;
  for (SquareSet set = theirs; set;) {
    const SquareSet b = square_bit(pop_lowest(set));
    if (at > 61) {
      bits = *++word;
      at = 0;
    }
    const auto code = static_cast<unsigned>((bits >> at) & 7);
    at += 3;
    for (std::size_t i = 0; i < placement.kind_bits.size(); ++i) {
      if ((code >> i) & 1) placement.kind_bits[i] |= b;
    }
  }
  const Side mover = base.side_to_move;
  // The pawn that can be taken en passant stands on the rank a pawn of the side not to move reaches by its double
  // step.
  const Square en_passant = file == 0 ? NoSquare : make_square(static_cast<int>(file) - 1, mover == White ? 4 : 3);
  Position position = placement.position(mover, false);
  position.en_passant = static_cast<std::int8_t>(en_passant);
  position.castling = {static_cast<std::uint8_t>(rights & 3), static_cast<std::uint8_t>(rights >> 2)};
  record_checks(position);
  return position;
}

bool Belief::contains(const Position& position) const {
  if (position.side_to_move != base_.side_to_move) return false;
  for (int kind = Pawn; kind <= King; ++kind) {
    if (position.pieces(player_, static_cast<PieceKind>(kind)) != base_.pieces(player_, static_cast<PieceKind>(kind))) {
      return false;
    }
  }
  std::array<std::uint64_t, MaxEntryWords> key{};
  if (!encode_entry(position, player_, held_.words(), key.data())) return false;
  return held_.find(key.data(), held_.hash_words(key.data())).has_value();
}

namespace {

// Whether a position just reached looks to the player as the sighting says, before the moves offered are compared;
// and its plies without a pawn move or capture, which must stay below the draw while the game goes on.
// Under the dark rules a game that goes on has not been drawn by the 100-ply rule, nor, after the player's move,
// by the opponent having no move at all.
bool goes_on(const Position& child, Rules rules, const Sighting& sighting, unsigned quiet) {
  if (rules != Rules::Dark || !sighting.ongoing) return true;
  return quiet < QuietLimit && (!sighting.own_move || count_moves(child, rules) > 0);
}

bool seen_alike(const Position& child, Side player, Rules rules, const Sighting& sighting, unsigned quiet) {
  return same_frame(view_of(child, player, rules), sighting.view) && goes_on(child, rules, sighting, quiet);
}

// Squares where an opponent's move changes nothing the player sees, given the view the player had before it: the
// squares it does not see, less those that make a difference through its pawns under the dark rules (a pawn sees
// the square ahead only while it is empty, and a capture square only while an opposing piece stands on it).  A move
// from and to such squares that takes nothing and is not castling, and that leaves no pawn to take en passant,
// leaves the view as it was: the sliders' lines end at squares the player sees, so what stands beyond them counts
// for nothing.
SquareSet unseen_and_inert(const Position& before, Side player, Rules rules) {
  Position seen = before;
  seen.side_to_move = player;
  seen.en_passant = NoSquare;
  seen.castling = {NoRights, NoRights};
  SquareSet inert = ~visible_squares(seen, rules);
  if (rules == Rules::Dark) {
    const SquareSet pawns = before.pieces(player, Pawn);
    const SquareSet ahead = player == White ? pawns << 8 : pawns >> 8;
    const SquareSet two_ahead = player == White ? ahead << 8 : ahead >> 8;
    const SquareSet sides = player == White ? ((pawns & ~FileA) << 7) | ((pawns & ~FileH) << 9)
                                            : ((pawns & ~FileA) >> 9) | ((pawns & ~FileH) >> 7);
    inert &= ~(ahead | two_ahead | sides);
  }
  return inert;
}

// Under the specified rules the moves the player is offered after the opponent's move must be the same too.
bool offered_alike(const Position& child, Rules rules, const Sighting& sighting) {
  if (sighting.own_move || rules != Rules::Kelvarn) return true;
  MoveSquares squares = move_squares(child, rules);
  if (sighting.offered_by_index) as_indices_show(child, squares);
  return squares == sighting.offered;
}

// The same, loosened: every move the player is offered is one the child has (it may have more).
bool offered_within(const Position& child, Rules rules, const Sighting& sighting) {
  if (sighting.own_move || rules != Rules::Kelvarn) return true;
  MoveSquares squares = move_squares(child, rules);
  if (sighting.offered_by_index) as_indices_show(child, squares);
  for (std::size_t from = 0; from < squares.size(); ++from) {
    if ((sighting.offered[from] & ~squares[from]) != 0) return false;
  }
  return true;
}

unsigned next_quiet(Rules rules, const Position& before, BoardMove move, unsigned quiet) {
  if (rules != Rules::Dark) return 0;
  return resets_quiet(before, move) ? 0 : std::min(quiet + 1, 255u);
}

}  // namespace

// The positions after one sighting that agree with it, from a position before it, in random order; `budget` pays
// one for each position looked at.
void Belief::followers(const Held& at, const Sighting& sighting, BeliefRandom& random, std::vector<Held>& out,
                       std::size_t& budget) const {
  out.clear();
  const auto look = [&](BoardMove move) {
    if (budget > 0) --budget;
    const unsigned quiet = next_quiet(rules_, at.position, move, at.quiet);
    Held child{at.position, quiet};
    play_move(child.position, move);
    if (seen_alike(child.position, player_, rules_, sighting, quiet) && offered_alike(child.position, rules_, sighting)) {
      out.push_back(child);
    }
  };
  if (sighting.own_move) {
    if (move_problem(at.position, sighting.move) == MoveProblem::None) look(sighting.move);
    return;
  }
  MoveList moves;
  generate_moves(at.position, rules_, moves);
  for (const BoardMove move : moves) look(move);
  for (std::size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[random.below(i)]);
}

std::optional<Belief::Held> Belief::replay(const Held& anchor, const std::vector<Sighting>& log, BeliefRandom& random,
                                           std::size_t& budget) const {
  if (log.empty()) return anchor;
  // Depth first, each level's positions in random order, going back a level at a dead end.  Levels are made as the
  // search reaches them, so that an attempt that stops early costs what it looked at, however long the log.
  std::vector<std::vector<Held>> levels(1);
  std::vector<std::size_t> next(1, 0);
  followers(anchor, log[0], random, levels[0], budget);
  std::size_t k = 0;
  while (budget > 0) {
    if (next[k] == levels[k].size()) {
      if (k == 0) return std::nullopt;
      --k;
      continue;
    }
    const Held& at = levels[k][next[k]++];
    if (k + 1 == log.size()) return at;
    if (levels.size() == k + 1) {
      levels.emplace_back();
      next.push_back(0);
    }
    followers(at, log[k + 1], random, levels[k + 1], budget);
    next[k + 1] = 0;
    ++k;
  }
  return std::nullopt;
}

void Belief::refill(const Anchor& anchor, std::size_t budget, std::size_t target, BeliefRandom& random,
                    PositionSet& held) const {
  // Whole histories from the anchor, searched depth first in random order; each that reaches the end gives a
  // consistent position.  The search is bounded: a belief whose true set is small may stay below the target.
  if (anchor.set.size() == 0) return;
  while (held.size() < target && budget > 0) {
    const std::size_t from = random.below(anchor.set.size());
    std::size_t attempt = std::min<std::size_t>(budget, 512 + 64 * anchor.since.size());
    budget -= attempt;
    const std::optional<Position> start = decode(anchor.base, anchor.set.entry(from));
    const auto end = start ? replay(Held{*start, anchor.set.quiet(from)}, anchor.since, random, attempt) : std::nullopt;
    budget += attempt;  // what the attempt left unused
    std::array<std::uint64_t, MaxEntryWords> key{};
    if (!end || !encode(end->position, key.data())) continue;
    const std::uint64_t hash = held.hash_words(key.data());
    if (const auto found = held.find(key.data(), hash)) {
      held.lower_quiet(*found, static_cast<std::uint8_t>(end->quiet));
      continue;
    }
    held.add(key.data(), hash, static_cast<std::uint8_t>(end->quiet));
  }
}

void Belief::widen(const Sighting& sighting, std::size_t budget, std::size_t target, BeliefRandom& random,
                   PositionSet& next) const {
  widen_pass(sighting, budget, target, random, next, false);
  // Under the specified rules hidden pieces that attack the squares around the player's king, pin its pieces or
  // stop its castling show in the moves it is offered, and placing them by chance rarely shows the same: then
  // positions that offer at least the moves it is offered.
  if (next.size() == 0) widen_pass(sighting, budget, target, random, next, true);
}

void Belief::widen_pass(const Sighting& sighting, std::size_t budget, std::size_t target, BeliefRandom& random,
                        PositionSet& next, bool loosely) const {
  // The positions the opponent's pieces are taken from: those held before the sighting, or a stored set's.
  const Anchor* stored = recent_.set.size() ? &recent_ : &exact_anchor_;
  const PositionSet& sources = held_.size() ? held_ : stored->set;
  const Position& sources_base = held_.size() ? base_ : stored->base;
  if (sources.size() == 0) return;
  const Side other = opponent(player_);
  const Side to_move = sighting.own_move ? other : player_;
  // What the view shows: the player's pieces, the opponent's where it sees them, and the squares it does not see.
  Position shown = own_pieces_in(sighting.view, player_, to_move);
  SquareSet unseen = 0;
  for (int row = 0; row < 64; ++row) {
    const int code = sighting.view.code(row);
    const Square s = oriented(row, player_);
    if (code == 1 + HiddenPlane) {
      unseen |= square_bit(s);
    } else if (code > OpponentPiecePlanes && code <= OpponentPiecePlanes + PieceKinds) {
      shown.put(s, other, static_cast<PieceKind>(code - 1 - OpponentPiecePlanes));
    }
  }
  constexpr SquareSet BackRanks = rank_set(0) | rank_set(7);
  // Under the dark rules the player's pawns see what stands where they can go: an unseen square a push would reach
  // holds a piece, and an unseen capture square holds none.
  SquareSet filled = 0, empty = 0;
  if (rules_ == Rules::Dark) {
    const SquareSet pawns = shown.pieces(player_, Pawn);
    const SquareSet ahead = player_ == White ? pawns << 8 : pawns >> 8;
    const SquareSet two_ahead = player_ == White ? ((ahead & ~shown.occupied & ~unseen & rank_set(2)) << 8)
                                                 : ((ahead & ~shown.occupied & ~unseen & rank_set(5)) >> 8);
    filled = (ahead | two_ahead) & unseen;
    empty = (player_ == White ? ((pawns & ~FileA) << 7) | ((pawns & ~FileH) << 9)
                              : ((pawns & ~FileA) >> 9) | ((pawns & ~FileH) >> 7)) & unseen;
  }
  const auto random_square = [&random](SquareSet set) {
    SquareSet left = set;
    for (std::uint64_t skip = random.below(static_cast<std::uint64_t>(square_count(set))); skip > 0; --skip) {
      pop_lowest(left);
    }
    return lowest(left);
  };
  // Tries stop at the budget, at the target, or once many in a row have found nothing new (a source whose hidden
  // pieces all stay gives the same position again and again).
  constexpr std::size_t Fruitless = 512;
  std::size_t since_new = 0;
  std::vector<PieceKind> hidden;
  for (std::size_t tries = 0; tries < budget && next.size() < target && since_new < Fruitless; ++tries) {
    ++since_new;
    const std::size_t pick = random.below(sources.size());
    const std::optional<Position> source = decode_entry(sources_base, player_, sources.words(), sources.entry(pick));
    if (!source) continue;
    Position candidate = shown;
    // The source's opponent pieces the player does not see now.
    hidden.clear();
    for (int kind = Pawn; kind <= King; ++kind) {
      const auto k = static_cast<PieceKind>(kind);
      for (int n = static_cast<int>(square_count(source->pieces(other, k))) -
                   static_cast<int>(square_count(shown.pieces(other, k)));
           n > 0; --n) {
        // Loosely, a hidden piece is left out half the time: each one may attack what the player's king could go
        // to, pin or stop castling, and a position with fewer offers more moves.
        if (!loosely || k == King || random.below(2) == 0) hidden.push_back(k);
      }
    }
    bool placed = true;
    // First the squares that must hold a piece, each with a hidden piece that may stand there.
    for (SquareSet squares = filled & ~candidate.occupied; squares && placed;) {
      const Square s = pop_lowest(squares);
      std::size_t fits = 0;
      for (const PieceKind k : hidden) fits += !(k == Pawn && kelvarn::contains(BackRanks, s));
      if (fits == 0) {
        placed = false;
        break;
      }
      for (std::size_t at = 0, chosen = random.below(fits);; ++at) {
        const PieceKind k = hidden[at];
        if (k == Pawn && kelvarn::contains(BackRanks, s)) continue;
        if (chosen-- == 0) {
          candidate.put(s, other, k);
          hidden.erase(hidden.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        }
      }
    }
    // Then each where the source had it, if that square is still free to hold it, half the time; else anywhere
    // the player does not see.
    const SquareSet free_to_hold = unseen & ~empty;
    for (const PieceKind k : hidden) {
      if (!placed) break;
      const SquareSet allowed = free_to_hold & ~candidate.occupied & (k == Pawn ? ~BackRanks : ~SquareSet{0});
      const SquareSet stay = source->pieces(other, k) & allowed;
      if (stay && random.below(2) == 0) {
        candidate.put(random_square(stay), other, k);
      } else if (allowed) {
        candidate.put(random_square(allowed), other, k);
      } else {
        placed = false;
      }
    }
    if (!placed) continue;
    if (!sighting.own_move && rules_ == Rules::Dark) {
      // The pawn an en-passant capture would take is seen, and so is the square the capture goes to: where an
      // opposing pawn that may just have advanced two squares stands beside one of the player's with the square
      // behind it seen empty, it may be that pawn (or another piece of the player's may see that square).
      const int rank = player_ == White ? 4 : 3;
      for (SquareSet pawns = shown.pieces(other, Pawn) & rank_set(rank); pawns;) {
        const Square passed = pop_lowest(pawns);
        const Square behind = player_ == White ? passed + 8 : passed - 8;
        if ((squares_beside(passed) & shown.pieces(player_, Pawn)) != 0 &&
            !kelvarn::contains(shown.occupied | unseen, behind) && random.below(2) == 0) {
          candidate.en_passant = static_cast<std::int8_t>(passed);
        }
      }
    }
    if (!sighting.own_move && rules_ == Rules::Kelvarn) {
      // A pawn of the player's offered a diagonal step onto a square seen empty takes en passant: the pawn that has
      // just advanced two squares stands beside it (the moves offered show it, the view does not).
      for (SquareSet pawns = shown.pieces(player_, Pawn); pawns;) {
        const Square from = pop_lowest(pawns);
        for (SquareSet to = sighting.offered[static_cast<std::size_t>(from)]; to;) {
          const Square t = pop_lowest(to);
          if (file_of(t) == file_of(from) || kelvarn::contains(shown.occupied, t) || kelvarn::contains(unseen, t)) {
            continue;
          }
          const Square passed = make_square(file_of(t), rank_of(from));
          if (!kelvarn::contains(candidate.pieces(other, Pawn), passed)) {
            if (kelvarn::contains(candidate.occupied, passed)) continue;
            candidate.put(passed, other, Pawn);
          }
          candidate.en_passant = static_cast<std::int8_t>(passed);
        }
      }
    }
    candidate.castling = source->castling;
    for (const Side side : {White, Black}) {
      if (!castling_rights_backed(candidate, side)) candidate.castling[side] = NoRights;
    }
    record_checks(candidate);
    const unsigned quiet = std::min<unsigned>(sources.quiet(pick), QuietLimit - 1);
    if (!reachable_position(candidate) || !seen_alike(candidate, player_, rules_, sighting, quiet) ||
        !(loosely ? offered_within(candidate, rules_, sighting) : offered_alike(candidate, rules_, sighting))) {
      continue;
    }
    std::array<std::uint64_t, MaxEntryWords> key{};
    if (!encode(candidate, key.data())) continue;
    const std::uint64_t hash = next.hash_words(key.data());
    if (next.find(key.data(), hash)) continue;
    next.add(key.data(), hash, static_cast<std::uint8_t>(quiet));
    since_new = 0;
  }
}

// The held set carried through one sighting: the next set, filled from the held positions' children that agree with
// it; while sampling (or once it overflows the capacity), a uniform sample of them, kept by priority.
class Belief::Expansion {
 public:
  Expansion(const Belief& belief, const Sighting& sighting)
      : random(belief.random_),
        exact(belief.exact_),
        next(belief.held_.words()),
        belief_(belief),
        sighting_(sighting),
        salt_(exact ? 0 : random.next()),  // after `random` and `exact`, declared before it
        limit_(exact ? belief.capacity_ : 2 * belief.capacity_) {
    // After the player's move there is at most one position for each held; after the opponent's, usually more.
    const std::size_t held = belief.held_.size();
    next.reserve(sighting.own_move ? held : std::min(belief.capacity_, held * 2 + 16));
    candidates_.reserve(64);
  }

  // The player's move, played on every held position where it can be.
  void own_move();
  // Every move the opponent's rules list, on every held position.
  void opponents_moves();
  // While sampling, the capacity's worth of positions of lowest priority.
  void finish() {
    if (!exact && next.size() > belief_.capacity_) shrink();
  }

  BeliefRandom random;
  bool exact;
  bool switched = false;  // this update leaves exact mode: the set held so far becomes the anchor
  PositionSet next;

 private:
  // The children of one held position that look right are encoded first and their slots fetched ahead, so that
  // looking them up waits on memory once per position rather than once per child.
  struct Candidate {
    // Made from the position it is played from; the rest is written when it is kept (not zeroed first: that
    // costs more here than everything else a candidate takes).
    explicit Candidate(const Position& at) : position(at) {}
    Position position;
    std::array<std::uint64_t, MaxEntryWords> key;
    std::uint64_t hash;
    unsigned quiet;
  };

  std::uint64_t priority(std::uint64_t hash) const { return splitmix64::finalise(hash ^ salt_); }
  void shrink();
  // A candidate is made in place: the child is played into it, and it is kept by encoding it, or dropped.
  Position& fresh_candidate(const Position& at) { return candidates_.emplace_back(at).position; }
  // Kept by encoding it (from the entry it was played from, when an opponent's move made it), or dropped.
  void keep_candidate(unsigned quiet, BoardMove move, PieceKind kind);
  // Kept when it looks to the player as the sighting says.
  void look(unsigned quiet, BoardMove move, PieceKind kind);
  // The candidates so far, against the next set and the moves offered: the new ones are added.
  void settle();
  void settle_every_few(std::size_t i) {
    if (candidates_.size() >= 32 || i + 1 == belief_.held_.size()) settle();
  }

  const Belief& belief_;
  const Sighting& sighting_;
  std::uint64_t salt_;
  std::uint64_t bound_ = ~std::uint64_t{0};  // while sampling, positions are kept when their priority is below it
  std::size_t limit_;
  std::vector<Candidate> candidates_;
  const std::uint64_t* parent_ = nullptr;
};

// Keeps the `capacity_` positions of lowest priority: a uniform sample of the distinct positions offered.
void Belief::Expansion::shrink() {
  if (exact) {
    exact = false;
    switched = true;
    salt_ = random.next();
    limit_ = 2 * belief_.capacity_;
  }
  const std::size_t capacity = belief_.capacity_;
  std::vector<std::uint64_t> priorities(next.size());
  for (std::size_t i = 0; i < next.size(); ++i) priorities[i] = priority(next.hash(i));
  std::vector<std::uint64_t> sorted = priorities;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(capacity), sorted.end());
  bound_ = sorted[capacity];
  std::vector<bool> kept(next.size());
  for (std::size_t i = 0; i < next.size(); ++i) kept[i] = priorities[i] < bound_;
  next.keep(kept);
}

// Inlined, as look() and the candidate's making are: they run once per child, in the update's innermost loop.
[[gnu::always_inline]] inline void Belief::Expansion::keep_candidate(unsigned quiet, BoardMove move, PieceKind kind) {
  Candidate& candidate = candidates_.back();
  candidate.quiet = quiet;
  const bool fits = parent_ ? belief_.encode_after(parent_, candidate.position, move, kind, candidate.key.data())
                            : belief_.encode(candidate.position, candidate.key.data());
  // Play never adds an opponent's piece to positions the belief holds (castling needs its rook), so a child
  // always fits its parent's words; one that did not would be dropped rather than read past its entry.
  assert(fits);
  if (!fits) {
    candidates_.pop_back();
    return;
  }
  candidate.hash = next.hash_words(candidate.key.data());
  next.prefetch(candidate.hash);
}

[[gnu::always_inline]] inline void Belief::Expansion::look(unsigned quiet, BoardMove move, PieceKind kind) {
  if (seen_alike(candidates_.back().position, belief_.player_, belief_.rules_, sighting_, quiet)) {
    keep_candidate(quiet, move, kind);
  } else {
    candidates_.pop_back();
  }
}

void Belief::Expansion::settle() {
  for (const Candidate& candidate : candidates_) {
    const auto quiet = static_cast<std::uint8_t>(candidate.quiet);
    if (!exact && priority(candidate.hash) >= bound_) continue;
    if (const auto found = next.find(candidate.key.data(), candidate.hash)) {
      next.lower_quiet(*found, quiet);
      continue;
    }
    if (!offered_alike(candidate.position, belief_.rules_, sighting_)) continue;
    next.add(candidate.key.data(), candidate.hash, quiet);
    if (next.size() > limit_) shrink();
  }
  candidates_.clear();
}

void Belief::Expansion::own_move() {
  const PositionSet& held = belief_.held_;
  const BoardMove move = sighting_.move;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const std::optional<Position> at = belief_.decode(belief_.base_, held.entry(i));
    if (at && move_problem(*at, move) == MoveProblem::None) {
      play_move(fresh_candidate(*at), move);
      look(next_quiet(belief_.rules_, *at, move, held.quiet(i)), move, NoPiece);
    }
    settle_every_few(i);
  }
}

void Belief::Expansion::opponents_moves() {
  const PositionSet& held = belief_.held_;
  const Side player = belief_.player_;
  const Rules rules = belief_.rules_;
  if (held.size() == 0) return;
  // Every held position showed the player the same view before the opponent's move, so the opponent's moves that
  // stay among the squares that view leaves unseen and inert leave it as it was: whether they agree with the
  // sighting is known without working the view out again.
  SquareSet inert = 0;
  bool unchanged_agrees = false;
  if (const std::optional<Position> first = belief_.decode(belief_.base_, held.entry(0))) {
    inert = unseen_and_inert(*first, player, rules);
    unchanged_agrees = same_frame(view_of(*first, player, rules), sighting_.view);
  }
  MoveList moves;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const std::optional<Position> decoded = belief_.decode(belief_.base_, held.entry(i));
    if (!decoded) {
      settle_every_few(i);
      continue;
    }
    const Position& at = *decoded;
    const unsigned quiet = held.quiet(i);
    generate_moves(at, rules, moves);
    parent_ = held.entry(i);
    int from = -1;
    PieceKind kind = NoPiece;
    for (const BoardMove move : moves) {
      if (move.from != from) {
        from = move.from;
        kind = at.kind_at(move.from);
      }
      // Castling moves a rook too, an en-passant capture takes a pawn of the player's, and a pawn's double step
      // can leave a pawn to take en passant, which changes what the player's pawns see.
      const int step = move.to - move.from;
      const bool captures = kelvarn::contains(at.occupied, move.to);
      const bool pawn_special = kind == Pawn && (step == 16 || step == -16 || (step % 8 != 0 && !captures));
      const bool inert_move = kelvarn::contains(inert, move.from) && kelvarn::contains(inert, move.to) &&
                              !(kind == King && (step == 2 || step == -2)) && !pawn_special;
      if (inert_move && !unchanged_agrees) continue;
      const unsigned child_quiet =
          rules != Rules::Dark ? 0u : kind == Pawn || captures ? 0u : std::min(quiet + 1, 255u);
      Position& child = fresh_candidate(at);
      play_move(child, move);
      if (inert_move) {
        assert(same_frame(view_of(child, player, rules), sighting_.view));
        if (goes_on(child, rules, sighting_, child_quiet)) {
          keep_candidate(child_quiet, move, kind);
        } else {
          candidates_.pop_back();
        }
        continue;
      }
      look(child_quiet, move, kind);
    }
    settle_every_few(i);
  }
}

void Belief::follow_with_anchors(const Sighting& sighting, Expansion& step) {
  PositionSet& next = step.next;
  const std::size_t thin = std::max<std::size_t>(capacity_ / 2, 1);
  if (step.switched) {
    // Both anchors start as the set held until now, the last exact one; the sample has just been filled.
    Anchor start{base_, std::move(held_), {}};
    try {
      start.since.push_back(sighting);
      Anchor recent = start;
      exact_anchor_ = std::move(start);
      recent_ = std::move(recent);
    } catch (...) {
      held_ = std::move(start.set);
      throw;
    }
    return;
  }
  // The anchors' sightings take this one in, and give it back if anything fails.
  recent_.since.push_back(sighting);
  struct TakeBack {
    Belief& belief;
    bool armed = true;
    ~TakeBack() {
      if (armed) belief.recent_.since.pop_back();
    }
  } take_back_recent{*this};
  exact_anchor_.since.push_back(sighting);
  struct TakeBackExact {
    Belief& belief;
    bool armed = true;
    ~TakeBackExact() {
      if (armed) belief.exact_anchor_.since.pop_back();
    }
  } take_back_exact{*this};
  // A refill when the sample has thinned, from the anchor stored a few plies back, and when nothing is left at all,
  // from the last exact set.
  if (next.size() < thin) refill(recent_, 16 * capacity_ + 4096, thin, step.random, next);
  if (next.size() == 0) refill(exact_anchor_, 64 * capacity_ + (1u << 18), 1, step.random, next);
  // Lost altogether: positions that agree with what the player sees now, so that it never holds nothing.
  if (next.size() == 0) widen(sighting, 8 * capacity_ + 4096, thin, step.random, next);
  std::optional<Anchor> again;
  const Position next_base = own_pieces_in(sighting.view, player_, opponent(base_.side_to_move));
  if (recent_.since.size() >= AnchorPlies && next.size() >= thin) again = Anchor{next_base, next, {}};
  take_back_recent.armed = take_back_exact.armed = false;
  // Nothing below throws.
  if (again) recent_ = std::move(*again);
}

// One ply: the held positions carried through the sighting (the player's move or the opponent's), the sample
// brought down to the capacity, and while sampling the anchors followed and the sample refilled from them.  The
// player's pieces are what its view shows, whether or not any position is left.
bool Belief::update(const Sighting& sighting) {
  const Side mover = sighting.own_move ? player_ : opponent(player_);
  if (base_.side_to_move != mover) return false;
  Expansion step(*this, sighting);
  if (sighting.own_move) {
    step.own_move();
  } else {
    step.opponents_moves();
  }
  step.finish();
  if (step.switched || !step.exact) follow_with_anchors(sighting, step);
  held_ = std::move(step.next);
  base_ = own_pieces_in(sighting.view, player_, opponent(mover));
  exact_ = step.exact;
  random_ = step.random;
  ++plies_;
  return true;
}

std::vector<std::size_t> Belief::sample(std::size_t k, std::uint64_t seed) const {
  BeliefRandom random{seed};
  const std::size_t n = size();
  std::vector<std::size_t> chosen;
  if (k >= n) {
    chosen.resize(n);
    for (std::size_t i = 0; i < n; ++i) chosen[i] = i;
  } else {
    // Floyd's algorithm: k distinct indices, each set of k equally likely.
    std::unordered_set<std::size_t> taken;
    taken.reserve(2 * k);
    for (std::size_t j = n - k; j < n; ++j) {
      const std::size_t t = random.below(j + 1);
      const std::size_t pick = taken.count(t) ? j : t;
      taken.insert(pick);
      chosen.push_back(pick);
    }
  }
  for (std::size_t i = chosen.size(); i > 1; --i) std::swap(chosen[i - 1], chosen[random.below(i)]);
  return chosen;
}

std::size_t Belief::memory_bytes() const {
  std::size_t bytes = sizeof(*this) + held_.memory_bytes();
  for (const Anchor* anchor : {&exact_anchor_, &recent_}) {
    bytes += anchor->set.memory_bytes() + anchor->since.capacity() * sizeof(Sighting);
  }
  return bytes;
}

bool Belief::operator==(const Belief& other) const {
  return player_ == other.player_ && rules_ == other.rules_ && capacity_ == other.capacity_ &&
         exact_ == other.exact_ && plies_ == other.plies_ && random_.state == other.random_.state &&
         base_ == other.base_ && held_ == other.held_ && exact_anchor_ == other.exact_anchor_ &&
         recent_ == other.recent_;
}

}  // namespace kelvarn
