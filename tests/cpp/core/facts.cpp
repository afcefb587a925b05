// The facts a caller reads the batch's arrays by: what a move wins as its player's own input shows it (checked
// against the material every legal move of random games really takes), the score of every end, and how a game
// stopped at its ply limit reads.
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "engine/operations.h"
#include "observation/move_gains.h"
#include "played_game.h"
#include "rules/play_move.h"
#include "support.h"

namespace kelvarn::testing {
namespace {

// The gains of the side to move's moves read from its own input, as float32 values or as bytes.
std::vector<std::int32_t> gains_of(const Game& game, InputType type) {
  const std::vector<std::uint8_t> bytes = game.input();
  std::vector<float> floats(bytes.begin(), bytes.end());
  InputsView view;
  view.type = type;
  view.count = 1;
  view.data = type == InputType::Bytes ? bytes.data() : reinterpret_cast<const unsigned char*>(floats.data());
  view.column_stride = type == InputType::Bytes ? 1 : sizeof(float);
  view.row_stride = InputColumns * view.column_stride;
  view.input_stride = InputRows * view.row_stride;
  std::vector<std::int32_t> gains(ActionCount);
  write_move_gains(view, 0, gains.data());
  return gains;
}

int gain_at(const Game& game, std::string_view move_text) {
  const BoardMove m = move(move_text);
  const std::vector<std::int32_t> gains = gains_of(game, InputType::Float32);
  CHECK(gains == gains_of(game, InputType::Bytes));
  return gains[static_cast<std::size_t>(action_index(game.record.position.side_to_move, m))];
}

TEST_CASE("a move's gain is what its player sees it take, oriented to the player") {
  struct Case {
    std::string_view fen;
    Rules rules;
    std::string_view move;
    int gain;
  };
  const Case cases[] = {
      {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", Rules::Kelvarn, "e4d5", 9},
      {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", Rules::Kelvarn, "e4e5", 0},
      {"4k3/8/8/8/3p4/4Q3/8/4K3 b - - 0 1", Rules::Kelvarn, "d4e3", 9},     // Black: rows mirrored
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", Rules::Kelvarn, "e5d6", 1},     // en passant
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", Rules::Dark, "e5d6", 1},
      {"3rk3/4P3/8/8/8/8/8/4K3 w - - 0 1", Rules::Kelvarn, "e7e8q", 8},    // what a promotion adds, not what
      {"3rk3/4P3/8/8/8/8/8/4K3 w - - 0 1", Rules::Kelvarn, "e7d8r", 4},    // it takes: the index does not say
      {"3rk3/4P3/8/8/8/8/8/4K3 w - - 0 1", Rules::Kelvarn, "e7d8b", 2},
      {"3rk3/4P3/8/8/8/8/8/4K3 w - - 0 1", Rules::Kelvarn, "e7d8n", 2},
  };
  for (const Case& c : cases) {
    CAPTURE(c.fen);
    CAPTURE(c.move);
    CHECK(gain_at(Game(from_fen(c.fen), c.rules), c.move) == c.gain);
  }
}

TEST_CASE("taking a king the player sees wins more than anything else") {
  // Under the dark rules a king may be left attacked: White's king walks next to Black's, which takes it.
  Game game(from_fen("8/8/8/3k4/8/4K3/8/8 w - - 0 1"), Rules::Dark);
  game.play(move("e3e4"));
  CHECK(gain_at(game, "d5e4") == KingGain);
  CHECK(gain_at(game, "d5e5") == 0);
}

TEST_CASE("nothing hidden counts: a piece in the fog wins nothing") {
  // Nothing of White's sees the rook on h8: every index to h8 wins nothing, though the rook stands there.
  Game game(from_fen("4k2r/8/8/8/8/8/8/1N2K3 w - - 0 1"), Rules::Kelvarn);
  const std::vector<std::int32_t> gains = gains_of(game, InputType::Float32);
  for (const char* text : {"b1h8", "e1h8"}) CHECK(gains[static_cast<std::size_t>(action_index(White, move(text)))] == 0);
  game.record.position = from_fen("4k2r/8/8/8/8/8/8/1N2K2R w - - 0 1");  // a rook of White's on h1 sees it
  game.record.history = History();
  save_history_state(game.record);
  CHECK(gain_at(game, "h1h8") == PieceValues[Rook]);
}

// Every legal move of random games, under both rule sets: a move without promotion wins what it takes (a king
// KingGain), a promotion what its piece adds.  A capture's square is always one the mover sees.
TEST_CASE("every legal move's gain is the material it takes") {
  std::mt19937_64 random(21);
  for (const Rules rules : BothRules) {
    for (int g = 0; g < 24 / GameScale; ++g) {
      Game game(from_fen("r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1"), rules);
      for (int ply = 0; ply < 120 && game.ongoing(); ++ply) {
        const Position& position = game.record.position;
        const Side mover = position.side_to_move;
        const std::vector<std::int32_t> gains = gains_of(game, ply % 2 ? InputType::Bytes : InputType::Float32);
        MoveList moves;
        generate_moves(position, rules, moves);
        if (moves.size == 0) break;
        for (const BoardMove m : moves) {
          const int index = action_index(mover, m);
          int expected = 0;
          if (m.promotion != NoPiece) {
            expected = PieceValues[m.promotion] - PieceValues[Pawn];
          } else if (contains(position.occupied, m.to)) {
            REQUIRE(position.side_at(m.to) != mover);
            expected = position.kind_at(m.to) == King ? KingGain : PieceValues[position.kind_at(m.to)];
          } else if (position.kind_at(m.from) == Pawn && file_of(m.from) != file_of(m.to)) {
            expected = PieceValues[Pawn];  // en passant
          }
          CAPTURE(uci(m));
          REQUIRE(gains[static_cast<std::size_t>(index)] == expected);
        }
        game.play(*random_move(position, rules, random));
      }
    }
  }
}

TEST_CASE("White's score for every end, and a game stopped at its ply limit adjudicated by material") {
  struct Case {
    std::string_view fen;
    Outcome outcome;
    float material, draw;
  };
  const Case cases[] = {
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", Outcome::KingCaptured, 0.0f, 0.0f},  // judged from the position below
      {"7k/5QQ1/8/8/8/8/8/4K3 b - - 0 1", Outcome::Checkmate, 1.0f, 1.0f},
      {"4k3/8/8/8/8/8/5qq1/7K w - - 0 1", Outcome::Checkmate, 0.0f, 0.0f},
      {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", Outcome::Stalemate, 0.5f, 0.5f},
      {"4k3/8/8/8/8/8/8/Q3K3 w - - 0 1", Outcome::Repetition, 0.5f, 0.5f},
      {"4k3/8/8/8/8/8/8/Q3K3 w - - 0 1", Outcome::NoMove, 0.5f, 0.5f},
      {"4k3/8/8/8/8/8/8/Q3K3 w - - 0 1", Outcome::FiftyMoves, 0.5f, 0.5f},
      {"4k3/8/8/8/8/8/8/Q3K3 w - - 0 1", Outcome::Ongoing, 1.0f, 0.5f},
      {"4k3/8/8/8/8/8/8/Q3K3 b - - 0 1", Outcome::PlyLimit, 1.0f, 0.5f},
      {"q3k3/8/8/8/8/8/8/4K3 w - - 0 1", Outcome::Ongoing, 0.0f, 0.5f},
      {"r3k3/8/8/8/8/8/8/Q3K3 w - - 0 1", Outcome::Ongoing, 1.0f, 0.5f},
      {"r3k3/8/8/8/8/8/8/R3K3 w - - 0 1", Outcome::Ongoing, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    CAPTURE(c.fen);
    CAPTURE(OutcomeNames[static_cast<std::size_t>(c.outcome)]);
    Position position = from_fen(c.fen);
    if (c.outcome == Outcome::KingCaptured) {
      // White leaves its king attacked (the kelvarn rules play any move), and Black takes it.
      position = from_fen("4k3/8/8/8/8/8/4q3/4K3 w - - 0 1");
      play_move(position, move("e1f1"));
      play_move(position, move("e2f1"));
      REQUIRE(!position.has_king(White));
    }
    CHECK(white_score(c.outcome, position, Adjudication::Material) == c.material);
    CHECK(white_score(c.outcome, position, Adjudication::Draw) == c.draw);
  }
}

TEST_CASE("a batch's games read as their outcomes, or as stopped at the ply limit once they reach it") {
  Workers workers(1);
  BatchGames games = games_at(3, [] {
    GameRecord record;
    record.position = from_fen("7k/8/6K1/5Q2/8/8/8/8 w - - 0 1");
    save_history_state(record);
    return record;
  }());
  std::vector<std::int8_t> statuses(3);
  const std::array<MoveCode, 3> first = {move_code(move("f5f7")), move_code(move("f5c8")), move_code(move("g6h6"))};
  REQUIRE(step_codes(games, first.data(), statuses.data(), {}, workers) == NoGame);
  // Stalemate, checkmate, and a game going on after one ply.
  CHECK(game_end(games, 0, 1) == Outcome::Stalemate);
  CHECK(game_end(games, 1, 1) == Outcome::Checkmate);
  CHECK(game_end(games, 2, 2) == Outcome::Ongoing);
  CHECK(game_end(games, 2, 1) == Outcome::PlyLimit);
  CHECK(game_score(games, 0, Adjudication::Material) == 0.5f);
  CHECK(game_score(games, 1, Adjudication::Material) == 1.0f);
  CHECK(game_score(games, 2, Adjudication::Material) == 1.0f);
  CHECK(game_score(games, 2, Adjudication::Draw) == 0.5f);
  CHECK(OutcomeNames.back() == "ply limit");
}

}  // namespace
}  // namespace kelvarn::testing
