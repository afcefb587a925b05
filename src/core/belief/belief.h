// What one player of one game can know: the set of positions consistent with everything it has observed.
//
// The player knows the start position.  At every ply it learns something: after its own move, that move and its view
// of the position the move made; after the opponent's move, its view of the position and the moves it is offered
// there.  A view is the frame of the position as the player sees it (its pieces, the squares it sees and what
// stands on them), made by the same code as the private observation, so two positions look the same to the player
// exactly when their frames are equal.  The moves offered count under the specified rules, where they reveal checks
// and pins; under the dark rules they follow from the view and add nothing.
//
// The belief holds every position the game can stand in given those observations, while that set fits its capacity;
// past it, a bounded sample of such positions (`exact()` says which).  The sample is drawn uniformly from the
// consistent children of the positions it held, and when it thins it is refilled by playing whole consistent
// histories forward again from the last set it stored before (the last exact set, or a sample a few plies back).
//
// Under the dark rules a position also carries the plies since the last pawn move or capture, the least over the
// histories that reach it (the one that leaves the most games going on), and while the game goes on no position that
// would have been drawn by the 100-ply rule is kept.  Threefold repetition is not followed: a position reachable only
// along histories that repeat a position three times is kept.  Everything here assumes the opponent plays the moves
// the rules list for it.
//
// Held positions are stored compactly: the player's pieces and the side to move are the same in every one of them
// and kept once; each position keeps the opponent's squares (8 bytes) and a bit string of the castling rights, the
// en-passant file and 3 bits per opponent piece: 16 bytes up to 18 opponent pieces.  With a byte for the ply count
// and the index that deduplicates them (8-byte slots, between a quarter and half full), a held position costs 33 to
// 49 bytes (`memory_bytes()` reports what a belief holds, its stored sets included).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/record.h"
#include "observation/frame.h"
#include "rules/movegen.h"
#include "rules/position.h"

namespace kelvarn {

// The moves of a position as a set: for every from-square the squares its moves go to.  A pawn that reaches the
// last rank always has all four promotions, so these sets say exactly which moves there are.
using MoveSquares = std::array<SquareSet, 64>;
MoveSquares move_squares(const Position& position, Rules rules);

// The moves as a legal mask shows them: a promotion's action index does not say where the pawn goes, so every
// pawn that promotes has its squares replaced by one, the square ahead of it.  `position`'s side is to move.
void as_indices_show(const Position& position, MoveSquares& squares);
constexpr Square square_ahead(Side side, Square s) { return side == White ? s + 8 : s - 8; }

// What the player learns at one ply.
struct Sighting {
  bool own_move = false;                  // the player has just moved, and `move` is its move
  BoardMove move{0, 0, NoPiece};
  PackedFrame view;                       // the player's view of the position now
  MoveSquares offered{};                  // after the opponent's move, the player's moves now (specified rules only)
  bool ongoing = true;                    // whether the game goes on
  bool offered_by_index = false;          // `offered` is as a legal mask shows it (as_indices_show)

  bool operator==(const Sighting& other) const {
    return own_move == other.own_move && move.from == other.move.from && move.to == other.move.to &&
           move.promotion == other.move.promotion && view.code_bits == other.view.code_bits &&
           offered == other.offered && ongoing == other.ongoing && offered_by_index == other.offered_by_index;
  }
};

// The sighting of the last ply of a game for one player, worked out from the game's record: its position, and when
// the player has just moved, its move, read from the two newest frames of the history.  Nothing when the player just
// moved and the history does not show the move (fewer than two frames made from positions).
std::optional<Sighting> sighting_of(const GameRecord& record, Side player, Rules rules, bool ongoing);

// The move two placements of frames differ by, made by `mover` (the side to move in the older): a king that moves
// two files with its rook is castling, a pawn that arrives as another kind has promoted.  Nothing when they differ
// otherwise.
std::optional<BoardMove> move_between(const Placement& before, const Placement& after, Side mover);

// The player's pieces in its view of a position (a frame as view_of makes it), as a position of those pieces alone
// with the side to move given: what every position the view fits shares.
Position own_pieces_in(const PackedFrame& view, Side player, Side side_to_move);

// ---- A held position as words ----
// Word 0 is the opponent's squares.  The next word holds 4 bits of castling rights (White's two, then Black's), 4 of
// en-passant file (0 for none, else 1 + file) and then 18 pieces, each later word 21 pieces: every opponent piece in
// ascending square order as 3 bits, its kind + 1.  No piece's bits straddle two words.  The player's pieces and the
// side to move are the same in every position a belief holds and are kept once, beside the entries.
inline constexpr int EntryHeaderBits = 8;
inline constexpr int FirstWordPieces = 18, WordPieces = 21;
constexpr int entry_words(int opponent_pieces) {
  return 2 + (opponent_pieces > FirstWordPieces
                  ? (opponent_pieces - FirstWordPieces + WordPieces - 1) / WordPieces
                  : 0);
}
inline constexpr int MaxEntryWords = entry_words(64);
static_assert(entry_words(16) == 2 && entry_words(18) == 2 && entry_words(19) == 3 && MaxEntryWords == 5);

// The entry of a position for `player` in `words` words (entry_words of its opponent's pieces at most): false, with
// nothing written, when the opponent's pieces do not fit them.
bool encode_entry(const Position& position, Side player, int words, std::uint64_t* entry);
// The position of an entry of `words` words beside the player's pieces `base` (their side to move its own), with its
// check and line-blocker sets worked out.  Nothing, with nothing read past the words, when the entry's squares hold
// more pieces than its words can or its en-passant file is none.  The kinds are taken as they stand (a belief's
// bytes are checked to be canonical entries when read).
std::optional<Position> decode_entry(const Position& base, Side player, int words, const std::uint64_t* entry);

// Held positions, each a fixed number of 64-bit words, deduplicated by an open-addressing index.
class PositionSet {
 public:
  PositionSet() = default;
  explicit PositionSet(int words) : words_(words) {}

  int words() const { return words_; }
  std::size_t size() const { return quiet_.size(); }
  const std::uint64_t* entry(std::size_t i) const { return entries_.data() + i * static_cast<std::size_t>(words_); }
  std::uint8_t quiet(std::size_t i) const { return quiet_[i]; }
  std::uint64_t hash(std::size_t i) const { return hash_words(entry(i)); }

  std::uint64_t hash_words(const std::uint64_t* key) const;
  std::optional<std::size_t> find(const std::uint64_t* key, std::uint64_t hash) const;
  // Asks for the slot a look-up of the hash starts at to be brought into the cache.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + (hash & (slots_.size() - 1)));
  }
  // Appends a position known to be absent (std::bad_alloc escapes, leaving the set as it was).
  void add(const std::uint64_t* key, std::uint64_t hash, std::uint8_t quiet);
  void lower_quiet(std::size_t i, std::uint8_t quiet) {
    if (quiet < quiet_[i]) quiet_[i] = quiet;
  }
  // Keeps the positions whose flag is set, in their order, and indexes them again.
  void keep(const std::vector<bool>& kept);
  void reserve(std::size_t n);
  std::size_t memory_bytes() const;
  bool operator==(const PositionSet& other) const {
    return words_ == other.words_ && entries_ == other.entries_ && quiet_ == other.quiet_;
  }

 private:
  void index_again(std::size_t slots);

  int words_ = 2;
  std::vector<std::uint64_t> entries_;
  std::vector<std::uint8_t> quiet_;
  std::vector<std::uint64_t> slots_;  // see PositionSet::find; a power of two in size, at most half full
};

// A small generator for the belief's own choices (splitmix64), kept with it so that a copy goes on the same way.
struct BeliefRandom {
  std::uint64_t state = 0;
  std::uint64_t next();
  std::uint64_t below(std::uint64_t bound);  // uniform in [0, bound), bound > 0
};

class Belief {
 public:
  static constexpr std::size_t DefaultCapacity = 100'000;
  // Capacities run from 1 to MaxCapacity.  An update's work and memory grow with the capacity (while sampling it
  // holds up to four sets of about that size, some 50 bytes a position, and a refill looks at up to 80 positions for
  // each unit of it, and a widening that follows tries up to 8 more), and it runs without a pause: at ten million the
  // longest takes about half a minute (bench/belief_refill.py) and a sampled belief holds some 2 GB.
  static constexpr std::size_t MaxCapacity = 10'000'000;
  static constexpr unsigned AnchorPlies = 16;  // a sample is stored again for refilling at most this many plies back

  // The belief of `player` in a game starting at `start` (whose pieces are all known), under the rules given, with
  // the plies without a pawn move or capture already played (a FEN's halfmove clock).  The capacity is brought into
  // [1, MaxCapacity].
  Belief(const Position& start, Side player, Rules rules, unsigned quiet_plies = 0,
         std::size_t capacity = DefaultCapacity, std::uint64_t seed = 0);

  // Takes in the sighting of the next ply.  Refused (false, nothing changed) when it is not the turn of the side it
  // says moved.  std::bad_alloc escapes, leaving the belief as it was.
  bool update(const Sighting& sighting);

  Side player() const { return player_; }
  Rules rules() const { return rules_; }
  std::size_t capacity() const { return capacity_; }
  Side side_to_move() const { return base_.side_to_move; }
  // The player's pieces, which every held position shares (the last known when none is held).
  const Position& own_pieces() const { return base_; }
  std::uint32_t plies() const { return plies_; }
  std::size_t size() const { return held_.size(); }
  bool exact() const { return exact_; }

  // Held position i, with its check and line-blocker sets worked out, and its plies without a pawn move or capture.
  Position position(std::size_t i) const { return decode(base_, held_.entry(i)).value(); }
  unsigned quiet_plies(std::size_t i) const { return held_.quiet(i); }
  // Whether the position (placement, side to move, castling rights, en-passant pawn) is held.
  bool contains(const Position& position) const;
  // k distinct held positions chosen at random for the seed (all of them, shuffled, when k is not below the size).
  std::vector<std::size_t> sample(std::size_t k, std::uint64_t seed) const;
  // The bytes the belief holds on the heap and in itself.
  std::size_t memory_bytes() const;

  bool operator==(const Belief& other) const;

  // The belief as bytes, and a belief read back from them: nothing for bytes no belief writes (a short or long read,
  // values out of range, a held position no play of the rules reaches or that does not fit the player's pieces, the
  // same position twice, or sightings out of turn).
  void append_bytes(std::string& out) const;
  static std::optional<Belief> from_bytes(std::string_view bytes);

 private:
  Belief() = default;

  // Once sampling, two stored sets to refill the sample from, each with the player's pieces and side then and the
  // sightings since: the last exact set, and a sample stored again every AnchorPlies plies while it is not thin.
  struct Anchor {
    Position base;
    PositionSet set;
    std::vector<Sighting> since;
    bool operator==(const Anchor& other) const {
      return base == other.base && set == other.set && since == other.since;
    }
  };

  // The held-position encoding in this belief's words (see encode_entry and decode_entry).
  std::optional<Position> decode(const Position& base, const std::uint64_t* entry) const {
    return decode_entry(base, player_, held_.words(), entry);
  }
  bool encode(const Position& position, std::uint64_t* entry) const {
    return encode_entry(position, player_, held_.words(), entry);
  }
  // The entry of a position an opponent's move made from the held entry `parent`, `kind` the moving piece's.
  bool encode_after(const std::uint64_t* parent, const Position& child, BoardMove move, PieceKind kind,
                    std::uint64_t* entry) const;
  // One update's work on the held set, in steps (see Belief::update).
  class Expansion;
  // The anchors' part of an update while sampling: they take in the sighting, the sample is refilled from them
  // when it has thinned, and a sample not thin is stored again as the recent anchor every AnchorPlies plies.
  void follow_with_anchors(const Sighting& sighting, Expansion& step);
  struct Held {
    Position position;
    unsigned quiet = 0;
  };
  void followers(const Held& at, const Sighting& sighting, BeliefRandom& random, std::vector<Held>& out,
                 std::size_t& budget) const;
  // One history from an anchor position through the sightings given, searched depth first with each step's
  // consistent moves in random order: its end, or nothing when the search meets only dead ends or uses up `budget`
  // (one for each position looked at).
  std::optional<Held> replay(const Held& anchor, const std::vector<Sighting>& log, BeliefRandom& random,
                             std::size_t& budget) const;
  // Adds to `held` positions found by replay from random positions of the anchor, until it holds `target` or the
  // budget is spent.
  void refill(const Anchor& anchor, std::size_t budget, std::size_t target, BeliefRandom& random,
              PositionSet& held) const;
  // When neither the sample nor any history replayed from the stored sets agrees with a sighting (the sample has
  // lost the game's history), adds to `next` positions that agree with that sighting alone, until it holds `target`
  // or `budget` tries are spent: the player's pieces and the opponent's it sees as its view shows them, and the rest
  // of the opponent's pieces of a position held before (or stored) on squares it does not see; under the specified
  // rules, when none offers exactly the moves the player is offered, positions that offer at least those.
  void widen(const Sighting& sighting, std::size_t budget, std::size_t target, BeliefRandom& random,
             PositionSet& next) const;
  void widen_pass(const Sighting& sighting, std::size_t budget, std::size_t target, BeliefRandom& random,
                  PositionSet& next, bool loosely) const;

  Side player_ = White;
  Rules rules_ = Rules::Kelvarn;
  std::size_t capacity_ = DefaultCapacity;
  bool exact_ = true;
  std::uint32_t plies_ = 0;
  BeliefRandom random_;

  // The player's pieces and the side to move, common to every held position; and the held positions.
  Position base_;
  PositionSet held_;

  Anchor exact_anchor_, recent_;
};

}  // namespace kelvarn
