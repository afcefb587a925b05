"""Network namespaces with loopback alone, for everything in the tests and benchmarks that opens sockets (Ray).

A namespace made here has no interface but `lo`.  `lo` is up, and besides 127.0.0.1 and ::1 it carries OUTSIDE, a
stand-in for the machine's outside address, with the default route onto `lo`: Ray's guess at this machine's address
finds OUTSIDE, as it finds a laptop's Wi-Fi address, yet every packet sent to any address stays in the namespace
(one for a foreign address is dropped there).  Where it can, the namespace has its own process IDs too, so that
whatever a test leaves running dies with it.

- `isolated` makes a test run in a child pytest inside a new namespace, and skip where none can be made, saying
  why.  The body runs only where `only_loopback()` holds: the child's marker, set by hand outside a namespace, makes
  the test fail, never run.
- `command` / `run` run any command (a script, a benchmark, strace around one) in a new namespace.
- `strace_command` and `inet_addresses` record and read what a command connects and sends to.

Everything here is the standard library's, so the benchmarks use it too."""
import functools
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

OUTSIDE = "10.213.9.1"
LOOPBACK = frozenset({"127.0.0.1", "::1", "::ffff:127.0.0.1"})
MARK = "KELVARN_LOOPBACK_NAMESPACE"  # in the environment of the child pytest that `isolated` starts
SETUP = (f"ip link set lo up && ip addr add {OUTSIDE}/32 dev lo && ip route add default dev lo src {OUTSIDE}"
         ' && exec "$@"')
CHECK = "import socket, sys; sys.exit([n for _, n in socket.if_nameindex()] != ['lo'])"


class Unavailable(Exception):
    """No network namespace can be made here; the message says why."""


def only_loopback() -> bool:
    """Whether this process's network namespace has no interface but `lo`."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


@functools.cache
def _prefix() -> tuple[str, ...] | str:
    """The unshare command that makes a namespace, or why none can be made."""
    if not sys.platform.startswith("linux"):
        return "network namespaces are Linux's"
    unshare, ip = shutil.which("unshare"), shutil.which("ip")
    if unshare is None or ip is None:
        return "needs unshare (util-linux) and ip (iproute2)"
    # Root needs no user namespace; anyone else is root inside a user namespace of their own.
    users = [(), ("--user", "--map-root-user")] if os.geteuid() == 0 else [("--user", "--map-root-user")]
    error = ""
    for user in users:
        for processes in (("--pid", "--fork", "--mount-proc"), ()):
            prefix = (unshare, *user, "--net", *processes)
            probe = subprocess.run([*prefix, "sh", "-c", SETUP, "sh", sys.executable, "-c", CHECK],
                                   capture_output=True, text=True)
            if probe.returncode == 0:
                return prefix
            error = (probe.stderr.strip().splitlines() or [f"exit status {probe.returncode}"])[-1]
    return f"cannot make a network namespace here: {error}"


def command(argv: list[str]) -> list[str]:
    """`argv`, run in a new namespace; raises Unavailable."""
    prefix = _prefix()
    if isinstance(prefix, str):
        raise Unavailable(prefix)
    return [*prefix, "sh", "-c", SETUP, "sh", *argv]


def run(argv: list[str], timeout: float = 600, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Runs `argv` in a new namespace and returns its exit status and output (text); kills everything it started if it
    outlives `timeout`.  Raises Unavailable."""
    process = subprocess.Popen(command(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise AssertionError(f"{argv[:4]} ran past {timeout} s:\n{out[-3000:]}\n{err[-3000:]}") from None
    return subprocess.CompletedProcess(argv, process.returncode, out, err)


def isolated(test):
    """Runs the test in a child pytest inside a new namespace (the fixtures it names are made there); skips where no
    namespace can be made."""
    import pytest

    @functools.wraps(test)
    def wrapper(*args, **kwargs):
        if os.environ.get(MARK):
            if not only_loopback():
                pytest.fail(f"{MARK} is set, but this process can reach interfaces besides lo: not run")
            return test(*args, **kwargs)
        with tempfile.TemporaryDirectory() as work:
            report = Path(work) / "report.xml"
            try:
                child = run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--junit-xml={report}",
                             f"{Path(test.__code__.co_filename).resolve()}::{test.__name__}"],
                            env={**os.environ, MARK: "1"})
            except Unavailable as why:
                pytest.skip(str(why))
            skipped = ElementTree.parse(report).getroot().find(".//skipped") if report.exists() else None
            if child.returncode == 0 and skipped is not None:
                pytest.skip(f"in its namespace: {skipped.get('message')}")
            assert child.returncode == 0, f"in its namespace:\n{child.stdout[-6000:]}\n{child.stderr[-3000:]}"

    return wrapper


def strace_command(trace: Path, argv: list[str]) -> list[str]:
    """`argv` under strace, which writes every connect and send of it and of all it starts to `trace`; raises
    Unavailable where strace is missing.  A seccomp filter, where strace and the kernel have one, stops the traced
    processes on those calls alone, which makes a traced Ray start about three times faster."""
    strace = shutil.which("strace")
    if strace is None:
        raise Unavailable("needs strace (apt-get install strace)")
    calls = ["-f", "-qq", "-e", "trace=connect,sendto,sendmsg,sendmmsg", "-o", str(trace)]
    fast = subprocess.run([strace, "--seccomp-bpf", *calls[:4], "-o", os.devnull, "true"], capture_output=True)
    return [strace, *(["--seccomp-bpf"] if fast.returncode == 0 and not fast.stderr else []), *calls, *argv]


# strace writes a socket address as {sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr("169.254.169.254")}
# or {sa_family=AF_INET6, sin6_port=htons(53), sin6_flowinfo=..., inet_pton(AF_INET6, "::1", &sin6_addr), ...}.
INET = re.compile(r'sa_family=AF_INET6?, sin6?_port=htons\((\d+)\),[^}]*?'
                  r'(?:inet_addr|inet_pton)\((?:AF_INET6, )?"([^"]+)"')


def inet_addresses(trace: str) -> list[tuple[str, int]]:
    """Every (address, port) of an internet socket address in an strace record, in order, repeats kept; raises
    ValueError if one is written in a form not read here, so that none goes unseen."""
    found = [(address, int(port)) for port, address in INET.findall(trace)]
    if len(found) != trace.count("sa_family=AF_INET"):
        raise ValueError(f"{trace.count('sa_family=AF_INET') - len(found)} internet addresses of the record not read")
    return found


def listening() -> set[str]:
    """The addresses that TCP sockets of this network namespace listen on (from /proc/self/net)."""
    addresses = set()
    for name in ("tcp", "tcp6"):
        path = Path("/proc/self/net") / name
        if not path.exists():
            continue
        for line in path.read_text().splitlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "0A":  # LISTEN
                # Each 32-bit word of the address is written as a little-endian hex number.
                words = bytes.fromhex(local.split(":")[0])
                raw = b"".join(words[i:i + 4][::-1] for i in range(0, len(words), 4))
                addresses.add(socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6, raw))
    return addresses
