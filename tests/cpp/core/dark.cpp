// The dark rules: pseudo-legal moves counted against an independent count, what they allow that the specified
// rules refuse, what a side sees under them, and how a game ends.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "observation/frame.h"
#include "perft_epd.h"
#include "engine/bytes.h"
#include "engine/operations.h"
#include "game/dark.h"
#include "rules/outcome.h"
#include "rules/perft.h"
#include "support.h"

namespace kelvarn::testing {
namespace {

using Moves = std::vector<std::string>;

Moves dark_uci(const Position& position) {
  MoveList list;
  generate_moves(position, Rules::Dark, list);
  Moves texts;
  for (const BoardMove m : list) texts.push_back(uci(m));
  return texts;
}

bool lists(const Moves& moves, std::string_view text) {
  return std::find(moves.begin(), moves.end(), text) != moves.end();
}

// Move sequences of the given length under the dark rules, a game ending when a king is captured.
std::uint64_t dark_perft(const Position& position, int depth) {
  if (depth == 0) return 1;
  if (is_terminal(position)) return 0;
  if (depth == 1) return count_moves(position, Rules::Dark);
  MoveList moves;
  generate_moves(position, Rules::Dark, moves);
  std::uint64_t leaves = 0;
  for (const BoardMove move : moves) {
    Position child = position;
    play_move(child, move);
    leaves += dark_perft(child, depth - 1);
  }
  return leaves;
}

struct DarkCount {
  const char* fen;
  std::vector<std::uint64_t> nodes;  // depth 1, 2, ...
};

// Counted independently with python-chess: its pseudo-legal moves without its castling (which it tests for
// attack), castling added wherever the rights are held and the squares between king and rook are empty, and no
// move after a king has been captured.  The first six are the published perft positions; the others pawns on the
// back ranks, an en-passant capture that exposes the king, promotions, castling past an attacked square, four
// queens, a double check and an en-passant capture on offer.  (A pawn on its own back rank is left out: python-chess
// lets it step two squares, which no game can come to.)
const DarkCount DarkCounts[] = {
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", {20, 400, 8902, 197742}},
    {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", {48, 2049, 98903, 4206146}},
    {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -", {16, 278, 4840, 88813}},
    {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq -", {38, 1845, 71811, 3500218}},
    {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ -", {44, 1552, 71104, 2590828}},
    {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - -", {46, 2124, 94089, 4181760}},
    {"P3k3/8/8/8/8/8/8/4K2p w - -", {5, 25, 170, 1156}},
    {"8/8/8/KPp4r/8/8/8/4k3 w - c6", {6, 105, 618, 11466}},
    {"r3k2r/PPP3PP/8/8/8/8/ppp3pp/R3K2R w KQkq -", {34, 1112, 36668, 1178760}},
    {"r3k2r/8/8/8/8/8/6b1/R3K2R w KQkq -", {26, 822, 21078, 685015}},
    {"k7/8/8/8/8/6QQ/6QQ/7K b - -", {3, 134, 789, 48144}},
    {"4k3/8/8/8/8/5n2/8/r3K3 w - -", {5, 129, 870, 21202}},
    {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6", {31, 747, 23125, 590187}},
};

TEST_CASE("dark perft matches an independent count of pseudo-legal play to the capture of a king") {
  for (const DarkCount& entry : DarkCounts) {
    const Position position = from_fen(entry.fen);
    for (std::size_t depth = 1; depth <= entry.nodes.size(); ++depth) {
      INFO(entry.fen << " depth " << depth);
      CHECK(dark_perft(position, static_cast<int>(depth)) == entry.nodes[depth - 1]);
    }
  }
}

// Every legal move is pseudo-legal, and each rule set counts what it lists, at every node of the perft trees.
void compare_tree(const Position& position, int depth, std::uint64_t& nodes) {
  ++nodes;
  MoveList legal, pseudo;
  generate_legal_moves(position, legal);
  generate_moves(position, Rules::Dark, pseudo);
  REQUIRE(count_moves(position, Rules::Dark) == pseudo.size);
  REQUIRE(count_moves(position, Rules::Kelvarn) == legal.size);
  const auto code = [](BoardMove m) { return m.from | m.to << 6 | m.promotion << 12; };
  std::set<int> pseudo_codes;
  for (const BoardMove m : pseudo) pseudo_codes.insert(code(m));
  REQUIRE(pseudo_codes.size() == pseudo.size);
  for (const BoardMove m : legal) REQUIRE_MESSAGE(pseudo_codes.count(code(m)) == 1, uci(m));
  if (depth == 1) return;
  for (const BoardMove m : legal) {
    Position child = position;
    play_move(child, m);
    compare_tree(child, depth - 1, nodes);
  }
}

TEST_CASE("the legal moves are among the pseudo-legal ones, and counting agrees with listing") {
  std::uint64_t nodes = 0;
  for (const PerftCase& entry : read_perft_epd(KELVARN_PERFT_EPD)) compare_tree(from_fen(entry.fen), 3, nodes);
  CHECK(nodes > 5'000);
}

TEST_CASE("what the dark rules allow: no check, no pin, castling in and through check") {
  SUBCASE("castling in check and through an attacked square, and the king stepping into attack") {
    const Position p = from_fen("r3k2r/8/8/8/8/8/4q3/R3K2R w KQkq -");
    const Moves moves = dark_uci(p);
    CHECK(lists(moves, "e1g1"));
    CHECK(lists(moves, "e1c1"));
    CHECK(lists(moves, "e1d2"));
    CHECK(lists(moves, "e1e2"));
    CHECK_FALSE(lists(legal_uci(p), "e1g1"));
    // The legal listing has only the king's escapes and the capture.
    CHECK(legal_uci(p).size() < moves.size());
  }
  SUBCASE("castling still needs the squares between king and rook empty, and the rights") {
    CHECK_FALSE(lists(dark_uci(from_fen("r3k2r/8/8/8/8/8/8/R3KB1R w KQkq -")), "e1g1"));
    CHECK_FALSE(lists(dark_uci(from_fen("r3k2r/8/8/8/8/8/8/RN2K2R w KQkq -")), "e1c1"));
    CHECK_FALSE(lists(dark_uci(from_fen("r3k2r/8/8/8/8/8/8/R3K2R w Qkq -")), "e1g1"));
    CHECK(lists(dark_uci(from_fen("r3k2r/8/8/8/8/8/8/1R2K2R b kq -")), "e8c8"));
  }
  SUBCASE("a pinned piece leaves its line") {
    const Position p = from_fen("4k3/4r3/8/8/8/8/4N3/4K3 w - -");
    CHECK_FALSE(lists(legal_uci(p), "e2c3"));
    CHECK(lists(dark_uci(p), "e2c3"));
  }
  SUBCASE("an en-passant capture that opens the king's rank") {
    const Position p = from_fen("8/8/8/KPp4r/8/8/8/4k3 w - c6");
    CHECK_FALSE(lists(legal_uci(p), "b5c6"));
    CHECK(lists(dark_uci(p), "b5c6"));
  }
  SUBCASE("where the king is safe and nothing is pinned, the same moves in the same order") {
    for (const char* fen : {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
                            "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -"}) {
      const Position p = from_fen(fen);
      CHECK(dark_uci(p) == legal_uci(p));
    }
  }
}

// Squares named with what stands there ("d5p", "e4P") or nothing for an empty square.
struct Sight {
  const char* fen;
  std::initializer_list<std::string_view> squares;
};

// As OpenSpiel's dark_chess shows them to the side to move (observation_string of that player).
const Sight Sights[] = {
    // the pawn sees the pawn it can take and the empty square ahead, not the empty diagonal
    {"4k3/8/8/3p4/4P3/8/8/4K3 w - -", {"d5", "e5", "e4", "d2", "e2", "f2", "d1", "e1", "f1"}},
    // a pawn blocked by an opposing piece does not see it
    {"4k3/8/8/4p3/4P3/8/8/4K3 w - -", {"e4", "d2", "e2", "f2", "d1", "e1", "f1"}},
    // an en-passant capture shows the square it goes to and the pawn it takes
    {"4k3/8/8/3pP3/8/8/8/4K3 w - d6", {"d6", "e6", "d5", "e5", "d2", "e2", "f2", "d1", "e1", "f1"}},
    // Black: the rook's file and rank up to the king, and the king's squares
    {"r3k3/8/8/8/8/8/8/4K3 b q -",
     {"a8", "b8", "c8", "d8", "e8", "f8", "a7", "d7", "e7", "f7", "a6", "a5", "a4", "a3", "a2", "a1"}},
};

TEST_CASE("what a side sees under the dark rules: its squares, where its moves go, the pawn en passant takes") {
  for (const Sight& sight : Sights) {
    INFO(sight.fen);
    const Position p = from_fen(sight.fen);
    CHECK(visible_squares(p, Rules::Dark) == squares(sight.squares));
  }
  // The specified rules see the empty diagonal and the pawn ahead.
  const Position p = from_fen(Sights[0].fen);
  CHECK(contains(visible_squares(p, Rules::Kelvarn), square("f5")));
  CHECK(visible_squares(p, Rules::Kelvarn) == visible_squares(p));
  CHECK(contains(visible_squares(from_fen(Sights[1].fen)), square("e5")));
}

void play_dark(GameRecord& record, DarkRecord& dark, std::string_view text) {
  REQUIRE_MESSAGE(apply_dark_move(record, dark, move(text)) == MoveProblem::None, text);
}

struct DarkGame {
  GameRecord record;
  DarkRecord dark;

  explicit DarkGame(std::string_view fen) : record{History{}, from_fen(fen)} {
    save_history_state(record);
    dark = DarkRecord::start(record.position, fen_quiet_plies(fen));
  }
  // Plays the moves and returns the ply (1 the first) at which the game ended, 0 when it goes on.
  int play(std::string_view moves) {
    int ply = 0, ended = 0;
    for (std::size_t at = 0; at < moves.size();) {
      const std::size_t end = std::min(moves.find(' ', at), moves.size());
      play_dark(record, dark, moves.substr(at, end - at));
      ++ply;
      if (!ended && dark.outcome != Outcome::Ongoing) ended = ply;
      at = end + 1;
    }
    return ended;
  }
};

constexpr const char* Start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

TEST_CASE("threefold repetition, as dark_chess counts positions") {
  SUBCASE("the start position stands a third time") {
    DarkGame game(Start);
    CHECK(game.play("g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1 f6g8") == 8);
    CHECK(game.dark.outcome == Outcome::Repetition);
    CHECK(dark_value(game.record.position, game.dark, true) == 0);
  }
  SUBCASE("a pawn that could be taken en passant makes the position another one") {
    // After e2e4 Black's d4 pawn may take en passant: that position never stands again.  The one after e8f8
    // stands a third time at ply 10.  Without a capturer beside the pawn it would count as the same position.
    DarkGame game("4k3/8/8/8/3p4/8/4P3/4K2N w - - 0 1");
    CHECK(game.play("e2e4 e8f8 h1g3 f8e8 g3h1 e8f8 h1g3 f8e8 g3h1 e8f8") == 10);
    DarkGame alone("4k3/8/8/8/8/8/4P3/4K2N w - - 0 1");
    CHECK(alone.play("e2e4 e8f8 h1g3 f8e8 g3h1 e8f8 h1g3 f8e8 g3h1") == 9);
  }
  SUBCASE("castling rights are part of the position") {
    // a8b8 gives up the right, so the start's placement with Black to move, back at ply 4 and 8, is a new
    // position: the first to stand three times is the one after a8b8, at ply 9.
    DarkGame game("r3k3/8/8/8/8/8/8/4K3 b q - 0 1");
    CHECK(game.play("a8b8 e1d1 b8a8 d1e1 a8b8 e1d1 b8a8 d1e1 a8b8") == 9);
  }
  SUBCASE("a pawn move or a capture starts the count again") {
    DarkGame game(Start);
    CHECK(game.play("g1f3 g8f6 f3g1 f6g8 e2e3 e7e6 g1f3 g8f6 f3g1 f6g8") == 0);
    CHECK(game.play("g1f3 g8f6 f3g1 f6g8") == 4);
  }
}

TEST_CASE("100 plies without a pawn move or a capture, the FEN's halfmove clock included") {
  DarkGame game("4k3/8/8/8/8/8/8/4K2N w - - 98 60");
  CHECK(game.dark.quiet_plies == 98);
  CHECK(game.play("h1g3") == 0);
  CHECK(game.play("e8f8") == 1);
  CHECK(game.dark.outcome == Outcome::FiftyMoves);

  DarkGame reset("4k3/8/8/8/8/8/4P3/4K2N w - - 99 60");
  CHECK(reset.play("e2e3") == 0);
  CHECK(reset.dark.quiet_plies == 0);

  CHECK(DarkGame("4k3/8/8/8/8/8/8/4K2N w - - 120 1").dark.outcome == Outcome::FiftyMoves);
  CHECK(DarkGame("4k3/8/8/8/8/8/8/4K2N w - -").dark.quiet_plies == 0);
  CHECK(fen_quiet_plies("4k3/8/8/8/8/8/8/4K2N w - - x1 1") == 0);
  CHECK(fen_quiet_plies("4k3/8/8/8/8/8/8/4K2N w - - 12") == 12);
  CHECK(fen_quiet_plies("4k3/8/8/8/8/8/8/4K2N w - - 99999999999999999999 1") == 1'000'000);
}

TEST_CASE("no move at all is a draw; a captured king ends the game, and the end stays") {
  // White's king, rooks and bishops are boxed in by their own pieces and pawns blocked head-on.
  const DarkGame boxed("7k/8/8/1p6/1Pp5/B1Pp4/RB1P4/KRB5 w - - 0 1");
  CHECK(boxed.dark.outcome == Outcome::NoMove);
  DarkGame before("7k/8/8/1p6/1Pp5/B1Pp4/RB1P4/KRB5 b - - 0 1");
  CHECK(before.play("h8g8") == 1);
  CHECK(before.dark.outcome == Outcome::NoMove);

  DarkGame game("4k3/8/8/8/8/8/4q3/R3K3 w - - 0 1");
  CHECK(game.play("e1f1 e2f1") == 2);
  CHECK(game.dark.outcome == Outcome::KingCaptured);
  CHECK(dark_value(game.record.position, game.dark, true) == -1);
  CHECK(dark_value(game.record.position, game.dark, false) == 1);
  // Play after the end changes nothing of it.
  game.play("a1a2 e8d8 a2a1 d8e8 a1a2 e8d8 a2a1 d8e8 a1a2");
  CHECK(game.dark.outcome == Outcome::KingCaptured);

  // A refused move leaves both records as they were.
  DarkGame refused(Start);
  const DarkRecord before_refusal = refused.dark;
  CHECK(apply_dark_move(refused.record, refused.dark, move("e3e4")) == MoveProblem::EmptyFromSquare);
  CHECK(refused.dark.held == before_refusal.held);
  CHECK(refused.record.history.size() == 1);
}

TEST_CASE("position keys tell apart what repetition counts apart, and nothing else") {
  const Position a = from_fen("r3k3/8/8/8/8/8/8/4K3 b q -");
  const Position b = from_fen("r3k3/8/8/8/8/8/8/4K3 b - -");
  const Position c = from_fen("r3k3/8/8/8/8/8/8/4K3 w q -");
  CHECK(position_key(a) != position_key(b));
  CHECK(position_key(a) != position_key(c));
  CHECK(position_key(a) == position_key(from_fen("r3k3/8/8/8/8/8/8/4K3 b q - 5 9")));
  // An en-passant square with no capturer beside is not kept, as FEN reading and play keep it.
  const auto key = [](std::string_view fen) { return position_key(from_fen(fen)); };
  CHECK(key("4k3/8/8/8/4P3/8/8/4K3 b - e3") == key("4k3/8/8/8/4P3/8/8/4K3 b - -"));
  CHECK(key("4k3/8/8/8/3pP3/8/8/4K3 b - e3") != key("4k3/8/8/8/3pP3/8/8/4K3 b - -"));
}

// ---- The dark rules in the batch engine ---------------------------------------------------------------------

// Dark perft through the engine's listing and steps, one level at a time; a game whose king has been taken is
// not played on.
std::uint64_t engine_dark_perft(std::string_view fen, int depth, Workers& workers) {
  GameRecord root{History{}, from_fen(fen)};
  save_history_state(root);
  BatchGames level = games_at(1, root, Rules::Dark);
  for (int ply = 1;; ++ply) {
    std::vector<MoveCode> codes(level.size() * MaxLegalMoves);
    std::vector<std::int32_t> counts(level.size());
    Outputs outputs;
    outputs.codes = codes.data();
    outputs.counts = counts.data();
    REQUIRE(write_outputs(level, outputs, workers) == NoGame);
    if (ply == depth) {
      std::uint64_t leaves = 0;
      for (std::size_t i = 0; i < level.size(); ++i) {
        if (!game_over(level, i)) leaves += static_cast<std::uint64_t>(counts[i]);
      }
      return leaves;
    }
    BatchGames next;
    next.rules = Rules::Dark;
    std::vector<MoveCode> moves;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (game_over(level, i)) continue;
      for (std::int32_t m = 0; m < counts[i]; ++m) {
        next.add_start(level.games[i]);
        moves.push_back(codes[i * MaxLegalMoves + static_cast<std::size_t>(m)]);
      }
    }
    std::vector<std::int8_t> statuses(next.size());
    REQUIRE(step_codes(next, moves.data(), statuses.data(), {}, workers) == NoGame);
    level = std::move(next);
  }
}

TEST_CASE("dark perft through the engine matches the independent counts, with one thread and with four") {
  Workers one(1), four(4);
  for (const DarkCount& entry : DarkCounts) {
    for (int depth = 1; depth <= 3; ++depth) {
      INFO(entry.fen << " depth " << depth);
      CHECK(engine_dark_perft(entry.fen, depth, one) == entry.nodes[static_cast<std::size_t>(depth - 1)]);
    }
    CHECK(engine_dark_perft(entry.fen, 2, four) == entry.nodes[1]);
  }
}

TEST_CASE("a dark batch reads back exactly, its draw records included, and a wrong key is refused") {
  Workers workers(1);
  BatchGames games = games_at(3, start_record(), Rules::Dark);
  const std::vector<MoveCode> knight{move_code(move("g1f3")), move_code(move("g1f3")), move_code(move("e2e4"))};
  std::vector<std::int8_t> statuses(3);
  REQUIRE(step_codes(games, knight.data(), statuses.data(), {}, workers) == NoGame);
  std::string bytes;
  append_batch(games, bytes);
  CHECK(static_cast<std::uint8_t>(bytes[4]) == 2);
  BatchGames back;
  REQUIRE(read_batch(bytes, back));
  CHECK(back.rules == Rules::Dark);
  for (std::size_t i = 0; i < 3; ++i) CHECK(back.dark[i] == games.dark[i]);
  // The last eight bytes are the newest key of the last game.
  std::string garbled = bytes;
  garbled.back() = static_cast<char>(garbled.back() ^ 1);
  CHECK_FALSE(read_batch(garbled, back));
  // A kelvarn batch keeps the first layout.
  std::string plain;
  append_batch(games_at(1, start_record()), plain);
  CHECK(static_cast<std::uint8_t>(plain[4]) == 1);
}

}  // namespace
}  // namespace kelvarn::testing
