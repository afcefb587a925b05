"""The training pipeline (kelvarn_rl.train): a tiny run end to end and resumed, its recorded targets against an
independent replay of each game, refusals before any work starts, an actor that dies restarted, and the same run
on Ray (in a namespace with loopback alone, and with an actor on a second host)."""
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("matplotlib")

import kelvarn_batch as kb  # noqa: E402
from kelvarn_rl import checkpoint, train  # noqa: E402
from kelvarn_rl.model import BoardNet, FogNet  # noqa: E402

from support import netns  # noqa: E402

# Two actor processes of two games each, 16-ply games, a search of 4 rounds over 2 positions, a network of 1 block.
TINY = ["--actors", "2", "--games-per-actor", "2", "--max-plies", "16", "--search", "sims=4,dets=2,noise=0.3,tmoves=4",
        "--min-positions", "16", "--batch", "8", "--buffer", "400", "--channels", "8", "--blocks", "1",
        "--eval-games", "2", "--eval-block", "2", "--eval-max-plies", "16", "--quiet"]


def no_partial_files(folder):
    return [p.name for p in Path(folder).rglob("*.partial")] == []


def test_a_tiny_run_learns_evaluates_and_resumes(tmp_path):
    out = tmp_path / "run"
    first = train.main([*TINY, "--out", str(out), "--max-steps", "1"])
    assert not first["interrupted"] and first["counters"]["steps"] == 1
    assert first["counters"]["positions"] >= 16 and first["counters"]["games"] >= 2
    ends = {name: count for name, count in first["counters"].items() if name.startswith("ends/")}
    assert sum(ends.values()) == first["counters"]["games"]  # every self-play game's end counted, once
    names = {p.name for p in out.iterdir()}
    assert {"config.json", "checkpoint.pt", "replay.npz", "best.pt", "elo.json", "elo.png", "evals"} <= names
    assert no_partial_files(out)
    saved = checkpoint.load(out / "checkpoint.pt")
    assert saved["model"] == {"architecture": "boardnet", "channels": 8, "blocks": 1}
    assert isinstance(checkpoint.network(saved), BoardNet)
    curve = json.loads((out / "elo.json").read_text())
    # A point at the start and one at the end, each the network alone and with the search, against the anchors.
    assert [e["point"] for e in curve["evaluations"]] == [0, 1]
    assert {"random", "greedy", "ppo", "net@0", "search@0", "net@1", "search@1"} <= set(curve["ratings"])
    assert curve["ratings"]["random"]["elo"] == 0.0
    assert "net@1 - net@0" in curve["evaluations"][1]["scores"]  # the best so far is an opponent
    assert curve["evaluations"][1]["distinct"].keys() == curve["evaluations"][1]["scores"].keys()
    config = json.loads((out / "config.json").read_text())
    assert config["games_per_actor"] == 2 and config["search"] == "sims=4,dets=2,noise=0.3,tmoves=4"

    second = train.main(["--resume", "--out", str(out), "--max-steps", "2", "--quiet"])
    assert second["counters"]["steps"] == 2
    assert second["counters"]["positions"] >= first["counters"]["positions"]  # the buffer came back with them
    assert [e["point"] for e in second["evaluations"]] == [0, 1, 2]  # the log goes on; one point at its end
    resumed = train.ReplayBuffer.load(out / "replay.npz", 400)
    assert len(resumed) == min(400, second["counters"]["positions"])
    assert no_partial_files(out)


def replay_check(records, rules, games):
    """Replays every recorded game in a batch of its own and checks what was recorded for each move against it."""
    for game in range(games):
        rows = np.flatnonzero(records["game"] == game)
        batch = kb.GameBatch(1, rules=rules)
        for row in rows:
            seen = batch.observe(np.empty((1, 64, 106), np.uint8), view="own")[0]
            mask = batch.legal_mask()[0]
            assert (train.unpack_observations(records["observations"][row]) == seen).all()
            assert (train.unpack_masks(records["masks"][row]) == mask).all()
            assert bool(records["white"][row]) == bool(batch.turn[0])
            policy = train.dense_policy(records["policy_index"][row:row + 1], records["policy_share"][row:row + 1])[0]
            assert (policy[~mask] == 0).all() and abs(policy.sum() - 1) < 1e-2  # the visits, on legal moves only
            assert mask[records["action"][row]]
            assert batch.step_index([records["action"][row]])[0] == kb.PLAYED
        assert batch.plies[0] == records["plies"][game] == len(rows)
        # The result, read from the replayed game alone: a king taken or a mate decides it, a draw is 0, and a game
        # cut off at the ply limit goes to the side with more material.
        outcome = int(batch.outcome[0])
        if outcome == kb.KING_CAPTURED:
            white_result = float(batch.value[0])
        elif outcome == kb.CHECKMATE:
            white_result = -1.0 if batch.turn[0] else 1.0
        elif outcome != kb.ONGOING:
            white_result = 0.0
        else:
            white, black = batch.material[0]
            white_result = float(np.sign(int(white) - int(black)))
        for row in rows:
            expected = white_result if records["white"][row] else -white_result
            assert records["value"][row] == expected


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_the_recorded_targets_match_an_independent_replay(rules):
    config = train.TrainConfig(rules=rules, games_per_actor=3, max_plies=40, search="sims=3,dets=2,noise=0.3,tmoves=6",
                               channels=8, blocks=1)
    actor = train.SelfPlayActor(config, seed=11)
    records = actor.play(lambda: None)
    assert len(records["value"]) == records["plies"].sum() > 0
    replay_check(records, rules, 3)


def numbered_records(first, count):
    """Records whose value is the position's number, the rest of each row filled from it."""
    numbers = np.arange(first, first + count)
    empty = train._empty_records()
    records = {name: np.zeros((count, *array.shape[1:]), array.dtype) for name, array in empty.items()}
    records["value"] = numbers.astype(np.float32)
    records["observations"][:] = (numbers % 251)[:, None, None]
    records["policy_index"][:, 0] = numbers % 4096
    return records


@pytest.mark.parametrize("chunks", [[3, 4, 2], [12], [7, 7, 7]], ids=["filling", "more than it holds at once",
                                                                         "wrapping round twice"])
def test_the_replay_buffer_keeps_the_newest_positions_in_order_and_reads_back(tmp_path, chunks):
    buffer, first = train.ReplayBuffer(8), 0
    for count in chunks:
        buffer.add(numbered_records(first, count))
        first += count
    kept = buffer.ordered()
    newest = np.arange(max(0, first - 8), first)
    assert (kept["value"] == newest).all() and (kept["observations"][:, 0, 0] == newest % 251).all()
    buffer.save(tmp_path / "replay.npz")
    again = train.ReplayBuffer.load(tmp_path / "replay.npz", 8)
    assert all((again.ordered()[name] == kept[name]).all() for name in kept)
    assert no_partial_files(tmp_path)


def test_visit_shares_keep_the_most_visited_moves():
    random = np.random.default_rng(2)
    policy = np.zeros((3, kb.ACTIONS), np.float32)
    policy[0, [5, 9]] = [0.75, 0.25]
    policy[1, 200:200 + train.POLICY_ENTRIES + 20] = random.random(train.POLICY_ENTRIES + 20)
    policy[1] /= policy[1].sum()
    policy[2, 77] = 1.0
    dense = train.dense_policy(*train.sparse_policy(policy))
    assert np.allclose(dense[[0, 2]], policy[[0, 2]], atol=1e-3)
    kept = np.flatnonzero(dense[1])
    assert len(kept) == train.POLICY_ENTRIES and abs(dense[1].sum() - 1) < 1e-2
    assert policy[1, kept].min() >= np.sort(policy[1])[-train.POLICY_ENTRIES]  # the largest, rescaled


def test_weights_published_between_moves_are_taken_up():
    """An actor handed new weights mid-game plays on with them: what it takes up is what was published."""
    config = train.TrainConfig(games_per_actor=2, max_plies=6, search="sims=2,dets=1", channels=8, blocks=1)
    actor = train.SelfPlayActor(config, seed=3)
    other = BoardNet(8, 1)
    published = [train.flat_weights(other)]
    actor.play(lambda: published.pop() if published else None)
    assert not published
    for mine, theirs in zip(actor.net.state_dict().values(), other.state_dict().values()):
        assert torch.equal(mine, theirs)


def fognet_checkpoint(path, rules="kelvarn"):
    torch.save({"format": checkpoint.FORMAT, "version": checkpoint.VERSION, "model": {"architecture": "fognet",
                "width": 8}, "weights": FogNet(8).state_dict(), "options": {"rules": rules}}, path)
    return path


def boardnet_checkpoint(path, rules):
    torch.save({"format": checkpoint.FORMAT, "version": checkpoint.VERSION,
                "model": {"architecture": "boardnet", "channels": 8, "blocks": 1},
                "weights": BoardNet(8, 1).state_dict(), "options": {"rules": rules}}, path)
    return path


@pytest.mark.parametrize("extra, message", [
    (["--batch", "0"], "--batch must be at least 1"),
    (["--rules", "chess"], "--rules must be one of kelvarn, dark"),
    (["--min-positions", "500"], "--min-positions must not exceed --buffer"),
    (["--search", "sims=0"], "--search: simulations, determinizations and capacity must be at least 1"),
    (["--eval-search", "depth=2"], "--eval-search: unknown search option 'depth=2'"),
    (["--resume"], "holds no run"),
    (["--resume", "--force"], "--force starts a new one: give one of them"),
    (["--address", "127.0.0.1:1"], "--address 127.0.0.1:1: no Ray head answers there"),
    (["--address", "nowhere"], "is not HOST:PORT"),
    (["--load", "{fognet}"], "holds the network {'architecture': 'fognet', 'width': 8}, but the run trains"),
    (["--load", "{dark}"], "was trained under the dark rules, but the run plays the kelvarn rules"),
    (["--load", "{garbage}"], "is not a kelvarn_rl checkpoint"),
    (["--load", "{missing}"], "cannot read the checkpoint"),
    (["--config", "{config}"], "unknown options ['games']"),
], ids=["option out of range", "unknown rules", "buffer smaller than its start", "bad search", "bad evaluation search",
        "nothing to resume", "resume and force", "no Ray there", "an address that is none", "another architecture", "other rules",
        "not a checkpoint", "no file", "a config of unknown options"])
def test_bad_input_is_refused_before_any_work(tmp_path, capsys, extra, message):
    files = {"fognet": fognet_checkpoint(tmp_path / "fognet.pt"), "dark": boardnet_checkpoint(tmp_path / "dark.pt", "dark"),
             "garbage": tmp_path / "garbage.pt", "missing": tmp_path / "missing.pt", "config": tmp_path / "c.json"}
    files["garbage"].write_bytes(b"not a checkpoint")
    files["config"].write_text(json.dumps({"games": 3}))
    out = tmp_path / "run"
    with pytest.raises(SystemExit):
        train.main([*TINY, "--out", str(out), *[part.format(**files) for part in extra]])
    assert message in capsys.readouterr().err
    assert not out.exists()  # nothing was started, nothing written


def test_a_run_in_the_folder_is_not_overwritten_unless_forced_and_a_resume_keeps_its_options(tmp_path, capsys):
    out = tmp_path / "run"
    train.main([*TINY, "--out", str(out), "--max-steps", "1"])
    before = (out / "checkpoint.pt").read_bytes()
    for extra, message in ([[], "holds a run already: --resume to go on with it, --force to start a new one"],
                           [["--resume", "--channels", "16"], "--channels is 16 here but 8 in"]):
        with pytest.raises(SystemExit):
            train.main([*TINY, "--out", str(out), *extra])
        assert message in capsys.readouterr().err
    assert (out / "checkpoint.pt").read_bytes() == before
    # --force starts afresh: nothing of the old run is left beside the new one, and what is not a run's stays.
    (out / "evals" / "point-0099.pt").write_bytes(b"an evaluation point of the old run")
    (out / "notes.txt").write_text("mine")
    summary = train.main([*TINY, "--out", str(out), "--max-steps", "1", "--force", "--seed", "1"])
    saved = checkpoint.load(out / "checkpoint.pt")
    assert saved["counters"]["steps"] == 1 and json.loads((out / "config.json").read_text())["seed"] == 1
    assert sorted(p.name for p in (out / "evals").iterdir()) == ["point-0000.pt", "point-0001.pt"]
    assert [e["point"] for e in summary["evaluations"]] == [0, 1]
    assert (out / "notes.txt").read_text() == "mine"


def test_an_actor_that_dies_is_restarted():
    config = train.TrainConfig(games_per_actor=1, max_plies=6, search="sims=2,dets=1", channels=8, blocks=1)
    flat = train.flat_weights(BoardNet(8, 1))
    cpus = sorted(os.sched_getaffinity(0))[:1]
    actors = train.ProcessActors(config, [cpus, cpus], seed=0, flat=flat)
    try:
        deadline = time.monotonic() + 240
        while not actors.receive(0.5) and time.monotonic() < deadline:
            pass
        victim = actors.processes[1]
        os.kill(victim.pid, signal.SIGKILL)
        victim.join(10)
        notes = actors.check()
        assert notes == [f"actor 1 (pid {victim.pid}) died with exit code -9: restarted"]
        assert actors.processes[1].is_alive() and actors.processes[1].pid != victim.pid
        received = []
        deadline = time.monotonic() + 240
        while not any(r["actor"] == 1 for r in received) and time.monotonic() < deadline:
            received += actors.receive(0.5)
        assert any(r["actor"] == 1 for r in received)  # the new actor plays
    finally:
        actors.stop()
    assert not any(p.is_alive() for p in actors.processes)


RAY_RUN = ["-m", "kelvarn_rl.train", *TINY, "--max-steps", "1"]


needs_ray = pytest.mark.skipif(importlib.util.find_spec("ray") is None, reason="needs ray")


@needs_ray
def test_a_ray_run_keeps_to_loopback(tmp_path):
    out = tmp_path / "run"
    try:
        child = netns.run([sys.executable, *RAY_RUN, "--ray", "--out", str(out)], timeout=300)
    except netns.Unavailable as why:
        pytest.skip(str(why))
    assert child.returncode == 0, child.stderr[-3000:]
    saved = checkpoint.load(out / "checkpoint.pt")
    assert saved["counters"]["steps"] == 1 and saved["counters"]["games"] >= 2
    assert set(saved["nodes"]) == {"127.0.0.1"} and sum(saved["nodes"].values()) >= 1  # the local Ray's actors
    assert [e["point"] for e in json.loads((out / "elo.json").read_text())["evaluations"]] == [0, 1]


HEAD_IP, WORKER_IP, PORT = "10.213.8.1", "10.213.8.2", 6381


def can_make_namespaces():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    name = f"kvprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return made


@needs_ray
@pytest.mark.skipif(not can_make_namespaces(), reason="needs root and ip netns")
def test_an_actor_joins_from_a_second_host(tmp_path):
    """A head and a worker in two namespaces joined by a veth pair, one CPU each: the run's two actors, one CPU
    each, play on both hosts."""
    tag = str(os.getpid())[-6:]
    head_ns, worker_ns = f"kvtr{tag}h", f"kvtr{tag}w"
    head_if, worker_if = f"kt{tag}h", f"kt{tag}w"
    env = {**os.environ, "RAY_USAGE_STATS_ENABLED": "0", "PYTHONPATH": os.pathsep.join(sys.path)}
    temp_dirs = {name: Path(f"/tmp/kvtr{tag}{name[0]}") for name in ("head", "worker")}
    started = []

    def run(*command):
        subprocess.run(command, check=True, capture_output=True)

    def inside(namespace, *command):
        return ["ip", "netns", "exec", namespace, *command]

    out = tmp_path / "run"
    try:
        run("ip", "netns", "add", head_ns)
        run("ip", "netns", "add", worker_ns)
        run("ip", "link", "add", head_if, "type", "veth", "peer", "name", worker_if)
        for namespace, interface, address in ((head_ns, head_if, HEAD_IP), (worker_ns, worker_if, WORKER_IP)):
            run("ip", "link", "set", interface, "netns", namespace)
            run("ip", "-n", namespace, "addr", "add", f"{address}/24", "dev", interface)
            run("ip", "-n", namespace, "link", "set", interface, "up")
            run("ip", "-n", namespace, "link", "set", "lo", "up")
        ray_cli = [sys.executable, "-m", "ray.scripts.scripts"]
        nodes = [(head_ns, ["--head", "--port", str(PORT), "--node-ip-address", HEAD_IP,
                            "--include-dashboard", "false"], "head"),
                 (worker_ns, ["--address", f"{HEAD_IP}:{PORT}", "--node-ip-address", WORKER_IP], "worker")]
        for namespace, role, name in nodes:
            log = open(tmp_path / f"{name}.log", "w")
            started.append(subprocess.Popen(
                inside(namespace, *ray_cli, "start", "--block", *role, "--num-cpus", "1", "--disable-usage-stats",
                       "--temp-dir", str(temp_dirs[name])),
                env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
            time.sleep(4 if name == "head" else 0)
        driver = subprocess.run(inside(head_ns, sys.executable, *RAY_RUN, "--address", f"{HEAD_IP}:{PORT}",
                                       "--out", str(out)), env=env, capture_output=True, text=True, timeout=300)
        assert driver.returncode == 0, driver.stderr[-3000:]
        saved = checkpoint.load(out / "checkpoint.pt")
        assert saved["counters"]["steps"] == 1
        assert set(saved["nodes"]) == {HEAD_IP, WORKER_IP}  # an actor on each host
        assert sum(saved["nodes"].values()) >= 1
    finally:
        for process in reversed(started):
            try:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(timeout=30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        for temp_dir in temp_dirs.values():
            for pid in leftover_pids(temp_dir):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            shutil.rmtree(temp_dir, ignore_errors=True)
        for namespace in (head_ns, worker_ns):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)


def leftover_pids(marker):
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if str(marker).encode() in (entry / "cmdline").read_bytes():
                    pids.append(int(entry.name))
            except OSError:
                pass
    return pids
