"""What each benchmark does before it imports NumPy or torch, and the CPUs it reports.

    sys.path.insert(0, HERE)
    import machine
    machine.pin_blas_threads()   # before NumPy and torch are imported
    print(machine.cpus_text())   # "2 of 16 cores" under taskset -c 0,1
"""
import os

# The thread pools of the BLAS libraries NumPy and torch may use (OpenBLAS, MKL, BLIS, Accelerate), of OpenMP (torch's
# own pool follows it) and of NumExpr.
BLAS_THREADS = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
                "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")


def pin_blas_threads():
    """One thread for each of those pools, in this process and the ones it starts: the benchmarks time kelvarn's
    threads and processes, not a pool that OpenBLAS starts beside them on every core.  The libraries read these once,
    when they load, so this must run before NumPy or torch is imported."""
    for name in BLAS_THREADS:
        os.environ[name] = "1"


def usable_cpus():
    """The CPUs this process may run on: its affinity mask (smaller than the machine under taskset or a container's
    CPU set), or the machine's count where there are no affinity masks."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def cpus_text():
    usable, total = usable_cpus(), os.cpu_count()
    return f"{usable} cores" if usable == total else f"{usable} of {total} cores"
