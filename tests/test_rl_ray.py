"""Self-play on Ray, each Ray in network namespaces of its own (support.netns): a local two-CPU Ray against the same
workers in-process, what a local start connects to, and a cluster of two hosts made of namespaces."""
import functools
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("kelvarn_batch")
pytest.importorskip("torch")
if importlib.util.find_spec("ray") is None:
    pytest.skip("needs ray", allow_module_level=True)
# Ray is imported in the tests' bodies, once init_ray has started it: a local start must be the first to import it.

from kelvarn_rl.distributed import RaySelfPlay, SelfPlayWorker  # noqa: E402
from kelvarn_rl.model import FogNet, weights  # noqa: E402
from kelvarn_rl.selfplay import Trajectories  # noqa: E402
from support import netns  # noqa: E402

GAMES, PLIES = 3, 12


# A factory the actors can import: the weights they play with are the ones broadcast to them.
tiny_net = functools.partial(FogNet, width=16)


def assert_same(left: Trajectories, right: Trajectories):
    for name in Trajectories.__dataclass_fields__:
        assert np.array_equal(getattr(left, name), getattr(right, name)), name


@netns.isolated
def test_two_rounds_on_a_local_ray_match_the_workers_in_process(monkeypatch):
    # Neither a cluster named in the environment nor the machine's outside address draws a local start away.
    monkeypatch.setenv("RAY_ADDRESS", f"{netns.OUTSIDE}:6379")
    net = tiny_net()
    state = weights(net)
    selfplay = RaySelfPlay(tiny_net, actors=2, games_per_actor=GAMES, max_plies=PLIES, num_cpus=2, seed=4)
    import ray

    try:
        assert [node["NodeManagerAddress"] for node in ray.nodes()] == ["127.0.0.1"]
        assert netns.listening() and netns.listening() <= netns.LOOPBACK
        rounds = [selfplay.play(state), selfplay.play(None)]
    finally:
        selfplay.shutdown()
    assert not ray.is_initialized()
    # Actor k is seeded 1000 * seed + k and round r resets its games: the same workers in this process give the
    # same games, move for move.
    workers = [SelfPlayWorker(tiny_net, GAMES, PLIES, seed=4000 + k) for k in range(2)]
    for number, played in enumerate(rounds):
        assert played.game_count == 2 * GAMES
        assert played.masks[np.arange(len(played)), played.actions].all()
        assert_same(played, Trajectories.concatenate([worker.play(state, number) for worker in workers]))
    assert not np.array_equal(rounds[0].actions, rounds[1].actions)  # each round samples afresh


# A local start with the CPUs of `taskset -c` (two of them, where there are two) and a round of self-play.
# Run only through netns.run: in a network namespace of its own with loopback alone, under strace.
SELFPLAY = textwrap.dedent("""
    import json, os
    cpus = sorted(os.sched_getaffinity(0))[:2]
    os.sched_setaffinity(0, cpus)
    from kelvarn_rl.distributed import RaySelfPlay
    from kelvarn_rl.model import FogNet, weights
    selfplay = RaySelfPlay(lambda: FogNet(width=16), actors=len(cpus), games_per_actor=2, max_plies=8)
    import ray
    given = ray.cluster_resources()["CPU"]
    played = selfplay.play(weights(FogNet(width=16)))
    selfplay.shutdown()
    print(json.dumps({"cpus": len(cpus), "given": given, "games": played.game_count}))
""")


def test_a_local_start_connects_to_loopback_alone(tmp_path):
    trace = tmp_path / "trace"
    try:
        child = netns.run(netns.strace_command(trace, [sys.executable, "-c", SELFPLAY]))
    except netns.Unavailable as why:
        pytest.skip(str(why))
    assert child.returncode == 0, child.stderr[-3000:]
    report = json.loads(child.stdout.splitlines()[-1])
    assert report == {"cpus": report["cpus"], "given": report["cpus"], "games": 2 * report["cpus"]}
    addresses = netns.inet_addresses(trace.read_text())
    assert any(address in netns.LOOPBACK for address, _ in addresses)  # the record is live: Ray's own calls are in it
    assert [(address, port) for address, port in addresses if address not in netns.LOOPBACK] == []


# Ray imported before a local start: it has read the switch to 127.0.0.1 unset, and found the outside address.
# Run only through netns.run, in a network namespace with loopback alone.
REFUSAL = textwrap.dedent("""
    import os
    os.environ.pop("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", None)
    import ray
    from kelvarn_rl.distributed import init_ray
    try:
        init_ray()
    except RuntimeError as error:
        print(ray.is_initialized(), error)
""")


def test_a_local_start_refuses_a_ray_imported_before():
    try:
        child = netns.run([sys.executable, "-c", REFUSAL])
    except netns.Unavailable as why:
        pytest.skip(str(why))
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.startswith(f"False Ray was imported before init_ray could keep it to this machine, and would "
                                   f"start on {netns.OUTSIDE}:"), child.stdout


# The two hosts: network namespaces joined by a veth pair, with addresses of their own.
HEAD_IP, WORKER_IP, PORT = "10.213.7.1", "10.213.7.2", 6379


def can_make_namespaces():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    name = f"kvprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return made


# Run only inside the head's namespace, whose veth pair reaches the worker's namespace and nothing else.
DRIVER = textwrap.dedent(f"""
    import json, ray
    from kelvarn_rl.distributed import RaySelfPlay
    from kelvarn_rl.model import FogNet, weights
    selfplay = RaySelfPlay(lambda: FogNet(width=16), actors=2, games_per_actor=2, max_plies=8,
                           address="{HEAD_IP}:{PORT}", scheduling="SPREAD")
    played = selfplay.play(weights(FogNet(width=16)))
    print(json.dumps({{"actors": selfplay.node_ids(), "games": played.game_count,
                      "nodes": {{n["NodeID"]: n["NodeManagerAddress"] for n in ray.nodes() if n["Alive"]}}}}))
    selfplay.shutdown()
    ray.shutdown()
""")


@pytest.mark.skipif(not can_make_namespaces(), reason="needs root and ip netns")
def test_a_run_spans_two_hosts(tmp_path):
    tag = str(os.getpid())[-6:]
    head_ns, worker_ns = f"kvrl{tag}h", f"kvrl{tag}w"
    head_if, worker_if = f"kv{tag}h", f"kv{tag}w"
    env = {**os.environ, "RAY_USAGE_STATS_ENABLED": "0", "PYTHONPATH": os.pathsep.join(sys.path)}
    # Ray's socket paths must stay short, so each host's temp dir is made directly under /tmp.
    temp_dirs = {name: Path(f"/tmp/kvrl{tag}{name[0]}") for name in ("head", "worker")}
    started: list[subprocess.Popen] = []

    def run(*command):
        subprocess.run(command, check=True, capture_output=True)

    def in_namespace(namespace, *command):
        return ["ip", "netns", "exec", namespace, *command]

    try:
        run("ip", "netns", "add", head_ns)
        run("ip", "netns", "add", worker_ns)
        run("ip", "link", "add", head_if, "type", "veth", "peer", "name", worker_if)
        for namespace, interface, address in ((head_ns, head_if, HEAD_IP), (worker_ns, worker_if, WORKER_IP)):
            run("ip", "link", "set", interface, "netns", namespace)
            run("ip", "-n", namespace, "addr", "add", f"{address}/24", "dev", interface)
            run("ip", "-n", namespace, "link", "set", interface, "up")
            run("ip", "-n", namespace, "link", "set", "lo", "up")
        ray_cli = [sys.executable, "-m", "ray.scripts.scripts"]  # Ray's command, run by this interpreter
        nodes = [(head_ns, ["--head", "--port", str(PORT), "--node-ip-address", HEAD_IP,
                            "--include-dashboard", "false"], "head"),
                 (worker_ns, ["--address", f"{HEAD_IP}:{PORT}", "--node-ip-address", WORKER_IP], "worker")]
        for namespace, role_args, name in nodes:
            log = open(tmp_path / f"{name}.log", "w")
            started.append(subprocess.Popen(
                in_namespace(namespace, *ray_cli, "start", "--block", *role_args, "--num-cpus", "1",
                             "--disable-usage-stats",
                             "--temp-dir", str(temp_dirs[name])),
                env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
            time.sleep(4 if name == "head" else 0)
        script = tmp_path / "driver.py"
        script.write_text(DRIVER)
        driver = subprocess.run(in_namespace(head_ns, sys.executable, str(script)), env=env, capture_output=True,
                                text=True, timeout=180)
        assert driver.returncode == 0, driver.stderr[-3000:] + "".join(
            (tmp_path / f"{name}.log").read_text()[-2000:] for name in ("head", "worker"))

        report = json.loads(driver.stdout.strip().splitlines()[-1])
        assert report["games"] == 4
        assert sorted(report["nodes"].values()) == [HEAD_IP, WORKER_IP]
        assert sorted(report["nodes"][node] for node in report["actors"]) == [HEAD_IP, WORKER_IP]
    finally:
        for process in reversed(started):
            try:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(timeout=30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        # Ray's processes that outlived their parent: ours are the ones whose command line names our temp dirs.
        for temp_dir in temp_dirs.values():
            for pid in leftover_pids(temp_dir):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            shutil.rmtree(temp_dir, ignore_errors=True)
        for namespace in (head_ns, worker_ns):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)


def leftover_pids(marker: Path) -> list[int]:
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if str(marker).encode() in (entry / "cmdline").read_bytes():
                    pids.append(int(entry.name))
            except OSError:
                pass
    return pids
