// A belief fed only the player's private input and legal mask at its turns against one fed from the game record:
// the same belief over random games of both rule sets, except that where a promotion is offered the moves are
// compared as the mask shows them, which may keep more positions (never fewer, and never the true one out).  Inputs
// that do not fit are refused and change nothing.
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "actions/action_space.h"
#include "belief/belief.h"
#include "belief/turn.h"
#include "game/dark.h"
#include "game/record.h"
#include "observation/input.h"
#include "rules/fen.h"
#include "rules/outcome.h"
#include "played_game.h"
#include "support.h"

namespace kelvarn::testing {
namespace {


const char* const Starts[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "4k3/8/8/8/8/8/4P3/R3K3 w Q - 0 1",
    "r3k3/8/8/8/8/8/8/4K2R w Kq - 0 1",
    "4k3/3p4/8/4P3/8/8/8/4K3 b - - 0 1",
    "4k3/2n5/8/8/8/8/3P4/4K1N1 b - - 96 1",
    "8/8/3k4/8/8/2B5/1N6/4K3 w - - 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
    // Pawns a step or two from promoting, with a capture beside the square ahead.
    "1n2k3/P7/8/8/8/8/7p/4K1N1 w - - 0 1",
    "4k3/1P6/8/8/8/8/6p1/4K2R b K - 0 1",
};

std::string bytes_of(const Belief& belief) {
  std::string bytes;
  belief.append_bytes(bytes);
  return bytes;
}

TEST_CASE("a belief fed at the player's turns from its input and mask is the one fed every ply from the record") {
  std::mt19937_64 random(29);
  std::size_t equal = 0, by_index = 0;
  for (const Rules rules : BothRules) {
    for (int number = 0; number < 150 / GameScale; ++number) {
      const char* fen = Starts[static_cast<std::size_t>(number) % std::size(Starts)];
      const Position start = from_fen(fen);
      Game game(start, rules, fen_quiet_plies(fen));
      // A small capacity in some games, so that sampled beliefs, their stored sets and their bytes count too.
      const std::size_t capacity = number % 3 == 0 ? 40 : 4000;
      std::vector<Belief> recorded, observed;
      std::array<bool, 2> promoted{};
      for (const Side player : {White, Black}) {
        recorded.emplace_back(start, player, rules, fen_quiet_plies(fen), capacity, 7);
        observed.emplace_back(start, player, rules, fen_quiet_plies(fen), capacity, 7);
      }
      for (int ply = 0; ply <= 24 && game.ongoing(); ++ply) {
        const Side mover = game.record.position.side_to_move;
        const auto p = static_cast<std::size_t>(mover);
        INFO((rules == Rules::Dark ? "dark" : "kelvarn") << " from " << fen << ", ply " << ply);
        REQUIRE(take_in_turn(observed[p], game.input().data(), game.mask().data()) == TurnProblem::None);
        REQUIRE(observed[p].side_to_move() == mover);
        promoted[p] = promoted[p] || (rules == Rules::Kelvarn && game.promotion_offered());
        if (!promoted[p]) {
          REQUIRE(observed[p] == recorded[p]);
          REQUIRE(bytes_of(observed[p]) == bytes_of(recorded[p]));
          ++equal;
        } else if (observed[p].exact() && recorded[p].exact()) {
          REQUIRE(observed[p].contains(game.record.position));
          for (std::size_t i = 0; i < recorded[p].size(); ++i) REQUIRE(observed[p].contains(recorded[p].position(i)));
          ++by_index;
        }
        MoveList moves;
        generate_moves(game.record.position, rules, moves);
        if (moves.size == 0) break;
        game.play(moves.moves[std::uniform_int_distribution<std::size_t>(0, moves.size - 1)(random)]);
        for (const Side player : {White, Black}) {
          const auto sighting = sighting_of(game.record, player, rules, game.ongoing());
          REQUIRE(sighting.has_value());
          REQUIRE(recorded[static_cast<std::size_t>(player)].update(*sighting));
        }
      }
    }
  }
  CHECK(equal > 4000 / GameScale);
  CHECK(by_index > 400 / GameScale);
}

TEST_CASE("a belief that compared moves as a mask shows them reads back from its bytes and goes on alike") {
  // White's pawn on a7 may promote on a8 or take on b8: the mask shows one index for both.
  const Position start = from_fen("1n2k3/P7/8/8/8/8/8/4K3 b - - 0 1");
  Game game(start, Rules::Kelvarn);
  Belief belief(start, White, Rules::Kelvarn, 0, 2, 3);  // sampled at once, so the sightings are stored
  game.play(move("e8d7"));
  REQUIRE(take_in_turn(belief, game.input().data(), game.mask().data()) == TurnProblem::None);
  REQUIRE_FALSE(belief.exact());
  const std::string bytes = bytes_of(belief);
  const auto read = Belief::from_bytes(bytes);
  REQUIRE(read.has_value());
  CHECK(*read == belief);
  // The flags byte of the recent anchor's one sighting, with a bit no belief writes; after it come the from-squares
  // of the moves offered (a7 and e1) and the squares of each.
  std::string changed = bytes;
  const std::size_t flags = changed.size() - 8 - 2 * 8 - 1;
  REQUIRE(static_cast<std::uint8_t>(changed[flags]) == 3);
  changed[flags] = 7;
  CHECK_FALSE(Belief::from_bytes(changed).has_value());
}

TEST_CASE("inputs and masks that do not fit the player's turn are refused and change nothing") {
  const Position start = from_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  Game game(start, Rules::Kelvarn);
  Belief belief(start, White, Rules::Kelvarn);
  REQUIRE(take_in_turn(belief, game.input().data(), game.mask().data()) == TurnProblem::None);
  game.play(move("e2e4"));
  game.play(move("d7d5"));
  const std::vector<std::uint8_t> input = game.input(), mask = game.mask();
  const Belief before = belief;
  const auto refused = [&](std::vector<std::uint8_t> in, std::vector<std::uint8_t> offered, TurnProblem problem) {
    CHECK(take_in_turn(belief, in.data(), offered.data()) == problem);
    CHECK(belief == before);
  };
  const auto at = [](int row, int frame, int plane) {
    return static_cast<std::size_t>(row * InputColumns + frame * FramePlanes + plane);
  };
  std::vector<std::uint8_t> two = input;
  two[at(12, 6, 0)] = 1;  // e2, empty after the move, shown as a pawn and a rook at once
  two[at(12, 6, 3)] = 1;
  refused(two, mask, TurnProblem::TwoPlanes);
  std::vector<std::uint8_t> big = input;
  big[at(40, 2, 5)] = 2;
  refused(big, mask, TurnProblem::NotZeroOrOne);
  // The views before and after White's move alike: no move shows.
  std::vector<std::uint8_t> still = input;
  for (int r = 0; r < InputRows; ++r) {
    for (int plane = 0; plane < FramePlanes; ++plane) still[at(r, 6, plane)] = still[at(r, 5, plane)];
  }
  refused(still, mask, TurnProblem::NoOwnMove);
  // A move between two other placements of White's pieces: the belief's are those of the start.
  Game other(from_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"), Rules::Kelvarn);
  for (const char* text : {"g1f3", "a7a6", "e2e4", "d7d5"}) other.play(move(text));
  refused(other.input(), other.mask(), TurnProblem::OtherPieces);
  refused(input, std::vector<std::uint8_t>(ActionCount, 0), TurnProblem::NoMoves);
  std::vector<std::uint8_t> stray = mask;
  stray[static_cast<std::size_t>(square("e5") * 64 + square("e6"))] = 1;  // from an empty square
  refused(input, stray, TurnProblem::NotPlayersMoves);
  std::vector<std::uint8_t> promotion = mask;
  promotion[4096 + static_cast<std::size_t>(square("a2")) * 4] = 1;  // a pawn far from promoting
  refused(input, promotion, TurnProblem::NotPlayersMoves);
  // The turn taken in, then taken in again: the pieces before the move are no longer the belief's.
  REQUIRE(take_in_turn(belief, input.data(), mask.data()) == TurnProblem::None);
  CHECK(belief.plies() == 2);
  const Belief taken = belief;
  CHECK(take_in_turn(belief, input.data(), mask.data()) == TurnProblem::OtherPieces);
  CHECK(belief == taken);
}

}  // namespace
}  // namespace kelvarn::testing
