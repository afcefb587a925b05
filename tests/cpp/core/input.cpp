// The 64 x 106 network input written by write_input: frames, padding, orientation, castling columns, and caller
// frames kept bit for bit.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "game/record.h"
#include "rules/play_move.h"
#include "support.h"

namespace kelvarn::testing {
namespace {

using Frame = std::array<float, FrameValues>;

// A frame from the mover's pieces and the opponent's visible ones (square name, plane), and the visible squares.
Frame frame_of(Side mover, std::initializer_list<std::pair<const char*, int>> pieces,
               std::initializer_list<std::string_view> visible) {
  Frame frame{};
  // XOR with 56 flips the three rank bits and keeps the file, so for Black e8 (60) lands in the
  // row of e1 (4).
  const int flip = mover == White ? 0 : 56;
  const auto at = [&](Square s, int plane) -> float& {
    return frame[static_cast<std::size_t>((s ^ flip) * FramePlanes + plane)];
  };
  const SquareSet seen = squares(visible);
  // Visibility is taken only from the list, never worked out from the pieces, so a caller must
  // also name the squares its own pieces stand on.
  for (Square s = 0; s < 64; ++s) at(s, HiddenPlane) = contains(seen, s) ? 0.0f : 1.0f;
  // A bare piece kind is the mover's plane; the opponent's planes are 6 + kind.
  for (const auto& [name, plane] : pieces) at(square(name), plane) = 1.0f;
  return frame;
}

struct Input {
  // The buffer must have its full size before the constructor body runs, as write_input fills it
  // through a bare pointer.
  std::vector<float> values = std::vector<float>(InputValues);

  explicit Input(const GameRecord& record) { write_input(record, values.data()); }
  // The private input under the rules given.
  Input(const GameRecord& record, Rules rules) { write_own_input(record, rules, values.data()); }

  // Frame block j (0 the oldest) as a frame.
  Frame block(int j) const {
    Frame frame{};
    for (int r = 0; r < InputRows; ++r) {
      // Each row is one square and holds that square's planes for all eight frames in turn, so a
      // frame lies scattered over 64 slices. With 13 planes and 106 columns, row 2 of block 3
      // starts at 2 * 106 + 3 * 13 = 251.
      std::memcpy(&frame[static_cast<std::size_t>(r * FramePlanes)],
                  &values[static_cast<std::size_t>(r * InputColumns + j * FramePlanes)], sizeof(float) * FramePlanes);
    }
    return frame;
  }
  std::pair<float, float> castling(int row) const {
    // The two castling columns follow the 8 * 13 = 104 frame columns of the row.
    const auto at = static_cast<std::size_t>(row * InputColumns + InputFrames * FramePlanes);
    return {values[at], values[at + 1]};
  }
};

bool same_bits(const Frame& a, const Frame& b) { return std::memcmp(a.data(), b.data(), sizeof(Frame)) == 0; }
bool same_bits(const Input& a, const Input& b) {
  return std::memcmp(a.values.data(), b.values.data(), sizeof(float) * InputValues) == 0;
}

Frame unpacked(const PackedFrame& packed) {
  Frame frame{};
  for (int r = 0; r < InputRows; ++r) {
    if (const int code = packed.code(r)) frame[static_cast<std::size_t>(r * FramePlanes + code - 1)] = 1.0f;
  }
  return frame;
}

// The frame of the position in FEN text as its side to move sees it: the model of each private frame.
Frame seen_by_mover(std::string_view fen, Rules rules) { return unpacked(make_frame(from_fen(fen), rules)); }

int pieces_in_mover_planes(const Frame& frame) {
  int count = 0;
  for (int r = 0; r < InputRows; ++r) {
    for (int plane = 0; plane < 6; ++plane) count += frame[static_cast<std::size_t>(r * FramePlanes + plane)] == 1.0f;
  }
  return count;
}

GameRecord record_at(std::string_view fen) {
  GameRecord record{History{}, from_fen(fen)};
  // The starting position needs its own saved frame, since play saves only the positions that
  // follow a move.
  save_history_state(record);
  return record;
}

void play(GameRecord& record, std::string_view text) {
  const BoardMove m = move(text);
  REQUIRE(move_problem(record.position, m) == MoveProblem::None);
  play_move(record.position, m);
  // Saved after the move, when the turn has passed, so successive frames show the board from
  // alternating sides.
  save_history_state(record);
}

// The start position as its mover sees it: own pieces on ranks 1 and 2, ranks 3 and 4 seen empty, the rest hidden.
Frame start_frame() {
  return frame_of(White,
                  {{"a1", Rook}, {"b1", Knight}, {"c1", Bishop}, {"d1", Queen}, {"e1", King}, {"f1", Bishop},
                   {"g1", Knight}, {"h1", Rook}, {"a2", Pawn}, {"b2", Pawn}, {"c2", Pawn}, {"d2", Pawn},
                   {"e2", Pawn}, {"f2", Pawn}, {"g2", Pawn}, {"h2", Pawn}},
                  {"a1", "b1", "c1", "d1", "e1", "f1", "g1", "h1", "a2", "b2", "c2", "d2", "e2", "f2", "g2", "h2",
                   "a3", "b3", "c3", "d3", "e3", "f3", "g3", "h3", "a4", "b4", "c4", "d4", "e4", "f4", "g4", "h4"});
}

constexpr const char* Start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -";

TEST_CASE("the start position: its frame eight times, and both castling rights in rows 0 and 1") {
  const Input input(record_at(Start));
  for (int j = 0; j < InputFrames; ++j) CHECK_MESSAGE(same_bits(input.block(j), start_frame()), "block " << j);
  CHECK(input.castling(0) == std::pair{1.0f, 1.0f});
  CHECK(input.castling(1) == std::pair{1.0f, 1.0f});
  for (int r = 2; r < InputRows; ++r) CHECK(input.castling(r) == std::pair{0.0f, 0.0f});
}

TEST_CASE("Black to move: ranks mirrored so that Black's pieces fill the first rows, and Black's own rights") {
  // With ranks mirrored the start position looks the same from either side.
  const Input input(record_at("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b Kq -"));
  CHECK(same_bits(input.block(InputFrames - 1), start_frame()));
  CHECK(input.castling(0) == std::pair{0.0f, 0.0f});
  CHECK(input.castling(1) == std::pair{1.0f, 1.0f});

  const Input lone(record_at("4k3/8/8/8/8/8/8/4K3 b - -"));
  // The king sees its own square and its five neighbours. White's king on e1 is out of sight, so
  // it appears in no plane.
  CHECK(same_bits(lone.block(InputFrames - 1),
                  frame_of(Black, {{"e8", King}}, {"e8", "d8", "f8", "d7", "e7", "f7"})));
}

TEST_CASE("fewer than eight frames: the oldest fills the front, the newest is the last block") {
  GameRecord record = record_at("4k3/8/8/8/8/8/4P3/4K3 w - -");
  play(record, "e2e4");
  play(record, "e8d8");
  const Input input(record);
  const Frame oldest = frame_of(White, {{"e1", King}, {"e2", Pawn}},
                                {"e1", "e2", "e3", "d3", "f3", "e4", "d1", "f1", "d2", "f2"});
  // Three frames are saved, so blocks 0 to 5 all hold the oldest: five copies as padding and the
  // frame itself.
  for (int j = 0; j < InputFrames - 2; ++j) CHECK_MESSAGE(same_bits(input.block(j), oldest), "block " << j);
  // This frame was saved with Black to move, and it keeps Black's view and mirrored ranks although
  // White is to move when the input is written.
  CHECK(same_bits(input.block(6), frame_of(Black, {{"e8", King}}, {"e8", "d8", "f8", "d7", "e7", "f7"})));
  CHECK(same_bits(input.block(7), frame_of(White, {{"e1", King}, {"e4", Pawn}},
                                           {"e1", "e4", "e5", "d5", "f5", "d1", "f1", "d2", "e2", "f2"})));
  for (int r = 0; r < InputRows; ++r) CHECK(input.castling(r) == std::pair{0.0f, 0.0f});
}

TEST_CASE("an opposing piece on a seen square shows in the opponent's planes") {
  GameRecord record = record_at(Start);
  play(record, "e2e4");
  play(record, "e7e5");
  const Frame newest = Input(record).block(InputFrames - 1);
  const auto value = [&](std::string_view name, int plane) {
    // No rank flip is needed here, as White is to move in the newest frame.
    return newest[static_cast<std::size_t>(square(name) * FramePlanes + plane)];
  };
  CHECK(value("e5", 6 + Pawn) == 1.0f);   // seen by the pawn on e4, whatever stands there
  CHECK(value("e5", HiddenPlane) == 0.0f);
  CHECK(value("a6", HiddenPlane) == 0.0f);  // the f1 bishop's diagonal opened
  CHECK(value("h5", HiddenPlane) == 0.0f);  // and the queen's
  CHECK(value("e6", HiddenPlane) == 1.0f);
  // A black pawn does stand on d7, but no white piece sees that square, so its plane must not give
  // it away.
  CHECK(value("d7", 6 + Pawn) == 0.0f);
}

TEST_CASE("caller frames keep their exact bits: negative zero, NaN payloads, subnormals, infinities") {
  Frame exact{};
  constexpr std::array<std::uint32_t, 6> patterns{0x80000000u, 0x7fc12345u, 0xff812345u, 0x00000001u,
                                                   0xff800000u, 0x3f000000u};
  // The 13 planes of a row leave remainder 1 when divided by the 6 patterns, so the patterns shift
  // by one plane from row to row and each plane meets all of them.
  for (std::size_t i = 0; i < exact.size(); ++i) exact[i] = std::bit_cast<float>(patterns[i % patterns.size()]);

  // record_at would save the start position first; here the caller's frame has to be the older
  // one, so that it also fills the padding.
  GameRecord record{History{}, from_fen(Start)};
  record.history.push_exact(exact);
  save_history_state(record);
  const Input input(record);
  for (int j = 0; j < InputFrames - 1; ++j) CHECK_MESSAGE(same_bits(input.block(j), exact), "block " << j);
  CHECK(same_bits(input.block(InputFrames - 1), start_frame()));

  // Nine frames later the caller's frame has left the ring.
  for (int i = 0; i < 4; ++i) {
    // Both knights go out and come back, so the position repeats after four plies and the same
    // moves stay playable. Four rounds save 16 frames, twice what the input shows.
    play(record, "g1f3");
    play(record, "g8f6");
    play(record, "f3g1");
    play(record, "f6g8");
  }
  CHECK_FALSE(same_bits(Input(record).block(0), exact));
}

// ---- The private input -------------------------------------------------------------------------------------

TEST_CASE("the private input: each frame is the mover's own view of that position, oldest repeated in front") {
  GameRecord record = record_at(Start);
  for (const char* m : {"e2e4", "e7e5", "g1f3", "b8c6"}) play(record, m);
  // The positions of the five frames, with White (to move now) to move in each.
  constexpr const char* Past[] = {
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -",
      "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq -",
      "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq -",
      "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -",
      "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq -",
  };
  for (const Rules rules : {Rules::Kelvarn, Rules::Dark}) {
    const Input own(record, rules);
    for (int j = 0; j < InputFrames; ++j) {
      const int past = j < 3 ? 0 : j - 3;
      CHECK_MESSAGE(same_bits(own.block(j), seen_by_mover(Past[past], rules)), "block " << j);
    }
    for (int r = 0; r < 2; ++r) CHECK(own.castling(r) == std::pair{1.0f, 1.0f});
  }
  // The game's input shows, one ply back, Black's view: all sixteen black pieces; the private one White's own.
  CHECK(pieces_in_mover_planes(Input(record).block(6)) == 16);
  CHECK(pieces_in_mover_planes(Input(record, Rules::Kelvarn).block(6)) == 16);
  CHECK(same_bits(Input(record).block(7), Input(record, Rules::Kelvarn).block(7)));

  // One ply on, Black sees every frame from its side, mirrored.
  play(record, "f1c4");
  const Input black(record, Rules::Kelvarn);
  CHECK(same_bits(black.block(6),
                  seen_by_mover("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq -", Rules::Kelvarn)));
  CHECK(same_bits(black.block(0),
                  seen_by_mover("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq -", Rules::Kelvarn)));
}

TEST_CASE("under the dark rules the game's frames and the private ones see by dark sight") {
  // After e2e4 Black's d4 pawn may take en passant.  Black saw that position with the capture (its square e3 and
  // the pawn on e4); White, who had just moved, sees it as it stands with White to move, no capture in it: e3,
  // which only d2's capture reaches, stays unseen.
  GameRecord record = record_at("4k3/8/8/8/3p4/8/3PP3/4K3 w - -");
  play(record, "e2e4");
  play(record, "e8d8");
  const Input white(record, Rules::Dark);
  CHECK(same_bits(white.block(6), seen_by_mover("4k3/8/8/8/3pP3/8/3P4/4K3 w - -", Rules::Dark)));
  CHECK(white.block(6)[static_cast<std::size_t>(square("e3") * FramePlanes + HiddenPlane)] == 1.0f);
  CHECK(same_bits(white.block(5), seen_by_mover("4k3/8/8/8/3p4/8/3PP3/4K3 w - -", Rules::Dark)));

  play(record, "e1f1");
  const Input black(record, Rules::Dark);
  const Frame with_capture = seen_by_mover("4k3/8/8/8/3pP3/8/3P4/4K3 b - e3", Rules::Dark);
  CHECK(same_bits(black.block(5), with_capture));
  const auto at = [](std::string_view name, int plane) {  // in Black's orientation
    return static_cast<std::size_t>((square(name) ^ 56) * FramePlanes + plane);
  };
  CHECK(with_capture[at("e3", HiddenPlane)] == 0.0f);
  CHECK(with_capture[at("e4", 6 + Pawn)] == 1.0f);
  CHECK(same_bits(black.block(6), seen_by_mover("3k4/8/8/8/3pP3/8/3P4/4K3 b - -", Rules::Dark)));

  // The game's input under the dark rules: each frame as its own mover saw it then.
  Input game(record);
  PackedFrames dark_frames;
  dark_frames.assign(record.history, Rules::Dark);
  write_input(record.position, record.history, dark_frames, game.values.data());
  CHECK(same_bits(game.block(5), with_capture));
  CHECK(same_bits(game.block(6), seen_by_mover("3k4/8/8/8/3pP3/8/3P4/4K3 w - -", Rules::Dark)));
  CHECK(same_bits(game.block(7), black.block(7)));
}

TEST_CASE("the private input of imported frames: nothing seen, but the newest stands for the current position") {
  Frame exact{};
  for (std::size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<float>(i % 7);
  const Frame unseen = unpacked(UnseenFrame);
  for (int r = 0; r < InputRows; ++r) CHECK(unseen[static_cast<std::size_t>(r * FramePlanes + HiddenPlane)] == 1.0f);

  GameRecord record{History{}, from_fen(Start)};
  record.history.push_exact(exact);
  record.history.push_exact(exact);
  const Input fresh(record, Rules::Kelvarn);
  for (int j = 0; j < InputFrames - 1; ++j) CHECK_MESSAGE(same_bits(fresh.block(j), unseen), "block " << j);
  CHECK(same_bits(fresh.block(7), start_frame()));
  CHECK(same_bits(Input(record).block(7), exact));  // the game's input keeps the caller's values

  play(record, "e2e4");
  const Input after(record, Rules::Dark);
  for (int j = 0; j < InputFrames - 1; ++j) CHECK_MESSAGE(same_bits(after.block(j), unseen), "block " << j);
  CHECK(same_bits(after.block(7), seen_by_mover("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq -",
                                                Rules::Dark)));
}

TEST_CASE("no leak: games that differ only in what the mover never saw give it the same private input") {
  // The a8 rook and the b8 knight stay out of White's sight throughout; in the second game the rook stands on b8
  // and the knight is gone.
  for (const Rules rules : {Rules::Kelvarn, Rules::Dark}) {
    GameRecord a = record_at("rn2k3/pppppppp/8/8/8/8/PPPPPPPP/4K3 w - -");
    GameRecord b = record_at("1r2k3/pppppppp/8/8/8/8/PPPPPPPP/4K3 w - -");
    for (const char* m : {"e2e4", "h7h6", "d2d4", "g7g6", "c2c3"}) {
      play(a, m);
      play(b, m);
    }
    play(a, "h6h5");
    play(b, "h6h5");
    CHECK(same_bits(Input(a, rules), Input(b, rules)));
    CHECK_FALSE(same_bits(Input(a), Input(b)));  // the game's input shows Black's pieces one ply back
  }
}

}  // namespace
}  // namespace kelvarn::testing
