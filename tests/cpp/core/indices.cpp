// What the generator gives without a listing, against the listing: the legal mask, the distinct action indices in
// listing order, the move of an action index, the destinations of one piece, and sight under both rule sets.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "actions/legal_indices.h"
#include "rules/attacks.h"
#include "observation/frame.h"
#include "perft_epd.h"
#include "rules/play_move.h"
#include "support.h"

namespace kelvarn::testing {
namespace {

// Sight worked out piece by piece from the attack tables and the listing: the model of the whole-set forms.
SquareSet sight_model(const Position& p, Rules rules) {
  const Side us = p.side_to_move;
  SquareSet seen = p.side_sets[us];
  if (rules == Rules::Dark) {
    MoveList moves;
    generate_moves(p, Rules::Dark, moves);
    for (const BoardMove m : moves) {
      seen |= square_bit(m.to);
      // An en-passant capture: a pawn's diagonal move onto an empty square; it sees the pawn it takes too.
      if (contains(p.pieces(us, Pawn), m.from) && file_of(m.from) != file_of(m.to) && !contains(p.occupied, m.to)) {
        seen |= square_bit(p.en_passant);
      }
    }
    return seen;
  }
  for (SquareSet set = p.side_sets[us]; set;) {
    const Square s = pop_lowest(set);
    switch (p.kind_at(s)) {
      case Pawn: {
        const int ahead = us == White ? 8 : -8;
        seen |= pawn_attacks(us, s);
        if (s + ahead >= 0 && s + ahead < 64) {
          seen |= square_bit(s + ahead);
          const bool start = rank_of(s) == (us == White ? 1 : 6);
          if (start && !contains(p.occupied, s + ahead)) seen |= square_bit(s + 2 * ahead);
        }
        break;
      }
      case Knight: seen |= knight_attacks(s); break;
      case Bishop: seen |= bishop_attacks(s, p.occupied); break;
      case Rook: seen |= rook_attacks(s, p.occupied); break;
      case Queen: seen |= queen_attacks(s, p.occupied); break;
      default: seen |= king_attacks(s); break;
    }
  }
  return seen;
}

struct Counts {
  std::uint64_t positions = 0, promotions = 0, en_passant = 0, empty = 0;
};

void check_position(const Position& p, Rules rules, Counts& counts) {
  MoveList moves;
  generate_moves(p, rules, moves);
  const Side mover = p.side_to_move;
  ++counts.positions;
  if (moves.size == 0) ++counts.empty;

  std::vector<std::uint8_t> mask(ActionCount, 0xAB), model(ActionCount, 0);
  std::vector<std::uint16_t> distinct;
  std::array<SquareSet, 64> by_square{};
  for (const BoardMove m : moves) {
    const int index = action_index(mover, m);
    if (!model[static_cast<std::size_t>(index)]) distinct.push_back(static_cast<std::uint16_t>(index));
    model[static_cast<std::size_t>(index)] = 1;
    by_square[m.from] |= square_bit(m.to);
    if (m.promotion != NoPiece) ++counts.promotions;
    if (contains(p.pieces(mover, Pawn), m.from) && file_of(m.from) != file_of(m.to) && !contains(p.occupied, m.to)) {
      ++counts.en_passant;
    }
  }
  CHECK(write_legal_mask(p, rules, mask.data()) == moves.size);
  CHECK(mask == model);

  std::vector<std::uint16_t> indices(MaxLegalMoves);
  indices.resize(legal_indices(p, rules, indices.data()));
  CHECK(indices == distinct);

  for (Square s = 0; s < 64; ++s) CHECK(destinations_from(p, rules, s) == by_square[static_cast<std::size_t>(s)]);

  // Every index of a from-square the side holds, and some others: the first listed move that has it, or none.
  for (int index = 0; index < ActionCount; ++index) {
    const Square from = oriented(index_squares(index).from, mover);
    if (!contains(p.side_sets[mover], from) && index % 61 != 0) continue;
    std::optional<BoardMove> first;
    for (const BoardMove m : moves) {
      if (action_index(mover, m) == index) {
        first = m;
        break;
      }
    }
    const std::optional<BoardMove> found = move_with_index(p, rules, index);
    REQUIRE(found.has_value() == first.has_value());
    if (found) CHECK(move_code(*found) == move_code(*first));
  }

  CHECK(visible_squares(p, rules) == sight_model(p, rules));
  if (rules == Rules::Dark) CHECK((pseudo_legal_reach(p) | p.side_sets[mover]) == sight_model(p, rules));
}

// Seeded games from a position, a third of the moves any move the board accepts (kings captured, left attacked or
// side by side, play after a capture), under the rules given.
void walk(const Position& start, Rules rules, std::uint64_t seed, int plies, Counts& counts) {
  std::uint64_t state = seed;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  Position position = start;
  for (int ply = 0; ply < plies; ++ply) {
    check_position(position, rules, counts);
    MoveList moves;
    generate_moves(position, rules, moves);
    std::optional<BoardMove> chosen;
    if (moves.size > 0 && next() % 3 != 0) chosen = moves.moves[next() % moves.size];
    for (int attempt = 0; !chosen && attempt < 200; ++attempt) {
      const std::uint32_t r = next();
      const PieceKind promotion = (r >> 12) % 5 == 0 ? static_cast<PieceKind>(Knight + (r >> 15) % 4) : NoPiece;
      const BoardMove m{static_cast<std::uint8_t>(r & 63), static_cast<std::uint8_t>((r >> 6) & 63), promotion};
      if (move_problem(position, m) == MoveProblem::None) chosen = m;
    }
    if (!chosen) return;
    play_move(position, *chosen);
  }
}

TEST_CASE("the mask, the indices, the move of an index and sight, without a listing, are the listing's") {
  const auto cases = read_perft_epd(KELVARN_PERFT_EPD);
  for (const Rules rules : {Rules::Kelvarn, Rules::Dark}) {
    Counts counts;
    std::uint64_t seed = 0;
    for (const PerftCase& entry : cases) walk(from_fen(entry.fen), rules, ++seed, 120, counts);
    for (const char* fen : OddPositions) walk(from_fen(fen), rules, ++seed, 60, counts);
    // No move at all under either rule set: White boxed in by its own pieces and pawns blocked head-on.
    walk(from_fen("7k/8/8/1p6/1Pp5/B1Pp4/RB1P4/KRB5 w - - 0 1"), rules, ++seed, 1, counts);
    for (int round = 0; round < 20; ++round) {
      walk(from_fen(cases[static_cast<std::size_t>(round) % cases.size()].fen), rules, ++seed, 200, counts);
    }
    // The walks reach what the sinks treat apart.
    CHECK(counts.promotions > 0);
    CHECK(counts.en_passant > 0);
    CHECK(counts.empty > 0);
    MESSAGE(counts.positions << " positions, " << counts.promotions << " promotions, " << counts.en_passant
                             << " en-passant captures, " << counts.empty << " without moves");
  }
}

TEST_CASE("the sliders' whole-set attacks are the union of each slider's, on boards of every density") {
  std::uint64_t state = 7;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state ^ (state >> 29);
  };
  for (int round = 0; round < 20000; ++round) {
    // Sparse to crowded boards: the and of a few random words thins them out.
    SquareSet occupied = next();
    for (int thin = round % 4; thin > 0; --thin) occupied &= next();
    const SquareSet diagonal = occupied & next() & next(), straight = occupied & next() & next();
    SquareSet model = 0;
    for (SquareSet set = diagonal; set;) model |= bishop_attacks(pop_lowest(set), occupied);
    for (SquareSet set = straight; set;) model |= rook_attacks(pop_lowest(set), occupied);
    REQUIRE(slider_attacks_all(diagonal, straight, occupied) == model);
  }
  // Sliders on squares the occupied set leaves empty, and on every edge square alone.
  for (Square s = 0; s < 64; ++s) {
    CHECK(slider_attacks_all(square_bit(s), 0, 0) == bishop_attacks(s, 0));
    CHECK(slider_attacks_all(0, square_bit(s), 0) == rook_attacks(s, 0));
    CHECK(slider_attacks_all(square_bit(s), square_bit(s), ~square_bit(s)) == queen_attacks(s, ~square_bit(s)));
  }
}

}  // namespace
}  // namespace kelvarn::testing
