"""The training example's checkpoints: saved every round, a resumed run equal to an uninterrupted one bit for bit,
a new run from given weights, the saved network against the baselines; FogNet's input shapes; the greedy
capturer."""
import importlib.util
import math
import re
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("kelvarn_batch")
torch = pytest.importorskip("torch")

import kelvarn  # noqa: E402
import kelvarn_batch  # noqa: E402
from kelvarn_rl import checkpoint, evaluate  # noqa: E402
from kelvarn_rl.model import FogNet  # noqa: E402
from kelvarn_rl.agents import GreedyAgent, RandomAgent  # noqa: E402

EXAMPLE = Path(__file__).parent.parent / "examples" / "train.py"
TINY = ["--games", "3", "--max-plies", "10", "--eval-games", "4", "--width", "8", "--threads", "1", "--quiet"]


@pytest.fixture(scope="module")
def train():
    if not EXAMPLE.exists():
        pytest.skip("examples/ is not beside this copy of the tests")
    pytest.importorskip("matplotlib")
    pytest.importorskip("tqdm")
    located = importlib.util.spec_from_file_location("train_example", EXAMPLE)
    module = importlib.util.module_from_spec(located)
    located.loader.exec_module(module)
    return module


def assert_equal(left, right, where="checkpoint"):
    """Tensors equal bit for bit, everything else equal, all the way down."""
    if isinstance(left, torch.Tensor):
        assert isinstance(right, torch.Tensor) and left.dtype == right.dtype and torch.equal(left, right), where
    elif isinstance(left, dict):
        assert isinstance(right, dict) and left.keys() == right.keys(), where
        for key in left:
            assert_equal(left[key], right[key], f"{where}[{key!r}]")
    elif isinstance(left, (list, tuple)):
        assert type(left) is type(right) and len(left) == len(right), where
        for number, (a, b) in enumerate(zip(left, right)):
            assert_equal(a, b, f"{where}[{number}]")
    else:
        assert left == right, where


def without_times(saved):
    history = {key: value for key, value in saved["history"].items() if not key.endswith("seconds")}
    return {**saved, "history": history}


@pytest.mark.parametrize("eval_every", [1, 3], ids=["every round evaluated", "the break falls between evaluations"])
def test_a_resumed_run_equals_an_uninterrupted_one(train, tmp_path, eval_every):
    options = [*TINY, "--eval-every", str(eval_every)]
    whole = train.main([*options, "--rounds", "3", "--out", str(tmp_path / "whole")])
    train.main([*options, "--rounds", "2", "--out", str(tmp_path / "split")])
    assert checkpoint.load(tmp_path / "split" / "checkpoint.pt")["round"] == 2
    split = train.main(["--resume", "--rounds", "3", "--threads", "1", "--quiet", "--out", str(tmp_path / "split")])
    assert split["curve"] == whole["curve"] and split["self_play_games"] == whole["self_play_games"] == 9
    saved = [checkpoint.load(tmp_path / run / "checkpoint.pt") for run in ("whole", "split")]
    assert saved[0]["round"] == 3
    assert saved[0]["learner"]["optimizer"]["state"]  # Adam's moments are kept, not only the weights
    assert_equal(*map(without_times, saved))


def test_a_checkpoint_is_written_every_round_and_holds_plain_data(train, tmp_path, monkeypatch):
    rounds, save = [], checkpoint.save

    def recording(path, *arguments):
        save(path, *arguments)
        rounds.append(checkpoint.load(path)["round"])

    monkeypatch.setattr(checkpoint, "save", recording)
    summary = train.main([*TINY, "--rounds", "2", "--out", str(tmp_path)])
    assert rounds == [0, 1, 2]
    saved = checkpoint.load(tmp_path / "checkpoint.pt")
    assert saved["model"] == {"architecture": "fognet", "width": 8} and saved["options"]["lr"] == 0.001 and saved["options"]["rounds"] == 2
    assert saved["learner_config"]["learning_rate"] == 0.001 and saved["learner_config"]["epochs"] == 2
    for part in ("options", "learner_config", "history"):
        checkpoint.plain(saved[part], part)
    assert saved["history"]["curve"] == summary["curve"]
    assert [path.name for path in tmp_path.iterdir() if path.name.startswith("checkpoint")] == ["checkpoint.pt"]


def test_the_saved_network_scores_what_the_run_measured(train, tmp_path, capsys):
    """The evaluation command on the checkpoint, with the seed the run used for its last point, plays the same
    games: the checkpoint holds the network that was measured."""
    summary = train.main([*TINY, "--rounds", "1", "--eval-games", "6", "--seed", "5", "--out", str(tmp_path)])
    capsys.readouterr()
    results = evaluate.main([str(tmp_path / "checkpoint.pt"), "--games", "6", "--seed", str(5 * 7919 + 1)])
    last = summary["curve"][-1]
    assert results["random"] == {key: last[key] for key in results["random"]}
    assert set(results) == {"random", "greedy"}
    printed = capsys.readouterr().out
    assert "after 1 rounds" in printed and "random" in printed and "greedy" in printed
    # "capture", the greedy capturer's old name here, still asks for it.
    alias = evaluate.main([str(tmp_path / "checkpoint.pt"), "--games", "6", "--seed", str(5 * 7919 + 1),
                           "--opponent", "capture", "--opponent", "greedy"])
    assert alias == {"greedy": results["greedy"]}


@pytest.mark.parametrize("form", ["checkpoint", "state_dict"])
def test_load_starts_a_new_run_from_the_weights(train, tmp_path, form):
    train.main([*TINY, "--rounds", "1", "--out", str(tmp_path / "first")])
    source = tmp_path / "first" / "checkpoint.pt"
    if form == "state_dict":
        torch.save(checkpoint.load(source)["weights"], tmp_path / "weights.pt")
        source = tmp_path / "weights.pt"
    # No --width: the weights decide it.
    train.main([arg for arg in TINY if arg not in ("--width", "8")] + ["--rounds", "0", "--load", str(source),
                                                                       "--out", str(tmp_path / "second")])
    first = checkpoint.load(tmp_path / "first" / "checkpoint.pt")
    second = checkpoint.load(tmp_path / "second" / "checkpoint.pt")
    assert second["round"] == 0 and second["options"]["load"] == str(source)
    assert_equal(first["weights"], second["weights"], "weights")
    assert not second["learner"]["optimizer"]["state"]  # a new run: a fresh optimiser


@pytest.mark.parametrize("arguments, message", [
    (["--resume", "--lr", "0.01"], "lr is 0.01 here but 0.001"),
    (["--resume", "--width", "16"], "width is 16 here but 8"),
    (["--resume", "--ray"], "ray is True here but False"),
    (["--resume", "--rounds", "0"], "has 1 rounds already"),
    (["--resume", "--load", "OUT/checkpoint.pt"], "give one of them"),
    (["--load", "OUT/checkpoint.pt", "--width", "16"], "width is 16 here but 8"),
    (["--load", "OUT/missing.pt"], "No such file"),
    (["--load", "OUT/summary.json"], "is not a kelvarn_rl checkpoint"),
    ([], "holds a run's checkpoint already: --resume continues that run, --force"),
    (["--load", "OUT/checkpoint.pt"], "holds a run's checkpoint already"),
], ids=["resume with another learning rate", "resume with another width", "resume on Ray", "resume backwards",
        "resume and load", "load into another width", "load a missing file", "load a file of another kind",
        "a new run over another", "load into the run it came from"])
def test_resume_and_load_refuse_what_would_not_be_exact(train, tmp_path, capsys, arguments, message):
    train.main([*TINY, "--rounds", "1", "--out", str(tmp_path)])
    before = (tmp_path / "checkpoint.pt").read_bytes()
    capsys.readouterr()
    with pytest.raises(SystemExit):
        train.main([argument.replace("OUT", str(tmp_path)) for argument in arguments] + ["--out", str(tmp_path)])
    assert message in capsys.readouterr().err
    assert (tmp_path / "checkpoint.pt").read_bytes() == before


def test_force_starts_a_new_run_over_another(train, tmp_path):
    train.main([*TINY, "--rounds", "1", "--out", str(tmp_path)])
    train.main([*TINY, "--rounds", "0", "--force", "--out", str(tmp_path)])
    assert checkpoint.load(tmp_path / "checkpoint.pt")["round"] == 0


def test_resume_needs_a_checkpoint(train, tmp_path, capsys):
    with pytest.raises(SystemExit):
        train.main(["--resume", "--out", str(tmp_path)])
    assert "cannot resume" in capsys.readouterr().err


def test_quiet_hides_only_the_progress_bar(train, tmp_path, capsys):
    train.main([*TINY, "--rounds", "1", "--out", str(tmp_path)])
    out, err = capsys.readouterr()
    assert out.splitlines() == (tmp_path / "summary.txt").read_text().splitlines()
    assert "round  score" in out and "rounds:" not in err


def test_the_curve_explains_its_lines(train):
    figure = train.curve_figure([{"round": 0, "score": 0.5}, {"round": 2, "score": 0.9}], "title")
    labels = [text.get_text() for text in figure.axes[0].get_legend().get_texts()]
    assert any(label.startswith("0.5:") for label in labels) and any(label.startswith("0.75:") for label in labels)


class Runs:
    """A class a pickle names: what a checkpoint must never make torch.load build."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (Path.touch, (self.marker,))


@pytest.mark.parametrize("content", ["object", "garbage", "empty", "other tensors"])
def test_a_file_that_is_no_checkpoint_is_refused_unrun(tmp_path, content):
    path, marker = tmp_path / "file.pt", tmp_path / "ran"
    if content == "object":
        torch.save({"format": checkpoint.FORMAT, "version": checkpoint.VERSION, "weights": Runs(marker)}, path)
    elif content == "other tensors":
        torch.save({"layer.weight": torch.zeros(3, 4)}, path)
    else:
        path.write_bytes(b"" if content == "empty" else b"not a checkpoint at all")
    with pytest.raises(ValueError, match="not a kelvarn_rl checkpoint|not a FogNet's or a BoardNet's weights"):
        checkpoint.load(path)
    assert not marker.exists()


def test_plain_refuses_objects():
    with pytest.raises(TypeError, match=r"options\['out'\] is a PosixPath"):
        checkpoint.plain({"rounds": 3, "out": Path("x")}, "options")


@pytest.mark.parametrize("shape", [(64, 105), (106, 64), (1, 1, 64, 106), (6784,), (2, 64, 105)])
def test_fognet_says_the_shape_it_wants(shape):
    with pytest.raises(ValueError, match=re.escape(f"(B, 64, 106) or (64, 106), not {shape}")):
        FogNet(8)(torch.zeros(shape))


def test_each_index_gets_the_logit_of_its_own_squares_and_piece():
    """The logit of a from-to index is the network's score of its from-row and to-row, and a promotion's that of its
    from-row and piece, where kelvarn_batch.index_squares places them: so the policy scores the move the index is."""
    net = FogNet(8).eval()
    x = torch.rand(3, 64, 106)
    with torch.inference_mode():
        logits, _value = net(x)
        h = net.mix(net.square(x) + net.board(net.square(x).mean(dim=1, keepdim=True)))
        pairs = torch.einsum("bfd,btd->bft", net.origin(h), net.target(h)) / math.sqrt(net.width)
        pieces = net.promotion(h)
    origins, targets, promotions = kelvarn_batch.index_squares(np.arange(4352))
    moves = promotions < 0
    assert torch.allclose(logits[:, moves], pairs[:, origins[moves], targets[moves]], atol=1e-6)
    assert torch.allclose(logits[:, ~moves], pieces[:, origins[~moves], promotions[~moves]], atol=1e-6)


def test_fognet_takes_one_unbatched_input():
    net = FogNet(8).eval()
    game = kelvarn.SelfPlayGame()
    game.apply("e2e4")
    x = game.encode()
    with torch.inference_mode():
        logits, value = net(x)
        one_logits, one_value = net(x[None])
        batched_logits, batched_value = net(torch.stack([torch.zeros_like(x), x]))
    assert logits.shape == (4352,) and value.shape == ()
    assert torch.equal(logits, one_logits[0]) and torch.equal(value, one_value[0])
    assert torch.allclose(logits, batched_logits[1], atol=1e-6) and torch.allclose(value, batched_value[1], atol=1e-6)


@pytest.mark.parametrize("fen, best", [
    ("4k3/8/8/p3q3/3P4/1N6/8/7K w - - 0 1", "d4e5"),
    ("4k3/8/8/r7/8/8/8/R2nK3 w - - 0 1", "a1a5"),
    ("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6"),
    ("4k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8q"),
    ("7k/8/8/8/3p4/4Q3/8/4K3 b - - 0 1", "d4e3"),
    ("4k3/8/8/8/8/8/8/R3K3 w - - 0 1", None),
], ids=["the queen, not the pawn", "the rook, not the knight", "en passant", "a queen's promotion",
        "black, on mirrored rows", "nothing to take: at random"])
def test_the_greedy_capturer_takes_the_most_it_sees(fen, best):
    batch = kelvarn_batch.GameBatch.from_fens([fen] * 16)
    masks = batch.legal_mask()
    chosen = GreedyAgent(0).act(np.arange(16), batch.observe(), masks)
    if best is None:
        assert masks[0, chosen].all() and len(set(chosen.tolist())) > 4
    else:
        assert chosen.tolist() == [kelvarn.SelfPlayGame(fen).action_index(best)] * 16


def test_the_greedy_capturer_beats_a_random_player():
    result = evaluate.match(GreedyAgent, RandomAgent, games=20, max_plies=60, seed=0)
    assert result["score"] > 0.75


def test_a_dark_run_keeps_its_rules_and_view_and_the_evaluation_uses_them(train, tmp_path, capsys):
    summary = train.main([*TINY, "--rounds", "1", "--rules", "dark", "--view", "game", "--out", str(tmp_path)])
    saved = checkpoint.load(tmp_path / "checkpoint.pt")
    assert (saved["options"]["rules"], saved["options"]["view"]) == ("dark", "game")
    assert (summary["rules"], summary["view"]) == ("dark", "game")
    capsys.readouterr()
    evaluate.main([str(tmp_path / "checkpoint.pt"), "--games", "4", "--opponent", "random"])
    assert "dark rules, view game" in capsys.readouterr().out
    with pytest.raises(SystemExit):  # a resumed run keeps its rules
        train.main(["--resume", "--rounds", "2", "--rules", "kelvarn", "--threads", "1", "--quiet",
                    "--out", str(tmp_path)])


def test_a_run_trains_on_the_private_view_under_the_kelvarn_rules_by_default(train, tmp_path):
    train.main([*TINY, "--rounds", "0", "--out", str(tmp_path)])
    options = checkpoint.load(tmp_path / "checkpoint.pt")["options"]
    assert (options["rules"], options["view"]) == ("kelvarn", "own")
