// What FEN reading accepts, refuses, and records.
#include <string_view>

#include "support.h"

namespace kelvarn::testing {
namespace {

struct Refusal {
  // Used only in the failure message; the outcome depends on the FEN alone.
  const char* rule;
  const char* fen;
};

// One case for each acceptance rule, and for each way a field can break it.
constexpr Refusal Refusals[] = {
    {"three fields", "4k3/8/8/8/8/8/8/4K3 w -"},
    {"placement only", "4k3/8/8/8/8/8/8/4K3"},
    {"seven ranks", "4k3/8/8/8/8/8/4K3 w - -"},
    {"nine ranks", "4k3/8/8/8/8/8/8/8/4K3 w - -"},
    {"trailing rank separator", "4k3/8/8/8/8/8/8/4K3/ w - -"},
    {"a rank of seven squares", "4k3/7/8/8/8/8/8/4K3 w - -"},
    {"a rank of nine squares", "4k3/44p/8/8/8/8/8/4K3 w - -"},
    {"a piece after eight squares", "4k3/8p/8/8/8/8/8/4K3 w - -"},
    {"the digit 9", "4k3/9/8/8/8/8/8/4K3 w - -"},
    {"the digit 0", "4k3/08/8/8/8/8/8/4K3 w - -"},
    {"an unknown piece letter", "4k3/8/8/8/8/8/8/4K2X w - -"},
    {"side to move x", "4k3/8/8/8/8/8/8/4K3 x - -"},
    {"side to move empty", "4k3/8/8/8/8/8/8/4K3  - -"},
    {"side to move spelled out", "4k3/8/8/8/8/8/8/4K3 white - -"},
    {"no white king", "4k3/8/8/8/8/8/8/8 w - -"},
    {"no black king", "8/8/8/8/8/8/8/4K3 b - -"},
    {"two black kings", "k3k3/8/8/8/8/8/8/4K3 w - -"},
    {"kings side by side", "8/8/8/8/8/8/8/3kK3 w - -"},
    {"kings diagonally touching", "8/8/8/8/8/8/3k4/4K3 b - -"},
    {"the side not to move in check from a rook", "4k3/8/8/8/8/8/8/r3K3 b - -"},
    {"the side not to move in check from a pawn", "4k3/8/8/8/8/8/3p4/4K3 b - -"},
    {"the side not to move in check from a knight", "4k3/8/8/8/8/5n2/8/4K3 b - -"},
    {"king-side right without the h1 rook", "4k3/8/8/8/8/8/8/4K3 w K -"},
    {"queen-side right without the a8 rook", "4k3/8/8/8/8/8/8/4K3 w q -"},
    {"a right with the king off its square", "4k3/8/8/8/8/8/8/R2K3R w Q -"},
    {"a right whose rook is the other side's", "4k3/8/8/8/8/8/8/4K2r b K -"},
    {"en passant beside a capturer with no pawn to take", "4k3/8/8/3P4/8/8/8/4K3 w - e6"},
    {"en passant on an own pawn", "4k3/8/8/3PP3/8/8/8/4K3 w - e6"},
};

TEST_CASE("FEN reading refuses each broken acceptance rule") {
  for (const Refusal& refusal : Refusals) {
    INFO(refusal.rule << ": " << refusal.fen);
    // CHECK_FALSE lets the loop go on after a failure, so one run reports every FEN that is
    // wrongly accepted, each with the rule text from INFO.
    CHECK_FALSE(position_from_fen(refusal.fen).has_value());
  }
}

TEST_CASE("FEN reading records checks, line blockers and the en-passant pawn") {
  SUBCASE("a slider giving check") {
    const Position p = from_fen("4k3/8/8/8/8/8/8/4K2r w - -");
    // The rook sees the king along the empty f1 and g1. With nothing in between, it counts as a
    // checker and leaves no blocker.
    CHECK(p.checkers == squares({"h1"}));
    CHECK(p.line_blockers == 0);
  }
  SUBCASE("a knight and a pawn giving check at once") {
    const Position p = from_fen("4k3/8/8/8/8/5n2/3p4/4K3 w - -");
    CHECK(p.checkers == squares({"f3", "d2"}));
  }
  SUBCASE("a lone piece of either side between the king and a slider is a line blocker") {
    // Three black sliders aim at e1. The rook on e7 is stopped by Black's own pawn on e4, the
    // bishop on a5 by White's bishop on d2, and the queen on h1 by nothing. The first two lines
    // each give a blocker whatever its colour, the third a checker.
    const Position p = from_fen("4k3/4r3/8/b7/4p3/8/3B4/4K2q w - -");
    CHECK(p.line_blockers == squares({"e4", "d2"}));
    CHECK(p.checkers == squares({"h1"}));
  }
  SUBCASE("two pieces on the line: no blocker") {
    // The e7 rook's line holds both e4 and e3, so moving either piece alone would still not open
    // it to the king.
    const Position p = from_fen("4k3/4r3/8/8/4p3/4B3/8/4K3 w - -");
    CHECK(p.line_blockers == 0);
    CHECK(p.checkers == 0);
  }
  SUBCASE("castling rights, and letters other than KQkq ignored") {
    // X is skipped without refusing the FEN. The order of the letters does not matter either: k
    // gives Black the king side, Q gives White the queen side.
    const Position p = from_fen("r3k2r/8/8/8/8/8/8/R3K2R b XkQ -");
    CHECK(p.castling[White] == QueenSide);
    CHECK(p.castling[Black] == KingSide);
    CHECK(p.side_to_move == Black);
  }
  SUBCASE("en passant: only the file is read, and the pawn is kept when a capturer stands beside it") {
    CHECK(from_fen("4k3/8/8/3Pp3/8/8/8/4K3 w - e6").en_passant == square("e5"));
    // With White to move, e3 still yields the black pawn on e5: the file comes from the field, the
    // rank from the side to move.
    CHECK(from_fen("4k3/8/8/3Pp3/8/8/8/4K3 w - e3").en_passant == square("e5"));
    CHECK(from_fen("4k3/8/8/8/3pP3/8/8/4K3 b - e3").en_passant == square("e4"));
    // The pawn on c5 is two files from e5 and cannot capture it, so the field is dropped and the
    // position still accepted. With a capturer in place but no pawn to take, the FEN is refused
    // instead, as the Refusals table shows.
    CHECK(from_fen("4k3/8/8/2P1p3/8/8/8/4K3 w - e6").en_passant == NoSquare);
    CHECK(from_fen("4k3/8/8/3Pp3/8/8/8/4K3 w - e9").en_passant == NoSquare);
    CHECK(from_fen("4k3/8/8/3Pp3/8/8/8/4K3 w - E6").en_passant == NoSquare);
  }
  SUBCASE("two spaces in a row make an empty field") {
    // The fields are the placement, w, an empty one and KQkq, so the letters land in the
    // en-passant field and grant no rights. Merging the spaces would leave three fields, which is
    // refused.
    const Position p = from_fen("r3k2r/8/8/8/8/8/8/R3K2R w  KQkq");
    CHECK(p.castling[White] == NoRights);
    CHECK(p.castling[Black] == NoRights);
  }
}

}  // namespace
}  // namespace kelvarn::testing
