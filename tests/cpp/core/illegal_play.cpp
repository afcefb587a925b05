// Play without a legality test: what play_move records after moves no legal game makes, and that generation
// carries on from there; and the moves the board refuses, which change nothing.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "game/record.h"
#include "rules/outcome.h"
#include "rules/play_move.h"
#include "support.h"

namespace kelvarn::testing {
namespace {

void play(Position& position, std::string_view text) {
  const BoardMove m = move(text);
  REQUIRE_MESSAGE(move_problem(position, m) == MoveProblem::None, text);
  play_move(position, m);
}

using Moves = std::vector<std::string>;

TEST_CASE("a king left attacked can be captured, and play goes on without it") {
  Position p = from_fen("4k3/8/8/8/8/8/4r3/3BK3 w - -");
  play(p, "e1f2");  // onto a square the rook attacks
  CHECK(p.checkers == 0);  // checks are recorded against Black's king only
  const Moves black = legal_uci(p);
  CHECK(std::find(black.begin(), black.end(), "e2f2") != black.end());

  play(p, "e2f2");
  CHECK_FALSE(p.has_king(White));
  CHECK(p.king_square(White) == NoSquare);
  CHECK(p.checkers == 0);
  CHECK(p.line_blockers == 0);
  CHECK(is_terminal(p));
  CHECK(terminal_value(p, true) == -1);
  CHECK(terminal_value(p, false) == 1);
  CHECK_FALSE(in_check(p));
  // Without a king nothing is pinned or attacked: every bishop move is listed.
  CHECK(legal_uci(p) == Moves{"d1c2", "d1e2", "d1b3", "d1f3", "d1a4", "d1g4", "d1h5"});

  // The side that still has its king generates as usual against a side without one.
  play(p, "d1e2");
  CHECK(legal_uci(p) == Moves{"f2f1", "f2e2", "f2g2", "f2h2", "f2f3", "f2f4", "f2f5", "f2f6", "f2f7", "f2f8",
                              "e8d7", "e8e7", "e8f7", "e8d8", "e8f8"});
}

TEST_CASE("both kings captured: the game is lost by White") {
  Position p = from_fen("4k3/8/8/8/8/8/4r3/4K2R w - -");
  play(p, "h1h8");   // leaves the king in check
  play(p, "e2e1");   // takes the white king
  play(p, "h8e8");   // a rook move of a side without a king, taking the black king
  CHECK_FALSE(p.has_king(White));
  CHECK_FALSE(p.has_king(Black));
  CHECK(terminal_value(p, true) == -1);
  CHECK(terminal_value(p, false) == 1);
  CHECK(legal_uci(p) == Moves{"e1a1", "e1b1", "e1c1", "e1d1", "e1f1", "e1g1", "e1h1", "e1e2", "e1e3", "e1e4",
                              "e1e5", "e1e6", "e1e7", "e1e8"});
}

TEST_CASE("a check left standing is not recorded again: the record, not the board, drives generation") {
  // White ignores the knight's check; after Black's reply only Black's moved piece and the lines are looked at.
  Position p = from_fen("4k3/8/8/8/8/5n2/P7/4K3 w - -");
  CHECK(p.checkers == squares({"f3"}));
  play(p, "a2a3");
  play(p, "e8d8");
  CHECK(p.checkers == 0);
  CHECK(in_check(p));  // asked of the board, the king is attacked
  const Moves white = legal_uci(p);
  CHECK(std::find(white.begin(), white.end(), "a3a4") != white.end());
}

TEST_CASE("kings side by side after d6d7: recorded as no check, and the FEN of the result is refused") {
  Position p = from_fen("4k2r/p7/3K4/8/8/8/8/8 w k -");
  play(p, "d6d7");
  CHECK(p.checkers == 0);
  CHECK(p.line_blockers == 0);
  CHECK(p.castling[Black] == KingSide);
  CHECK(in_check(p));
  // The black king may take the white one; castling is listed, as nothing is recorded as giving check.
  CHECK(legal_uci(p) == Moves{"a7a5", "a7a6", "h8h1", "h8h2", "h8h3", "h8h4", "h8h5", "h8h6", "h8h7", "h8f8",
                              "h8g8", "e8d7", "e8f7", "e8f8", "e8g8"});
  CHECK_FALSE(position_from_fen("4k2r/p2K4/8/8/8/8/8/8 b k -").has_value());

  play(p, "e8d7");
  CHECK(is_terminal(p));
  CHECK(terminal_value(p, false) == 1);
  CHECK(legal_uci(p).empty());  // White has nothing left to move
}

TEST_CASE("a pinned piece that leaves its line exposes the king, and the exposure is recorded for the taker") {
  Position p = from_fen("4k3/4r3/8/8/8/8/4N3/4K3 w - -");
  CHECK(p.line_blockers == squares({"e2"}));
  const Moves pinned = legal_uci(p);
  CHECK(std::none_of(pinned.begin(), pinned.end(), [](const std::string& m) { return m.starts_with("e2"); }));
  play(p, "e2c3");
  CHECK(p.checkers == 0);  // Black's king is not attacked; White's exposure is Black's chance
  const Moves black = legal_uci(p);
  CHECK(std::find(black.begin(), black.end(), "e7e1") != black.end());
}

struct Refused {
  const char* fen;
  const char* move;
  MoveProblem problem;
};

constexpr const char* Start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -";
constexpr Refused RefusedMoves[] = {
    {Start, "e3e4", MoveProblem::EmptyFromSquare},
    {Start, "e7e5", MoveProblem::NotMoversPiece},
    {Start, "e2e2", MoveProblem::SameSquare},
    {Start, "d1d2", MoveProblem::CapturesOwnPiece},
    {"4k3/8/8/8/8/8/8/4K3 w - -", "e1g1", MoveProblem::CastlingWithoutRook},
    {"r2bk3/8/8/8/8/8/8/4K3 b - -", "e8c8", MoveProblem::CastlingRookBlocked},
};

bool same_position(const Position& a, const Position& b) {
  return a.piece_sets == b.piece_sets && a.side_sets == b.side_sets && a.occupied == b.occupied &&
         a.line_blockers == b.line_blockers && a.checkers == b.checkers && a.castling == b.castling &&
         a.en_passant == b.en_passant && a.side_to_move == b.side_to_move;
}

TEST_CASE("a refused move names its problem and leaves the record as it was") {
  for (const Refused& refused : RefusedMoves) {
    INFO(refused.fen << " " << refused.move);
    GameRecord record{History{}, from_fen(refused.fen)};
    save_history_state(record);
    const GameRecord before = record;
    std::vector<float> input_before(InputValues), input_after(InputValues);
    write_input(before, input_before.data());

    CHECK(apply_move(record, move(refused.move)) == refused.problem);
    CHECK(same_position(record.position, before.position));
    CHECK(record.history.size() == before.history.size());
    write_input(record, input_after.data());
    CHECK(std::memcmp(input_before.data(), input_after.data(), sizeof(float) * InputValues) == 0);
  }
}

}  // namespace
}  // namespace kelvarn::testing
