// Beliefs: the true position always held (or every sampled one consistent) over thousands of random games, the
// exact set against a brute force over histories, how two different sightings split a set, and copies and bytes.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "belief/belief.h"
#include "observation/input.h"
#include "perft_epd.h"
#include "game/dark.h"
#include "game/record.h"
#include "rules/outcome.h"
#include "rules/fen.h"
#include "rules/play_move.h"
#include "played_game.h"
#include "support.h"

namespace kelvarn::testing {
namespace {

const char* rules_name(Rules rules) { return rules == Rules::Dark ? "dark" : "kelvarn"; }



bool same_frame_for_test(const PackedFrame& a, const PackedFrame& b) { return a.code_bits == b.code_bits; }

std::string held_fen(const Belief& belief, std::size_t i) { return fen_of(belief.position(i), belief.quiet_plies(i)); }

std::map<std::string, unsigned> held_set(const Belief& belief) {
  std::map<std::string, unsigned> set;
  for (std::size_t i = 0; i < belief.size(); ++i) {
    const auto [at, added] = set.emplace(fen_of(belief.position(i)), belief.quiet_plies(i));
    REQUIRE_MESSAGE(added, "held twice: " << held_fen(belief, i));
  }
  return set;
}

// Small endgames, and the start position, for the random games.  The halfmove clock of 96 brings the 100-ply draw
// within reach under the dark rules.
const char* const Starts[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "4k3/8/8/8/8/8/4P3/R3K3 w Q - 0 1",
    "r3k3/8/8/8/8/8/8/4K2R w Kq - 0 1",
    "4k3/3p4/8/4P3/8/8/8/4K3 b - - 0 1",
    "4k3/2n5/8/8/8/8/3P4/4K1N1 b - - 96 1",
    "8/8/3k4/8/8/2B5/1N6/4K3 w - - 0 1",
    "4k3/pp6/8/8/8/8/6PP/4K3 w - - 0 1",
    "3qk3/8/8/8/8/8/8/3QK3 w - - 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
};

// ---- The true position is always held --------------------------------------------------------------------

TEST_CASE("over thousands of random games the true position is held while exact, and every sampled one is consistent") {
  std::mt19937_64 random(17);
  std::size_t exact_checks = 0, sample_checks = 0;
  for (const Rules rules : BothRules) {
    for (int game_number = 0; game_number < 1000 / GameScale; ++game_number) {
      const char* fen = Starts[static_cast<std::size_t>(game_number) % std::size(Starts)];
      const Position start = from_fen(fen);
      Game game(start, rules, fen_quiet_plies(fen));
      // A roomy belief that stays exact longer, and a small one that must sample.
      std::vector<Belief> roomy, small;
      for (const Side player : {White, Black}) {
        roomy.emplace_back(start, player, rules, fen_quiet_plies(fen), 3000);
        small.emplace_back(start, player, rules, fen_quiet_plies(fen), 24, static_cast<std::uint64_t>(game_number));
      }
      const int plies = static_cast<std::size_t>(game_number) % std::size(Starts) == 0 ? 8 : 16;
      for (int ply = 0; ply < plies && game.ongoing(); ++ply) {
        const Position before = game.record.position;
        const auto move = random_move(before, rules, random);
        if (!move) break;
        game.play(*move);
        const Position& truth = game.record.position;
        for (std::size_t p = 0; p < 2; ++p) {
          const Side player = p == 0 ? White : Black;
          INFO(rules_name(rules) << " from " << std::string(fen) << ", ply " << ply + 1 << ", player " << int(player));
          const Sighting sighting = game.sighting(player);
          if (sighting.own_move) REQUIRE(uci(sighting.move) == uci(*move));
          REQUIRE(roomy[p].update(sighting));
          REQUIRE(small[p].update(sighting));
          if (roomy[p].exact()) {
            REQUIRE_MESSAGE(roomy[p].contains(truth), fen_of(truth));
            ++exact_checks;
          }
          if (small[p].exact()) {
            REQUIRE(small[p].contains(truth));
          } else {
            ++sample_checks;
            // Every sampled position shows the player what it saw, and lies in the exact set where that is known.
            REQUIRE_MESSAGE(small[p].size() > 0, "roomy " << roomy[p].size() << (roomy[p].exact() ? " exact" : " sampled"));
            for (std::size_t i = 0; i < small[p].size(); ++i) {
              const Position held = small[p].position(i);
              REQUIRE(same_frame_for_test(view_of(held, player, rules), sighting.view));
              if (roomy[p].exact()) REQUIRE_MESSAGE(roomy[p].contains(held), held_fen(small[p], i));
            }
          }
          if (rules == Rules::Dark && roomy[p].exact() && truth.side_to_move == player) {
            // Why the dark rules need no comparison of moves: they follow from what the player sees.
            const MoveSquares offered = move_squares(truth, rules);
            for (std::size_t i = 0; i < roomy[p].size(); ++i) REQUIRE(move_squares(roomy[p].position(i), rules) == offered);
          }
        }
      }
    }
  }
  CHECK(exact_checks > 20'000 / GameScale);
  CHECK(sample_checks > 5'000 / GameScale);
}

// ---- The exact set against a brute force -----------------------------------------------------------------

// What the player saw at one ply, worked out without the belief's code: the view through the history, as the private
// observation shows it, and the moves offered as sorted UCI texts.
struct Seen {
  bool own_move = false;
  BoardMove move{0, 0, NoPiece};
  PackedFrame view;
  std::vector<std::string> offered;
  bool ongoing = true;
};

std::vector<std::string> sorted_uci(const Position& position, Rules rules) {
  MoveList moves;
  generate_moves(position, rules, moves);
  std::vector<std::string> texts;
  for (const BoardMove m : moves) texts.push_back(uci(m));
  std::sort(texts.begin(), texts.end());
  return texts;
}

PackedFrame history_view(const GameRecord& record, Side player, Rules rules) {
  const History& history = record.history;
  return make_frame(history.position(history.size() - 1, player), rules);
}

Seen seen_by(const Game& game, Side player, BoardMove last) {
  Seen seen;
  seen.own_move = game.record.position.side_to_move != player;
  seen.move = last;
  seen.view = history_view(game.record, player, game.rules);
  if (game.rules == Rules::Kelvarn && !seen.own_move) seen.offered = sorted_uci(game.record.position, game.rules);
  seen.ongoing = game.ongoing();
  return seen;
}

// Every history of opponent moves that agrees with everything seen, followed from the start by the game's own
// play; the positions they end in, each with the least count of plies without a pawn move or capture among them.
// Threefold repetition is left out as the belief leaves it out (no history here is long enough for one).
void walk(const Game& game, Side player, const std::vector<Seen>& seen, std::size_t k,
          std::map<std::string, unsigned>& ends) {
  if (k == seen.size()) {
    const unsigned quiet = game.rules == Rules::Dark ? game.dark.quiet_plies : 0;
    const auto [at, added] = ends.emplace(fen_of(game.record.position), quiet);
    if (!added) at->second = std::min(at->second, quiet);
    return;
  }
  const Seen& s = seen[k];
  MoveList moves;
  if (s.own_move) {
    moves.moves[0] = s.move;
    moves.size = 1;
  } else {
    generate_moves(game.record.position, game.rules, moves);
  }
  for (const BoardMove move : moves) {
    Game next = game;
    next.play(move);
    if (!same_frame_for_test(history_view(next.record, player, game.rules), s.view)) continue;
    if (!s.own_move && game.rules == Rules::Kelvarn && sorted_uci(next.record.position, game.rules) != s.offered) {
      continue;
    }
    if (s.ongoing && !next.ongoing()) continue;
    walk(next, player, seen, k + 1, ends);
  }
}

const char* const Endgames[] = {
    "4k3/8/8/8/8/8/4P3/R3K3 w Q - 0 1",
    "r3k3/8/8/8/8/8/8/4K2R b Kq - 0 1",
    "4k3/3p4/8/4P3/8/8/8/4K3 b - - 0 1",
    "4k3/p7/8/8/8/8/7P/4K3 w - - 95 1",
    "8/8/3k4/8/8/2B5/1N6/4K3 w - - 0 1",
    "4kb2/8/8/8/8/8/5P2/6K1 b - - 0 1",
    "1k6/8/8/8/3q4/8/8/3QK3 w - - 0 1",
};

TEST_CASE("on small endgames the exact set is every position a history agreeing with the sightings reaches") {
  std::size_t compared = 0;
  for (const Rules rules : BothRules) {
    for (const char* fen : Endgames) {
      for (std::uint64_t seed = 0; seed < 4; ++seed) {
        std::mt19937_64 random(seed * 7919 + 1);
        const Position start = from_fen(fen);
        Game game(start, rules, fen_quiet_plies(fen));
        std::vector<Belief> beliefs;
        std::vector<std::vector<Seen>> seen(2);
        for (const Side player : {White, Black}) beliefs.emplace_back(start, player, rules, fen_quiet_plies(fen));
        for (int ply = 0; ply < 6 && game.ongoing(); ++ply) {
          const auto move = random_move(game.record.position, rules, random);
          if (!move) break;
          game.play(*move);
          for (std::size_t p = 0; p < 2; ++p) {
            const Side player = p == 0 ? White : Black;
            INFO(rules_name(rules) << " from " << std::string(fen) << " seed " << seed << ", ply " << ply + 1
                                   << ", player " << int(player));
            const Sighting sighting = game.sighting(player);
            seen[p].push_back(seen_by(game, player, *move));
            // The belief's view of the position is the private observation's.
            REQUIRE(same_frame_for_test(sighting.view, seen[p].back().view));
            REQUIRE(beliefs[p].update(sighting));
            REQUIRE(beliefs[p].exact());
            std::map<std::string, unsigned> ends;
            walk(Game(start, rules, fen_quiet_plies(fen)), player, seen[p], 0, ends);
            REQUIRE(held_set(beliefs[p]) == ends);
            ++compared;
          }
        }
      }
    }
  }
  CHECK(compared > 300);
}

// ---- What different sightings give ---------------------------------------------------------------------

TEST_CASE("a hidden pin or attack shows in the moves offered under the specified rules and nowhere under the dark rules") {
  // White sees only around its king and pawn; every Black move is hidden.  The bishop's move to c5 pins the pawn,
  // its move to d6 takes h2 from the king, and no other move changes White's moves.
  const Position start = from_fen("4kb2/8/8/8/8/8/5P2/6K1 b - - 0 1");
  const auto after = [&](Rules rules, std::string_view text) {
    Game game(start, rules);
    game.play(move(text));
    Belief belief(start, White, rules);
    REQUIRE(belief.update(game.sighting(White)));
    std::set<std::string> fens;
    for (const auto& [fen, quiet] : held_set(belief)) fens.insert(fen);
    return fens;
  };
  std::set<std::string> every;
  for (const char* text : {"f8e7", "f8d6", "f8c5", "f8b4", "f8a3", "f8g7", "f8h6", "e8d8", "e8d7", "e8e7", "e8f7"}) {
    Position p = start;
    play_move(p, move(text));
    every.insert(fen_of(p));
  }
  Position pinned = start, attacking = start;
  play_move(pinned, move("f8c5"));
  play_move(attacking, move("f8d6"));
  std::set<std::string> harmless = every;
  harmless.erase(fen_of(pinned));
  harmless.erase(fen_of(attacking));
  for (const char* text : {"f8c5", "f8d6", "e8d7"}) CHECK(after(Rules::Dark, text) == every);
  CHECK(after(Rules::Kelvarn, "f8c5") == std::set<std::string>{fen_of(pinned)});
  CHECK(after(Rules::Kelvarn, "f8d6") == std::set<std::string>{fen_of(attacking)});
  CHECK(after(Rules::Kelvarn, "e8d7") == harmless);
}

TEST_CASE("the sightings an opponent's move can give split the children of the set into the sets they leave") {
  std::mt19937_64 random(5);
  std::size_t splits = 0;
  for (const Rules rules : BothRules) {
    for (const char* fen : Endgames) {
      const Position start = from_fen(fen);
      Game game(start, rules, fen_quiet_plies(fen));
      const Side player = start.side_to_move;  // the opponent moves second
      Belief belief(start, player, rules, fen_quiet_plies(fen));
      for (int ply = 0; ply < 5 && game.ongoing(); ++ply) {
        const auto move_played = random_move(game.record.position, rules, random);
        if (!move_played) break;
        game.play(*move_played);
        if (game.record.position.side_to_move == player || !game.ongoing()) {
          REQUIRE(belief.update(game.sighting(player)));
          continue;
        }
        // The player has just moved and its belief holds every position the opponent may now move from.  Each
        // held position and move is a possible truth; its sighting, taken in, must leave exactly the children
        // that give the same sighting, so different sightings leave disjoint sets that together hold them all.
        std::map<std::string, std::pair<Sighting, std::map<std::string, unsigned>>> groups;
        std::set<std::string> children;
        for (std::size_t i = 0; i < belief.size(); ++i) {
          const Position from = belief.position(i);
          Game possible(from, rules, belief.quiet_plies(i));
          MoveList moves;
          generate_moves(from, rules, moves);
          for (const BoardMove m : moves) {
            Game child = possible;
            child.play(m);
            if (!child.ongoing()) continue;
            const Sighting s = child.sighting(player);
            std::string key(reinterpret_cast<const char*>(&s.view), sizeof s.view);
            key.append(reinterpret_cast<const char*>(s.offered.data()), sizeof s.offered);
            auto& [sighting, members] = groups.try_emplace(key, s, std::map<std::string, unsigned>{}).first->second;
            const auto [at, added] = members.emplace(fen_of(child.record.position), child.dark.quiet_plies);
            if (!added) at->second = std::min<unsigned>(at->second, child.dark.quiet_plies);
            if (rules == Rules::Kelvarn) at->second = 0;
            children.insert(fen_of(child.record.position));
          }
        }
        std::size_t total = 0;
        for (const auto& [key, group] : groups) {
          Belief copy = belief;
          REQUIRE(copy.update(group.first));
          REQUIRE(held_set(copy) == group.second);
          total += copy.size();
          ++splits;
        }
        CHECK(total == children.size());
        REQUIRE(belief.update(game.sighting(player)));
      }
    }
  }
  CHECK(splits > 20);
}

// ---- Copies and bytes ----------------------------------------------------------------------------------

TEST_CASE("a copy and a belief read back from its bytes are the belief, and go on as it does") {
  std::mt19937_64 random(23);
  std::size_t sampled = 0;
  for (const Rules rules : BothRules) {
    for (const char* fen : Starts) {
      const Position start = from_fen(fen);
      Game game(start, rules, fen_quiet_plies(fen));
      for (const std::size_t capacity : {std::size_t{6}, Belief::DefaultCapacity}) {
        Game played = game;
        Belief belief(start, Black, rules, fen_quiet_plies(fen), capacity, 99);
        std::optional<Belief> copy, read;
        for (int ply = 0; ply < 14 && played.ongoing(); ++ply) {
          const auto m = random_move(played.record.position, rules, random);
          if (!m) break;
          played.play(*m);
          const Sighting sighting = played.sighting(Black);
          REQUIRE(belief.update(sighting));
          if (copy) {
            REQUIRE(copy->update(sighting));
            REQUIRE(read->update(sighting));
            REQUIRE(*copy == belief);
            REQUIRE(*read == belief);
          }
          if (ply % 4 == 1) {
            std::string bytes;
            belief.append_bytes(bytes);
            copy = belief;
            read = Belief::from_bytes(bytes);
            REQUIRE(read.has_value());
            REQUIRE(*read == belief);
            std::string again;
            read->append_bytes(again);
            REQUIRE(again == bytes);
          }
          sampled += !belief.exact();
        }
      }
    }
  }
  CHECK(sampled > 20);
}

TEST_CASE("bytes no belief writes are refused") {
  const Position start = from_fen("4k3/3p4/8/4P3/8/8/8/4K3 b - - 0 1");
  Game game(start, Rules::Kelvarn);
  Belief belief(start, White, Rules::Kelvarn);
  game.play(move("e8d8"));
  REQUIRE(belief.update(game.sighting(White)));
  REQUIRE(belief.size() >= 2);
  std::string bytes;
  belief.append_bytes(bytes);
  REQUIRE(Belief::from_bytes(bytes).has_value());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    INFO("cut at " << cut);
    CHECK_FALSE(Belief::from_bytes(std::string_view(bytes).substr(0, cut)).has_value());
  }
  CHECK_FALSE(Belief::from_bytes(bytes + '\0').has_value());
  // The layout: a 25-byte header, the player's pieces (49 bytes), the count (8), then 17 bytes a position.
  constexpr std::size_t First = 25 + 49 + 8, Each = 17;
  std::string twice = bytes;
  std::copy(bytes.begin() + First, bytes.begin() + First + Each, twice.begin() + First + Each);
  CHECK_FALSE(Belief::from_bytes(twice).has_value());
  std::string unknown_kind = bytes;
  unknown_kind[First + 8 + 1] = static_cast<char>(unknown_kind[First + 8 + 1] | 0x07);  // the first piece's code: 7
  CHECK_FALSE(Belief::from_bytes(unknown_kind).has_value());
  std::string stray = bytes;
  stray[First + 15] = static_cast<char>(0x80);  // a bit past the last piece
  CHECK_FALSE(Belief::from_bytes(stray).has_value());
  std::string on_own = bytes;
  on_own[First] = static_cast<char>(on_own[First] | 0x10);  // an opponent piece on e1, the player's king
  CHECK_FALSE(Belief::from_bytes(on_own).has_value());
}

TEST_CASE("a castling right no rook backs is refused from bytes, and the encoding refuses the piece it would make") {
  // Black's eighteen pieces fill the two words of an entry.  A king-side right without the rook on h8 would list
  // e8g8, which puts a rook on f8 from nowhere: nineteen pieces, three words' worth.
  const Position start = from_fen("1n2k3/pppppppp/pppppppp/8/8/8/P7/4K3 b - - 0 1");
  constexpr int Words = 2;
  REQUIRE(entry_words(static_cast<int>(square_count(start.side_sets[Black]))) == Words);
  Position unbacked = start;
  unbacked.castling[Black] = KingSide;
  REQUIRE_FALSE(castling_rights_backed(unbacked, Black));
  REQUIRE(move_problem(unbacked, move("e8g8")) == MoveProblem::CastlingWithoutRook);

  // The belief's bytes with that right in its one held position are refused.
  Belief belief(start, White, Rules::Dark);
  std::string bytes;
  belief.append_bytes(bytes);
  constexpr std::size_t FirstEntry = 25 + 49 + 8;
  REQUIRE(Belief::from_bytes(bytes).has_value());
  bytes[FirstEntry + 8] = static_cast<char>(bytes[FirstEntry + 8] | (KingSide << 2));
  CHECK_FALSE(Belief::from_bytes(bytes).has_value());

  // The pieces-from-nowhere position, made as the generator and play would make it, fits no two-word entry: the
  // encoder writes nothing, and the decoder of a two-word entry holding its squares reads no third word.
  Position nowhere = unbacked;
  nowhere.put(square("f8"), Black, Rook);
  nowhere.lift(square("e8"), Black, King);
  nowhere.put(square("g8"), Black, King);
  REQUIRE(square_count(nowhere.side_sets[Black]) == 19);
  std::vector<std::uint64_t> entry(Words, 0x5A5A5A5A5A5A5A5AULL);  // on the heap, so a read past it would show
  CHECK_FALSE(encode_entry(nowhere, White, Words, entry.data()));
  CHECK(entry == std::vector<std::uint64_t>(Words, 0x5A5A5A5A5A5A5A5AULL));
  std::vector<std::uint64_t> wide(3);
  REQUIRE(encode_entry(nowhere, White, 3, wide.data()));
  entry = {wide[0], wide[1]};
  const Position base = belief.own_pieces();
  CHECK_FALSE(decode_entry(base, White, Words, entry.data()).has_value());
  // With its words, the entry reads back to the position.
  const std::optional<Position> back = decode_entry(base, White, 3, wide.data());
  REQUIRE(back.has_value());
  CHECK(back->occupied == nowhere.occupied);
  // An entry of an en-passant file past h is refused too.
  std::vector<std::uint64_t> fine(Words);
  REQUIRE(encode_entry(start, White, Words, fine.data()));
  REQUIRE(decode_entry(base, White, Words, fine.data()).has_value());
  std::vector<std::uint64_t> far_file = fine;
  far_file[1] |= std::uint64_t{9} << 4;
  CHECK_FALSE(decode_entry(base, White, Words, far_file.data()).has_value());
}

// ---- Small parts -----------------------------------------------------------------------------------------

TEST_CASE("sample draws distinct held positions, the same ones for a seed, all of them when asked for more") {
  const Position start = from_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  Game game(start, Rules::Dark);
  Belief belief(start, White, Rules::Dark);
  game.play(move("e2e4"));
  REQUIRE(belief.update(game.sighting(White)));
  game.play(move("g8f6"));
  REQUIRE(belief.update(game.sighting(White)));
  const std::size_t n = belief.size();
  REQUIRE(n > 10);
  const auto five = belief.sample(5, 1);
  CHECK(five.size() == 5);
  CHECK(std::set<std::size_t>(five.begin(), five.end()).size() == 5);
  CHECK(belief.sample(5, 1) == five);
  CHECK(belief.sample(5, 2) != five);
  const auto all = belief.sample(n + 3, 1);
  CHECK(std::set<std::size_t>(all.begin(), all.end()).size() == n);
  for (const std::size_t i : five) CHECK(i < n);
}

TEST_CASE("the moves by from-square are the listed moves, promotions four to a square") {
  std::mt19937_64 random(8);
  std::size_t positions = 0;
  for (const Rules rules : BothRules) {
    for (const PerftCase& entry : read_perft_epd(KELVARN_PERFT_EPD)) {
      Game game(from_fen(entry.fen), rules);
      for (int ply = 0; ply < 60 && game.ongoing(); ++ply) {
        const Position& p = game.record.position;
        MoveList moves;
        generate_moves(p, rules, moves);
        MoveSquares listed{};
        std::map<std::pair<int, int>, int> promotions;
        for (const BoardMove m : moves) {
          listed[m.from] |= square_bit(m.to);
          if (m.promotion != NoPiece) ++promotions[{m.from, m.to}];
        }
        REQUIRE(move_squares(p, rules) == listed);
        for (const auto& [squares, count] : promotions) REQUIRE(count == 4);
        ++positions;
        const auto m = random_move(p, rules, random);
        if (!m) break;
        game.play(*m);
      }
    }
  }
  CHECK(positions > 500);
}

TEST_CASE("FEN text of positions from play reads back to the same position") {
  std::mt19937_64 random(3);
  for (int g = 0; g < 50; ++g) {
    Game game(from_fen(Starts[static_cast<std::size_t>(g) % std::size(Starts)]), Rules::Kelvarn);
    for (int ply = 0; ply < 40 && game.ongoing(); ++ply) {
      const auto m = random_move(game.record.position, Rules::Kelvarn, random);
      if (!m) break;
      game.play(*m);
      Position expected = game.record.position;
      record_checks(expected);
      REQUIRE(from_fen(fen_of(expected, 7, 12)) == expected);
    }
  }
  CHECK(fen_of(from_fen("rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3"), 0, 3) ==
        "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3");
}

}  // namespace
}  // namespace kelvarn::testing
