#include "belief/belief.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>

#include "game/dark.h"
#include "game/record.h"
#include "rules/outcome.h"
#include "rules/play_move.h"

namespace kelvarn {
namespace {

constexpr std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

bool same_frame(const PackedFrame& a, const PackedFrame& b) { return a.code_bits == b.code_bits; }

// The 100-ply draw: a position reached with this many plies without a pawn move or capture ends the game.
constexpr unsigned QuietLimit = DarkRecord::QuietPliesToDraw;

// The words of an entry after its first: the first of them holds 4 bits of castling rights (White's two, then
// Black's), 4 of en-passant file (0 for none, else 1 + file) and then 18 pieces, each later word 21 pieces: every
// opponent piece in ascending square order as 3 bits, its kind + 1.  No piece's bits straddle two words.
constexpr int HeaderBits = 8;
constexpr int FirstWordPieces = 18, WordPieces = 21;
constexpr int words_for(int pieces) {
  return 2 + (pieces > FirstWordPieces ? (pieces - FirstWordPieces + WordPieces - 1) / WordPieces : 0);
}
constexpr int MaxWords = words_for(63);
static_assert(words_for(16) == 2 && words_for(18) == 2 && words_for(19) == 3 && MaxWords == 5);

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

PackedFrame view_of(const Position& position, Side player, Rules rules) {
  // What History::position gives for a frame made from this position, without the round trip through its
  // placement: the same pieces, the player to move, no castling rights and no check sets.
  Position seen = position;
  if (position.side_to_move != player) seen.en_passant = NoSquare;
  seen.side_to_move = player;
  seen.castling = {NoRights, NoRights};
  seen.checkers = 0;
  seen.line_blockers = 0;
  return make_frame(seen, rules);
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
  for (int w = 0; w < words_; ++w) h = mix(h ^ key[w]);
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
  state += 0x9E3779B97F4A7C15ULL;
  return mix(state);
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
      capacity_(std::max<std::size_t>(capacity, 1)),
      random_{seed},
      base_(player_pieces(start, player)),
      held_(words_for(static_cast<int>(square_count(start.side_sets[opponent(player)])))) {
  std::array<std::uint64_t, MaxWords> key{};
  encode(start, key.data());
  const unsigned quiet = rules == Rules::Dark ? std::min(quiet_plies, 255u) : 0u;
  held_.add(key.data(), held_.hash_words(key.data()), static_cast<std::uint8_t>(quiet));
}

void Belief::encode(const Position& position, std::uint64_t* entry) const {
  const SquareSet theirs = position.side_sets[opponent(player_)];
  std::fill(entry, entry + held_.words(), std::uint64_t{0});
  entry[0] = theirs;
  std::uint64_t* word = entry + 1;
  const unsigned file = position.en_passant == NoSquare ? 0u : 1u + static_cast<unsigned>(file_of(position.en_passant));
  std::uint64_t bits = rights_bits(position) | file << 4;
  int at = HeaderBits;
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
}

void Belief::encode_after(const std::uint64_t* parent, const Position& child, BoardMove move, PieceKind kind,
                          std::uint64_t* entry) const {
  // With every piece in the second word, the opponent's move takes one 3-bit code out of the list and puts one in
  // where its destination falls; castling moves two pieces and is encoded afresh.
  const bool castling = kind == King && (move.to == move.from + 2 || move.to + 2 == move.from);
  if (held_.words() != 2 || castling) {
    encode(child, entry);
    return;
  }
  const SquareSet before = parent[0], after = child.side_sets[opponent(player_)];
  std::uint64_t codes = parent[1] >> HeaderBits;
  const auto at_from = 3 * square_count(before & (square_bit(move.from) - 1));
  codes = (codes & ((std::uint64_t{1} << at_from) - 1)) | ((codes >> (at_from + 3)) << at_from);
  const auto at_to = 3 * square_count(after & (square_bit(move.to) - 1));
  const std::uint64_t code = 1u + static_cast<unsigned>(move.promotion != NoPiece ? move.promotion : kind);
  codes = (codes & ((std::uint64_t{1} << at_to) - 1)) | (code << at_to) | ((codes >> at_to) << (at_to + 3));
  const unsigned file = child.en_passant == NoSquare ? 0u : 1u + static_cast<unsigned>(file_of(child.en_passant));
  entry[0] = after;
  entry[1] = rights_bits(child) | file << 4 | codes << HeaderBits;
#ifndef NDEBUG
  std::array<std::uint64_t, MaxWords> whole{};
  encode(child, whole.data());
  assert(whole[0] == entry[0] && whole[1] == entry[1]);
#endif
}

Position Belief::decode(const Position& base, const std::uint64_t* entry) const {
  Placement placement = Placement::of(base);
  const SquareSet theirs = entry[0];
  if (player_ == White) placement.black |= theirs;
  const std::uint64_t* word = entry + 1;
  std::uint64_t bits = *word;
  const auto rights = static_cast<unsigned>(bits & 15), file = static_cast<unsigned>((bits >> 4) & 15);
  int at = HeaderBits;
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
  const auto theirs = static_cast<int>(square_count(position.side_sets[opponent(player_)]));
  if (words_for(theirs) > held_.words()) return false;
  std::array<std::uint64_t, MaxWords> key{};
  encode(position, key.data());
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
  // Depth first, each level's positions in random order, going back a level at a dead end.
  std::vector<std::vector<Held>> levels(log.size());
  std::vector<std::size_t> next(log.size(), 0);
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
    followers(at, log[k + 1], random, levels[k + 1], budget);
    next[k + 1] = 0;
    ++k;
  }
  return std::nullopt;
}

void Belief::refill(const Anchor& anchor, std::size_t budget, std::size_t target, BeliefRandom& random,
                    PositionSet& held, Position& base, bool& have_base) const {
  // Whole histories from the anchor, searched depth first in random order; each that reaches the end gives a
  // consistent position.  The search is bounded: a belief whose true set is small may stay below the target.
  if (anchor.set.size() == 0) return;
  while (held.size() < target && budget > 0) {
    const std::size_t from = random.below(anchor.set.size());
    std::size_t attempt = std::min<std::size_t>(budget, 512 + 64 * anchor.since.size());
    budget -= attempt;
    const auto end = replay(Held{decode(anchor.base, anchor.set.entry(from)), anchor.set.quiet(from)}, anchor.since,
                            random, attempt);
    budget += attempt;  // what the attempt left unused
    if (!end) continue;
    std::array<std::uint64_t, MaxWords> key{};
    encode(end->position, key.data());
    const std::uint64_t hash = held.hash_words(key.data());
    if (const auto found = held.find(key.data(), hash)) {
      held.lower_quiet(*found, static_cast<std::uint8_t>(end->quiet));
      continue;
    }
    held.add(key.data(), hash, static_cast<std::uint8_t>(end->quiet));
    if (!have_base) {
      base = player_pieces(end->position, player_);
      have_base = true;
    }
  }
}

bool Belief::update(const Sighting& sighting) {
  const Side mover = sighting.own_move ? player_ : opponent(player_);
  if (base_.side_to_move != mover) return false;

  BeliefRandom random = random_;
  bool exact = exact_;
  bool switched = false;          // this update leaves exact mode: the set held so far becomes the anchor
  std::uint64_t salt = exact ? 0 : random.next();
  std::uint64_t bound = ~std::uint64_t{0};  // while sampling, positions are kept when their priority is below it
  std::size_t limit = exact ? capacity_ : 2 * capacity_;
  const auto priority = [&salt](std::uint64_t hash) { return mix(hash ^ salt); };

  PositionSet next(held_.words());
  // After the player's move there is at most one position for each held; after the opponent's, usually more.
  next.reserve(sighting.own_move ? held_.size() : std::min(capacity_, held_.size() * 2 + 16));
  Position next_base = base_;
  next_base.side_to_move = opponent(mover);
  bool have_base = false;

  // Keeps the `capacity_` positions of lowest priority: a uniform sample of the distinct positions offered.
  const auto shrink = [&] {
    if (exact) {
      exact = false;
      switched = true;
      salt = random.next();
      limit = 2 * capacity_;
    }
    std::vector<std::uint64_t> priorities(next.size());
    for (std::size_t i = 0; i < next.size(); ++i) priorities[i] = priority(next.hash(i));
    std::vector<std::uint64_t> sorted = priorities;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(capacity_), sorted.end());
    bound = sorted[capacity_];
    std::vector<bool> kept(next.size());
    for (std::size_t i = 0; i < next.size(); ++i) kept[i] = priorities[i] < bound;
    next.keep(kept);
  };

  // The children of one held position that look right are encoded first and their slots fetched ahead, so that
  // looking them up waits on memory once per position rather than once per child.
  struct Candidate {
    // Made from the position it is played from; the rest is written when it is kept (not zeroed first: that
    // costs more here than everything else a candidate takes).
    explicit Candidate(const Position& at) : position(at) {}
    Position position;
    std::array<std::uint64_t, MaxWords> key;
    std::uint64_t hash;
    unsigned quiet;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(64);
  // A candidate is made in place: the child is played into it, and it is kept by encoding it, or dropped.
  const auto fresh_candidate = [&](const Position& at) -> Position& {
    return candidates.emplace_back(at).position;
  };
  // Kept by encoding it (from the entry it was played from, when an opponent's move made it), or dropped.
  const std::uint64_t* parent = nullptr;
  const auto keep_candidate = [&](unsigned quiet, BoardMove move, PieceKind kind) {
    Candidate& candidate = candidates.back();
    candidate.quiet = quiet;
    if (parent) {
      encode_after(parent, candidate.position, move, kind, candidate.key.data());
    } else {
      encode(candidate.position, candidate.key.data());
    }
    candidate.hash = next.hash_words(candidate.key.data());
    next.prefetch(candidate.hash);
  };
  const auto look = [&](unsigned quiet, BoardMove move, PieceKind kind) {
    if (seen_alike(candidates.back().position, player_, rules_, sighting, quiet)) {
      keep_candidate(quiet, move, kind);
    } else {
      candidates.pop_back();
    }
  };
  const auto settle = [&] {
    for (const Candidate& candidate : candidates) {
      const auto quiet = static_cast<std::uint8_t>(candidate.quiet);
      if (!exact && priority(candidate.hash) >= bound) continue;
      if (const auto found = next.find(candidate.key.data(), candidate.hash)) {
        next.lower_quiet(*found, quiet);
        continue;
      }
      if (!offered_alike(candidate.position, rules_, sighting)) continue;
      next.add(candidate.key.data(), candidate.hash, quiet);
      if (!have_base) {
        next_base = player_pieces(candidate.position, player_);
        have_base = true;
      }
      if (next.size() > limit) shrink();
    }
    candidates.clear();
  };

  // Every held position showed the player the same view before the opponent's move, so the opponent's moves that
  // stay among the squares that view leaves unseen and inert leave it as it was: whether they agree with the
  // sighting is known without working the view out again.
  SquareSet inert = 0;
  bool unchanged_agrees = false;
  if (!sighting.own_move && held_.size() > 0) {
    const Position first = decode(base_, held_.entry(0));
    inert = unseen_and_inert(first, player_, rules_);
    unchanged_agrees = same_frame(view_of(first, player_, rules_), sighting.view);
  }
  MoveList moves;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const Position at = decode(base_, held_.entry(i));
    const unsigned quiet = held_.quiet(i);
    if (sighting.own_move) {
      if (move_problem(at, sighting.move) != MoveProblem::None) continue;
      play_move(fresh_candidate(at), sighting.move);
      look(next_quiet(rules_, at, sighting.move, quiet), sighting.move, NoPiece);
    } else {
      generate_moves(at, rules_, moves);
      parent = held_.entry(i);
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
            rules_ != Rules::Dark ? 0u : kind == Pawn || captures ? 0u : std::min(quiet + 1, 255u);
        Position& child = fresh_candidate(at);
        play_move(child, move);
        if (inert_move) {
          assert(same_frame(view_of(child, player_, rules_), sighting.view));
          if (goes_on(child, rules_, sighting, child_quiet)) {
            keep_candidate(child_quiet, move, kind);
          } else {
            candidates.pop_back();
          }
          continue;
        }
        look(child_quiet, move, kind);
      }
    }
    if (candidates.size() >= 32 || i + 1 == held_.size()) settle();
  }
  if (!exact && next.size() > capacity_) shrink();

  // While sampling: a refill when the sample has thinned, from the anchor stored a few plies back, and when nothing
  // is left at all, from the last exact set.
  const std::size_t thin = std::max<std::size_t>(capacity_ / 2, 1);
  if (switched) {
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
  } else if (!exact) {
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
    if (next.size() < thin) refill(recent_, 16 * capacity_ + 4096, thin, random, next, next_base, have_base);
    if (next.size() == 0) refill(exact_anchor_, 64 * capacity_ + (1u << 18), 1, random, next, next_base, have_base);
    std::optional<Anchor> again;
    if (recent_.since.size() >= AnchorPlies && next.size() >= thin) again = Anchor{next_base, next, {}};
    take_back_recent.armed = take_back_exact.armed = false;
    // Nothing below throws.
    if (again) recent_ = std::move(*again);
  }
  held_ = std::move(next);
  base_ = next_base;
  exact_ = exact;
  random_ = random;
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
