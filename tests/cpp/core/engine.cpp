// The batch engine: perft through its listing and steps against the published counts, action indices that step
// back to their moves, the serialised layout read back exactly and refused when garbled, and every operation equal
// whatever the number of threads.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/bytes.h"
#include "game/record_bytes.h"
#include "engine/operations.h"
#include "perft_epd.h"
#include "played_game.h"
#include "support.h"

namespace kelvarn::testing {
namespace {

// Plays batches of games at random from fixed seeds, applies a batch operation to them and
// compares the result with the same result reached another way, such as a plain model, separate
// calls or another number of threads. The listing, random-code and random-game helpers supply the
// play. Serialising a batch to a string lets two batches be compared with ==. Operations that can
// refuse a batch return the index of a refused game, and NoGame when they refuse none, which is
// what the REQUIREs test. Because each walk draws from its own seeded generator, adding or
// reordering a draw changes the games played after it.
GameRecord record_of(std::string_view fen) {
  GameRecord record;
  record.position = from_fen(fen);
  save_history_state(record);
  return record;
}

// Codes lie in blocks of MaxLegalMoves per game: move m of game i is codes[i * MaxLegalMoves + m],
// and only the first counts[i] entries of a block are moves of that game.
struct Listing {
  std::vector<MoveCode> codes;
  std::vector<std::int32_t> counts;
};

// The two vectors are sized before their pointers are taken, since a later resize could move the
// storage. Only codes and counts are asked for.
Listing list(const BatchGames& games, Workers& workers) {
  Listing listing;
  listing.codes.resize(games.size() * MaxLegalMoves);
  listing.counts.resize(games.size());
  Outputs outputs;
  outputs.codes = listing.codes.data();
  outputs.counts = listing.counts.data();
  REQUIRE(write_outputs(games, outputs, workers) == NoGame);
  return listing;
}

// Perft one level at a time: every game of a level is copied once per legal code and stepped by it, and the
// leaves are the legal codes counted at the level before the last.
std::uint64_t engine_perft(const GameRecord& root, int depth, Workers& workers) {
  BatchGames level = games_at(1, root);
  // Runs depth - 1 times, so depth 1 steps nothing and just counts the root's moves. From the
  // usual starting position at depth 3 the level grows from 1 to 20 to 400 games, whose listings
  // then add up to 8902.
  for (int ply = 1; ply < depth; ++ply) {
    const Listing listing = list(level, workers);
    BatchGames next;
    std::vector<MoveCode> codes;
    for (std::size_t i = 0; i < level.size(); ++i) {
      for (std::int32_t m = 0; m < listing.counts[i]; ++m) {
        // A game and its code are pushed together, so codes[k] is the move for game k of the next
        // level. A game without legal moves adds nothing and drops out.
        next.add_start(level.games[i]);
        codes.push_back(listing.codes[i * MaxLegalMoves + static_cast<std::size_t>(m)]);
      }
    }
    std::vector<std::int8_t> statuses(next.size());
    REQUIRE(step_codes(next, codes.data(), statuses.data(), {}, workers) == NoGame);
    // Each code came from the listing of the same position, so any status but Played means that
    // listing and stepping disagree about what is legal.
    CHECK(std::all_of(statuses.begin(), statuses.end(), [](std::int8_t s) { return s == Played; }));
    level = std::move(next);
  }
  const Listing listing = list(level, workers);
  std::uint64_t leaves = 0;
  // Each count is widened before it is added, so the total is built in 64 bits.
  for (const std::int32_t count : listing.counts) leaves += static_cast<std::uint64_t>(count);
  return leaves;
}

TEST_CASE("perft through the engine matches the published counts, with one thread and with four") {
  // The level before the last is held as games: kept to some thousands under the sanitizers.
  constexpr std::uint64_t LevelBudget = 10'000;
  const auto cases = read_perft_epd(KELVARN_PERFT_EPD);
  REQUIRE(cases.size() == 6);
  Workers one(1), four(4);
  for (const PerftCase& entry : cases) {
    const GameRecord root = record_of(entry.fen);
    // Holds the node count of the depth before, which is the number of games the next depth must
    // keep in memory. It starts at 1 for the root alone.
    std::uint64_t before_last = 1;
    for (const auto& [depth, nodes] : entry.nodes) {
      // With counts of 20, 400, 8902 and 197281, depth 4 still runs because 8902 is within the
      // budget, while depth 5 would hold 197281 games and ends the loop.
      if (before_last > LevelBudget) break;
      INFO(entry.fen << " depth " << depth);
      CHECK(engine_perft(root, depth, one) == nodes);
      // Four threads are tried at one depth only, which keeps the cost down while still stepping a
      // level of many games.
      if (depth == 3) CHECK(engine_perft(root, depth, four) == nodes);
      before_last = nodes;
    }
  }
}

// A random legal code per game where it has one (else code 0, which every game refuses), now and then a move of
// the mover's pieces to any square.
std::vector<MoveCode> random_codes(const BatchGames& games, std::mt19937& rng, Workers& workers) {
  const Listing listing = list(games, workers);
  std::vector<MoveCode> codes(games.size(), 0);
  for (std::size_t i = 0; i < games.size(); ++i) {
    const Position& position = games.games[i].position;
    // Seven draws in eight take a legal move. The count is tested first, so the modulo by it below
    // cannot divide by zero.
    if (listing.counts[i] > 0 && rng() % 8 != 0) {
      codes[i] = listing.codes[i * MaxLegalMoves + rng() % static_cast<unsigned>(listing.counts[i])];
    } else if (const SquareSet own = position.side_sets[position.side_to_move]) {
      std::vector<Square> squares;
      // pop_lowest removes a square from the loop's own copy, which ends the loop once the set is
      // empty and leaves the position alone.
      for (SquareSet s = own; s;) squares.push_back(pop_lowest(s));
      // The origin goes in the low six bits and the target in the next six: squares 12 and 28 give
      // 12 | 28 << 6 = 1804. No promotion bits are set here, unlike in random_games.
      codes[i] = static_cast<MoveCode>(static_cast<unsigned>(squares[rng() % squares.size()]) | (rng() % 64) << 6);
    }
  }
  return codes;
}

// Games of a seeded random walk: legal moves mostly, and moves of the mover's pieces to any square (illegal play,
// king captures); some with imported frames.
BatchGames random_games(std::uint32_t seed, std::size_t count, int plies, Rules rules = Rules::Kelvarn) {
  std::mt19937 rng(seed);
  // The positions bring different rules into play early: the normal start, castling for both sides
  // with many captures, an en-passant capture ready to be made, and pawns one step from promotion.
  const char* fens[] = {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
                        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
                        "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "1n2k3/P6p/8/8/8/8/p6P/1N2K3 b - - 0 1"};
  BatchGames games;
  games.rules = rules;
  for (std::size_t g = 0; g < count; ++g) {
    GameRecord record;
    record.position = from_fen(fens[rng() % 4]);
    // About a third of the games get imported frames in place of a saved history state, so both
    // kinds of history appear in one batch.
    if (rng() % 3 == 0) {
      ExactFrame frame;
      // The draws 0, 1 and 2 become -0.5, 0.5 and 1.5. None of these is 0 or 1, so such a frame
      // cannot pass for an ordinary one or be written as bytes.
      for (std::size_t v = 0; v < frame.size(); ++v) frame[v] = static_cast<float>(rng() % 3) - 0.5f;
      // Pushes the same frame one to three times, which gives histories of different lengths.
      for (auto f = rng() % 3 + 1; f > 0; --f) record.history.push_exact(frame);
    } else {
      save_history_state(record);
    }
    games.add_start(record);
  }
  Workers workers(1);
  std::vector<MoveCode> codes(count);
  std::vector<std::int8_t> statuses(count);
  // With plies at 0 nothing is stepped and the games stay at their starting positions, for tests
  // that do their own walk.
  for (int ply = 0; ply < plies; ++ply) {
    const Listing listing = list(games, workers);
    for (std::size_t i = 0; i < count; ++i) {
      const SquareSet own = games.games[i].position.side_sets[games.games[i].position.side_to_move];
      // Three draws in four take a legal move, a lower share than in random_codes, so refused
      // moves and king captures turn up within a few plies.
      if (listing.counts[i] > 0 && rng() % 4 != 0) {
        codes[i] = listing.codes[i * MaxLegalMoves + rng() % static_cast<unsigned>(listing.counts[i])];
      } else if (own) {
        std::vector<Square> squares;
        for (SquareSet s = own; s;) squares.push_back(pop_lowest(s));
        // A third field from bit 12 holds 0 to 4, so the codes also cover promotions, including
        // ones the moving piece cannot make.
        codes[i] = static_cast<MoveCode>(static_cast<unsigned>(squares[rng() % squares.size()]) | (rng() % 64) << 6 |
                                          (rng() % 5) << 12);
      } else {
        // The side to move has no pieces left, so there is no origin square to draw.
        codes[i] = 0;
      }
    }
    // The result covers the batch as a whole. A refused move shows only in its game's status,
    // which is ignored here because refusals are part of the walk.
    REQUIRE(step_codes(games, codes.data(), statuses.data(), {}, workers) == NoGame);
  }
  return games;
}

// The string starts empty because append_batch adds to what is already there.
std::string bytes_of(const BatchGames& games) {
  std::string bytes;
  append_batch(games, bytes);
  return bytes;
}

TEST_CASE("the serialised layout reads back exactly at every step of random play") {
  BatchGames games = random_games(7, 24, 0);
  std::mt19937 rng(8);
  Workers workers(1);
  std::vector<MoveCode> codes(games.size());
  std::vector<std::int8_t> statuses(games.size());
  for (int ply = 0; ply < 60; ++ply) {
    // Every game first gets an arbitrary code below the limit, and about half of those with legal
    // moves then get a legal one. The layout is therefore also tested after refused and odd moves.
    for (MoveCode& code : codes) code = static_cast<MoveCode>(rng() % MoveCodeLimit);
    const Listing listing = list(games, workers);
    for (std::size_t i = 0; i < games.size(); ++i) {
      if (listing.counts[i] > 0 && rng() % 2) {
        codes[i] = listing.codes[i * MaxLegalMoves + rng() % static_cast<unsigned>(listing.counts[i])];
      }
    }
    step_codes(games, codes.data(), statuses.data(), {}, workers);
    // Resets after plies 16, 33 and 50, so the bytes are also checked for games that have just
    // started again.
    if (ply % 17 == 16) reset_games(games, nullptr);
    const std::string bytes = bytes_of(games);
    BatchGames read;
    REQUIRE_MESSAGE(read_batch(bytes, read), "ply " << ply);
    // Writing the batch out again catches a field that was accepted but read wrongly, which the
    // success of read_batch alone would not show.
    CHECK(bytes_of(read) == bytes);
  }
}

// Where each record starts in the bytes, with the record.
std::vector<std::pair<std::size_t, const GameRecord*>> record_offsets(const std::string& bytes, const BatchGames& games) {
  std::vector<std::pair<std::size_t, const GameRecord*>> offsets;
  // The first record starts after the 13 bytes that open the batch.
  std::size_t at = 13;
  const auto add = [&](const GameRecord& record) {
    // The pointers refer into the batch passed in, so it must outlive the returned list and keep
    // its records where they are.
    offsets.emplace_back(at, &record);
    std::string one;
    // Records differ in length with their history, so each is serialised alone to find where the
    // next one begins.
    append_record(record, one);
    at += one.size();
  };
  // Start records come first, then the games, so entry starts.size() of the result is the first
  // game's record. The plies test relies on this order.
  for (const GameRecord& start : games.starts) add(start);
  for (const GameRecord& game : games.games) {
    at += 12;  // its start index (u32) and plies (u64)
    add(game);
  }
  // Landing exactly on the end shows that the fixed sizes used above match the layout. If they
  // drifted, the tests would garble other fields than the ones they name.
  REQUIRE(at == bytes.size());
  return offsets;
}

TEST_CASE("garbled bytes are refused: derived sets flipped, plies changed, cut or extended") {
  const BatchGames games = random_games(3, 12, 3);
  const std::string bytes = bytes_of(games);
  const auto offsets = record_offsets(bytes, games);
  BatchGames read;
  SUBCASE("a flipped bit of a check set, line blockers or en-passant pawn, in records without imported frames") {
    std::size_t tried = 0;
    for (const auto& [at, record] : offsets) {
      // Records with imported frames are left out, as this subcase makes its claim only for
      // histories without them.
      if (record->history.holds_exact()) continue;
      std::vector<std::size_t> fields;
      // Sixteen bytes, two sets of eight. With the en-passant byte that makes 17 fields of 8 bits,
      // or 136 garbled copies for each record.
      for (std::size_t o = 72; o < 88; ++o) fields.push_back(at + o);  // line blockers, checkers
      fields.push_back(at + 90);                                     // en passant
      for (const std::size_t field : fields) {
        for (int bit = 0; bit < 8; ++bit) {
          std::string garbled = bytes;
          garbled[field] = static_cast<char>(garbled[field] ^ (1 << bit));
          INFO("offset " << field << " bit " << bit);
          CHECK_FALSE(read_batch(garbled, read));
          ++tried;
        }
      }
    }
    // At 136 tries a record this needs at least eight records without imported frames, so the
    // subcase cannot pass by skipping nearly everything.
    CHECK(tried > 1000);
  }
  SUBCASE("cut anywhere, or a byte too many") {
    // Tries every fifth length from 0, the empty string included, and stops short of the full
    // length, which would be valid.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 5) CHECK_FALSE(read_batch(bytes.substr(0, cut), read));
    // Adding a char appends one real zero byte, whereas adding a string literal of a zero would
    // append nothing.
    CHECK_FALSE(read_batch(bytes + '\0', read));
  }
  SUBCASE("the plies of a game, one more or one fewer") {
    // The plies take the eight bytes just before the record. Only the first of them is changed
    // below.
    const std::size_t plies = offsets[games.starts.size()].first - 8;  // the first game's plies, before its record
    for (const int change : {1, -1}) {
      std::string garbled = bytes;
      garbled[plies] = static_cast<char>(garbled[plies] + change);
      CHECK_FALSE(read_batch(garbled, read));
    }
  }
  // Runs after each subcase and shows that the untouched bytes are still accepted, even into a
  // batch that has been through refused reads.
  CHECK(read_batch(bytes, read));
}

TEST_CASE("an action index steps back to the first legal move that has it") {
  BatchGames games = random_games(11, 40, 12);
  Workers workers(1);
  const Listing listing = list(games, workers);
  std::vector<std::int64_t> indices(games.size() * MaxLegalMoves);
  write_action_indices(games, listing.codes.data(), MaxLegalMoves, indices.data(), workers);
  for (std::size_t i = 0; i < games.size(); ++i) {
    for (std::int32_t m = 0; m < listing.counts[i]; ++m) {
      const std::size_t at = i * MaxLegalMoves + static_cast<std::size_t>(m);
      // Searches game i's block from its start up to and including move m, so the search cannot
      // fail. If moves 2 and 5 share an index, both give 2, and the index is expected to play move
      // 2.
      const std::size_t first = static_cast<std::size_t>(
          std::find(indices.begin() + static_cast<std::ptrdiff_t>(i * MaxLegalMoves), indices.begin() + static_cast<std::ptrdiff_t>(at + 1),
                    indices[at]) - indices.begin());
      BatchGames by_index, by_code;
      // Each move is tried on two fresh one-game batches, so the batch being listed stays as it
      // was and the two results can be compared byte for byte.
      by_index.add_start(games.games[i]);
      by_code.add_start(games.games[i]);
      const auto index = static_cast<std::uint16_t>(indices[at]);
      std::int8_t status = -1;
      step_indices(by_index, &index, &status, {}, workers);
      CHECK(status == Played);
      step_codes(by_code, &listing.codes[first], &status, {}, workers);
      CHECK(bytes_of(by_index) == bytes_of(by_code));
    }
  }
}

// Every output of a step, and sampling, with the given number of threads.
struct Results {
  std::string state;
  std::vector<std::int8_t> statuses;
  std::vector<float> input;
  std::vector<std::uint8_t> input_bytes, mask;
  std::vector<MoveCode> codes;
  std::vector<std::int32_t> counts;
  std::vector<std::int64_t> chosen;
  std::vector<float> log_probs;
};

Results run_with(unsigned threads) {
  BatchGames games = random_games(5, 37, 6);
  Workers workers(threads);
  const std::size_t n = games.size();
  Results r;
  r.statuses.resize(n);
  r.input.resize(n * InputValues);
  r.mask.resize(n * ActionCount);
  r.codes.resize(n * MaxLegalMoves);
  r.counts.resize(n);
  std::vector<std::uint16_t> indices(n);
  // Spreads the indices over the action range: game 0 gets 0, game 1 gets 797, and later ones
  // wrap. They are chosen without regard to legality, so the statuses compared can include
  // refusals.
  for (std::size_t i = 0; i < n; ++i) indices[i] = static_cast<std::uint16_t>((i * 797) % ActionCount);
  Outputs outputs{r.input.data(), InputType::Float32, r.mask.data(), r.codes.data(), r.counts.data()};
  REQUIRE(step_indices(games, indices.data(), r.statuses.data(), outputs, workers) == NoGame);
  std::vector<float> logits(n * ActionCount);
  // The sine gives finite values that differ from action to action and are the same on every run,
  // so no generator is needed.
  for (std::size_t k = 0; k < logits.size(); ++k) logits[k] = static_cast<float>(std::sin(static_cast<double>(k)));
  r.chosen.resize(n);
  r.log_probs.resize(n);
  // The view takes raw bytes with a stride from game to game and one from value to value. It does
  // not own the logits, so they must outlive it.
  const LogitsView view{reinterpret_cast<const unsigned char*>(logits.data()), ActionCount * sizeof(float),
                        sizeof(float)};
  CHECK(sample(games, view, {42, 0.7, false}, r.chosen.data(), r.log_probs.data(), workers).game == NoGame);
  r.state = bytes_of(games);
  return r;
}

// The input of a record worked out the long way, frame by frame from its history: the model of what the batch
// writes from the frames it keeps.
std::vector<float> model_input(const GameRecord& record, Rules rules, View view) {
  std::vector<float> values(InputValues, 0.0f);
  const History& history = record.history;
  // A short history is filled out at the front by repeating its oldest frame. If it is three
  // frames short, slots 0 to 3 all show frame 0 and slot 4 shows frame 1.
  const int padding = InputFrames - history.size();
  for (int j = 0; j < InputFrames; ++j) {
    const int source = j < padding ? 0 : j - padding;
    const ExactFrame* exact = history.exact(source);
    // Imported values are copied as they are, but only for the game view. The own view is worked
    // out by own_frame even where the history holds an imported frame.
    if (view == View::Game && exact) {
      for (int r = 0; r < InputRows; ++r) {
        for (int p = 0; p < FramePlanes; ++p) {
          values[static_cast<std::size_t>(r * InputColumns + j * FramePlanes + p)] =
              (*exact)[static_cast<std::size_t>(r * FramePlanes + p)];
        }
      }
      continue;
    }
    const PackedFrame frame = view == View::Game ? make_frame(history.position(source, history.mover(source)), rules)
                                                 : own_frame(record.position, history, source, rules);
    for (int r = 0; r < InputRows; ++r) {
      // Code 0 leaves the row empty. Any other code sets a single plane, numbered one below the
      // code, so code 1 sets plane 0.
      if (const int code = frame.code(r)) {
        values[static_cast<std::size_t>(r * InputColumns + j * FramePlanes + code - 1)] = 1.0f;
      }
    }
  }
  const std::uint8_t rights = record.position.castling[record.position.side_to_move];
  // The last two columns hold the castling rights of the side to move, king side in row 0 and
  // queen side in row 1, the same in both columns. With only the king-side right, row 0 ends in 1,
  // 1 and row 1 in 0, 0.
  for (int column : {InputColumns - 2, InputColumns - 1}) {
    values[static_cast<std::size_t>(column)] = rights & KingSide ? 1.0f : 0.0f;
    values[static_cast<std::size_t>(InputColumns + column)] = rights & QueenSide ? 1.0f : 0.0f;
  }
  return values;
}

TEST_CASE("every view and type a step writes is the input worked out from the history, under both rule sets") {
  for (const Rules rules : {Rules::Kelvarn, Rules::Dark}) {
    BatchGames games = random_games(21, 40, 0, rules);
    std::mt19937 rng(22);
    Workers workers(3);
    const std::size_t n = games.size();
    std::vector<float> floats(n * InputValues);
    // One extra byte lets the byte output begin at an odd offset without running past the end.
    std::vector<std::uint8_t> bytes(n * InputValues + 1);
    std::vector<std::int8_t> statuses(n);
    for (int ply = 0; ply < 48 / GameScale; ++ply) {
      step_codes(games, random_codes(games, rng, workers).data(), statuses.data(), {}, workers);
      if (ply % 13 == 12) reset_games(games, nullptr);
      for (std::size_t i = 0; i < n; ++i) {
        // The frames kept step by step are the ones worked out afresh from the history.
        InputViews fresh;
        fresh.assign(games.games[i].history, rules);
        // The kept views are changed a little at each step and so could drift from the history.
        // Comparing them on every ply stops at the first step that goes wrong.
        REQUIRE_MESSAGE(fresh == games.views[i], "game " << i << " ply " << ply);
      }
      for (const View view : {View::Game, View::Own}) {
        Outputs as_floats, as_bytes;
        as_floats.input = floats.data();
        as_floats.view = as_bytes.view = view;
        as_bytes.input = bytes.data() + 1;  // unaligned on purpose
        as_bytes.input_type = InputType::Bytes;
        REQUIRE(write_outputs(games, as_floats, workers) == NoGame);
        // False when some game's imported frames cannot be held in bytes. The byte comparison is
        // then skipped for the whole batch, while the floats are still checked.
        const bool fit = write_outputs(games, as_bytes, workers) == NoGame;
        for (std::size_t i = 0; i < n; ++i) {
          const std::vector<float> model = model_input(games.games[i], rules, view);
          INFO("game " << i << " ply " << ply << (view == View::Own ? " own view" : " game view"));
          // Compares bit patterns, so even a zero of the wrong sign would count as a difference.
          REQUIRE(std::memcmp(model.data(), &floats[i * InputValues], sizeof(float) * InputValues) == 0);
          if (!fit) continue;
          std::vector<std::uint8_t> model_bytes(InputValues);
          for (std::size_t v = 0; v < InputValues; ++v) model_bytes[v] = model[v] == 1.0f;
          REQUIRE(std::memcmp(model_bytes.data(), &bytes[1 + i * InputValues], InputValues) == 0);
        }
        CHECK((fit || view == View::Game));  // the private input always fits bytes
      }
    }
  }
}

// Everything a step writes and the games it leaves, for comparing two ways of getting there.
struct StepResults {
  std::string state;
  std::vector<std::int8_t> statuses, ends;
  std::vector<float> values, input;
  std::vector<std::uint8_t> mask;
  std::vector<MoveCode> codes;
  std::vector<std::int32_t> counts;

  explicit StepResults(std::size_t n)
      : statuses(n), ends(n), values(n), input(n * InputValues), mask(n * ActionCount), codes(n * MaxLegalMoves),
        counts(n) {}
  // The pointers lead into this object's vectors, so it must stay alive and its vectors keep their
  // size until the step has finished.
  Outputs outputs(View view) {
    return {input.data(), InputType::Float32, mask.data(), codes.data(), counts.data(), view};
  }
  // Compares every member, the state too, so both sides need their state filled in before they are
  // compared.
  bool operator==(const StepResults&) const = default;
};

TEST_CASE("a step that restarts ended games is the step, then a reset of those games, then their outputs") {
  for (const Rules rules : {Rules::Kelvarn, Rules::Dark}) {
    for (const unsigned threads : {1u, 3u, 8u}) {
      INFO((rules == Rules::Dark ? "dark" : "kelvarn") << ", " << threads << " threads");
      BatchGames restarted = random_games(31, 45, 0, rules), stepped = restarted;
      std::mt19937 rng(32);
      Workers workers(threads);
      const std::size_t n = restarted.size();
      std::size_t ended = 0;
      for (int ply = 0; ply < 60; ++ply) {
        // Drawn from one batch and played in both. This works because the two were found equal
        // after the ply before.
        const std::vector<MoveCode> codes = random_codes(stepped, rng, workers);
        const View view = ply % 2 ? View::Own : View::Game;
        StepResults fused(n), apart(n);
        Restarts restarts{true, 40, nullptr, nullptr, fused.ends.data(), fused.values.data()};
        REQUIRE(step_codes(restarted, codes.data(), fused.statuses.data(), fused.outputs(view), workers, restarts) ==
                NoGame);
        REQUIRE(step_codes(stepped, codes.data(), apart.statuses.data(), {}, workers) == NoGame);
        std::vector<std::uint8_t> finished(n);
        for (std::size_t i = 0; i < n; ++i) {
          const Outcome outcome = game_outcome(stepped, i);
          // The game's own outcome comes before the ply limit, so a checkmate on ply 40 is
          // reported as checkmate. Zero means the game goes on.
          apart.ends[i] = outcome != Outcome::Ongoing ? outcome_code(outcome) : stepped.plies[i] >= 40 ? outcome_code(Outcome::PlyLimit) : std::int8_t{0};
          // Maps a score from 0 to 1 onto -1 to 1, so a draw at 0.5 becomes 0. It has to be read
          // before the reset, which replaces the final position.
          apart.values[i] = apart.ends[i] ? 2.0f * game_score(stepped, i, Adjudication::Draw) - 1.0f : 0.0f;
          finished[i] = apart.ends[i] != 0;
          ended += finished[i];
        }
        reset_games(stepped, finished.data());
        // Written after the reset, so a game that ended shows its new starting position here, as
        // the combined step must too.
        REQUIRE(write_outputs(stepped, apart.outputs(view), workers) == NoGame);
        fused.state = bytes_of(restarted);
        apart.state = bytes_of(stepped);
        REQUIRE_MESSAGE(fused == apart, "ply " << ply);
      }
      // Without enough ended games the comparison would say little about restarting.
      CHECK(ended > 20);
    }
  }
}

TEST_CASE("games restart from the positions given, which become their start records, numbered as the bytes keep them") {
  for (const Rules rules : {Rules::Kelvarn, Rules::Dark}) {
    BatchGames games = random_games(41, 30, 0, rules), stepped = games;
    std::mt19937 rng(42);
    Workers workers(4);
    const std::size_t n = games.size();
    const char* fens[] = {"4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", "8/8/8/8/8/8/k7/1QK5 b - - 0 1",
                          "r3k3/8/8/8/8/8/8/4K3 b q - 7 9"};
    std::size_t restarted = 0;
    for (int ply = 0; ply < 40; ++ply) {
      std::vector<GameRecord> given(n);
      std::vector<DarkRecord> given_dark(n);
      for (std::size_t i = 0; i < n; ++i) {
        // The position given to a game changes with the ply: game 0 gets the first, then the
        // second, then the third. Restarting from an earlier ply's record would therefore show.
        given[i] = record_of(fens[(i + static_cast<std::size_t>(ply)) % 3]);
        given_dark[i] = DarkRecord::start(given[i].position, 7);
      }
      // Kept apart so that the comparisons do not depend on what the step leaves in the vectors it
      // was handed.
      const std::vector<GameRecord> copies = given;
      const std::vector<MoveCode> codes = random_codes(games, rng, workers);
      std::vector<std::int8_t> statuses(n), ends(n), plain(n);
      Restarts restarts{true, 25, &given, &given_dark, ends.data(), nullptr};
      REQUIRE(step_codes(games, codes.data(), statuses.data(), {}, workers, restarts) == NoGame);
      REQUIRE(step_codes(stepped, codes.data(), plain.data(), {}, workers) == NoGame);
      CHECK(statuses == plain);
      for (std::size_t i = 0; i < n; ++i) {
        std::string got, want;
        append_record(games.games[i], got);
        if (ends[i] != 0) {
          ++restarted;
          append_record(copies[i], want);
          std::string start;
          append_record(games.start(i), start);
          CHECK(start == want);
          CHECK(games.plies[i] == 0);
          if (rules == Rules::Dark) CHECK(games.dark[i] == given_dark[i]);
          // The other batch has no restarts of its own, so its record, views and dark record are
          // replaced by hand. Its plies and start records are not, which is why only records and
          // views are compared and not the whole bytes.
          stepped.games[i] = copies[i];  // what the other batch is compared with from here on
          stepped.views[i].assign(copies[i].history, rules);
          if (rules == Rules::Dark) stepped.dark[i] = given_dark[i];
        } else {
          append_record(stepped.games[i], want);
        }
        REQUIRE_MESSAGE(got == want, "game " << i << " ply " << ply);
        CHECK(games.views[i] == stepped.views[i]);
      }
      // Every start record is used, in the order of the games that first use it, so the bytes read back.
      std::vector<bool> used(games.starts.size());
      std::uint32_t next = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // A number not met before must be the next one in line: 0, 1, 0, 2 passes, while 0, 2, 1
        // fails at the 2.
        CHECK(games.start_of[i] <= next);
        if (games.start_of[i] == next) ++next;
        used[games.start_of[i]] = true;
      }
      // Every number below next has been used by some game, so equality means that no start record
      // is left over from games that have since restarted.
      CHECK(next == games.starts.size());
      BatchGames back;
      REQUIRE(read_batch(bytes_of(games), back));
      CHECK(bytes_of(back) == bytes_of(games));
    }
    CHECK(restarted > 20);
  }
}

TEST_CASE("a step run in the background is the step run in the foreground, with one thread or many") {
  for (const unsigned threads : {1u, 2u, 5u}) {
    BatchGames background = random_games(51, 70, 4), foreground = background;
    std::mt19937 rng(52);
    // Two separate groups of workers, because the first is busy with the background step while the
    // second runs the foreground one.
    Workers workers(threads), other(threads);
    const std::size_t n = background.size();
    for (int ply = 0; ply < 12; ++ply) {
      const std::vector<MoveCode> codes = random_codes(foreground, rng, other);
      StepResults late(n), now(n);
      Restarts restarts{true, 0, nullptr, nullptr, late.ends.data(), late.values.data()};
      Restarts same{true, 0, nullptr, nullptr, now.ends.data(), now.values.data()};
      // Starts at 0, which would name a refused game, so the later check fails if the background
      // step did not run.
      std::size_t refused = 0;
      // The closure refers to locals of this loop round, so the batch, codes, results and restarts
      // must be left alone until wait_async returns.
      workers.start_async([&] {
        refused = step_codes(background, codes.data(), late.statuses.data(), late.outputs(View::Own), workers,
                             restarts);
      });
      CHECK(workers.async_pending());
      REQUIRE(step_codes(foreground, codes.data(), now.statuses.data(), now.outputs(View::Own), other, same) ==
              NoGame);
      workers.wait_async();
      CHECK_FALSE(workers.async_pending());
      // Read only after the wait, since the background step writes it.
      CHECK(refused == NoGame);
      late.state = bytes_of(background);
      now.state = bytes_of(foreground);
      REQUIRE(late == now);
    }
    workers.start_async([] {});  // left running: the workers wait for it as they stop
  }
}

TEST_CASE("chunks cover every game once, whatever the threads, the games and the chunk length") {
  for (const unsigned threads : {1u, 2u, 7u, 64u}) {
    Workers workers(threads);
    // The sizes include a single game, both sides of 16 and a large odd number. With 64 threads
    // and few games there is less work than there are threads.
    for (const std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{1000}, std::size_t{70001}}) {
      for (const std::size_t min_run : {Workers::MinRun, Workers::SmallWork}) {
        std::vector<std::atomic<int>> seen(n);
        workers.for_ranges(
            n,
            [&](std::size_t begin, std::size_t end) {
              // An empty range would leave the counts right, so it needs a check of its own.
              CHECK(begin < end);
              // Counting rather than marking shows games covered twice as well as games missed.
              // Relaxed order is enough because the counts are read only after for_ranges has
              // returned.
              for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1, std::memory_order_relaxed);
            },
            min_run);
        CHECK(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& c) { return c.load() == 1; }));
      }
    }
  }
}

TEST_CASE("results are the same whatever the number of threads") {
  const Results one = run_with(1);
  // 64 threads are more than the 37 games, so some threads can have nothing to do.
  for (const unsigned threads : {2u, 3u, 8u, 64u}) {
    INFO(threads << " threads");
    const Results many = run_with(threads);
    CHECK(many.state == one.state);
    CHECK(many.statuses == one.statuses);
    // Compared as bytes, so the floats must agree to the last bit and not just closely.
    CHECK(std::memcmp(many.input.data(), one.input.data(), one.input.size() * sizeof(float)) == 0);
    CHECK(many.mask == one.mask);
    CHECK(many.codes == one.codes);
    CHECK(many.counts == one.counts);
    CHECK(many.chosen == one.chosen);
    CHECK(std::memcmp(many.log_probs.data(), one.log_probs.data(), one.log_probs.size() * sizeof(float)) == 0);
  }
}

TEST_CASE("the input as bytes holds the float input's values, and is refused for imported frames it cannot carry") {
  BatchGames games = random_games(9, 30, 5);
  Workers workers(2);
  const std::size_t n = games.size();
  std::vector<float> floats(n * InputValues);
  // Filled with 7, which is neither of the values the byte input uses, so any write into the
  // buffer shows.
  std::vector<std::uint8_t> bytes(n * InputValues + 1, 7);
  Outputs as_floats;
  as_floats.input = floats.data();
  Outputs as_bytes;
  as_bytes.input = bytes.data() + 1;  // unaligned on purpose
  as_bytes.input_type = InputType::Bytes;
  CHECK(write_outputs(games, as_floats, workers) == NoGame);
  std::size_t first_exact = NoGame;
  for (std::size_t i = 0; i < n && first_exact == NoGame; ++i) {
    if (!input_fits_bytes(games.games[i].history)) first_exact = i;
  }
  REQUIRE(first_exact != NoGame);  // random_games imports frames of -0.5, 0.5 and 1.5
  // The refusal names the first game whose frames do not fit.
  CHECK(write_outputs(games, as_bytes, workers) == first_exact);
  // Nothing may be written even for the games before the refused one, so the whole batch has to be
  // checked before any output begins.
  CHECK(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 7; }));
}

TEST_CASE("sampling: greedy takes the best legal index, a game without moves gets index 0, bad logits are refused") {
  BatchGames games;
  games.add_start(record_of("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"));
  games.add_start(record_of("7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"));  // stalemate
  Workers workers(1);
  std::vector<float> logits(2 * ActionCount, 0.0f);
  // Far above every other logit, so greedy choice would take it if illegal actions were not masked
  // out.
  logits[ActionCount - 1] = 100.0f;  // never legal here
  logits[796] = 2.0f;                // e2e4
  const LogitsView view{reinterpret_cast<const unsigned char*>(logits.data()), ActionCount * sizeof(float),
                        sizeof(float)};
  std::int64_t chosen[2];
  float log_probs[2];
  REQUIRE(sample(games, view, {1, 1.0, true}, chosen, log_probs, workers).game == NoGame);
  CHECK(chosen[0] == 796);
  // The first game has 20 legal moves, one with logit 2 and 19 with logit 0. The chance of the
  // chosen one is e^2 / (e^2 + 19), about 0.28, and its logarithm about -1.27.
  CHECK(log_probs[0] == doctest::Approx(2.0 - std::log(std::exp(2.0) + 19.0)));
  CHECK(chosen[1] == 0);
  CHECK(std::isinf(log_probs[1]));
  // The view reads this same buffer, so the change reaches the next call without building a new
  // view.
  logits[405] = std::nanf("");  // g1f3, legal
  CHECK(sample(games, view, {1, 1.0, false}, chosen, log_probs, workers).problem == SampleProblem::NotFinite);
  // Overwrites the first game's logits only, the NaN included. Minus infinity is accepted as a
  // value for a single action, but with every action at it there is nothing left to draw from,
  // hence NoWeight and not NotFinite.
  for (int a = 0; a < ActionCount; ++a) logits[static_cast<std::size_t>(a)] = -INFINITY;
  const SampleRefusal refusal = sample(games, view, {1, 1.0, false}, chosen, log_probs, workers);
  CHECK(refusal.game == 0);
  CHECK(refusal.problem == SampleProblem::NoWeight);
}

}  // namespace
}  // namespace kelvarn::testing
