#!/usr/bin/env python3
"""Whole-process timing of luasv-dump against LuaJIT loading the same file.

    bench/luasv/vs-luajit.py [--runs N] [--records N] [--style game|emit] BUILD_DIR [EXTRA_DUMP ...]

Two files: a one-line file ("X = 1", process start alone) and the file gen-savedvars writes for
--records records (default 20,000). Each round runs every command once on each file, in turn, so
that the load of a shared machine falls on all of them alike; a run's wall time and its CPU time
(user + system, from wait4) are recorded. The table shows medians over the rounds, and the ratio
of LuaJIT's median to each luasv-dump's. EXTRA_DUMP names further luasv-dump binaries to compare
side by side (an older build kept for a before/after comparison).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv):
    """Wall and CPU seconds of one run of argv, output discarded; fails on a non-zero exit."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)}: exit {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime


def which(name):
    for d in os.environ.get("PATH", "").split(os.pathsep):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=101)
    ap.add_argument("--records", type=int, default=20000)
    ap.add_argument("--style", default="game")
    ap.add_argument("build")
    ap.add_argument("extra", nargs="*")
    a = ap.parse_args()

    dumps = [os.path.join(a.build, "bin", "luasv-dump")] + a.extra
    luajit = which("luajit")
    if not luajit:
        sys.exit("luajit not found")
    with tempfile.TemporaryDirectory() as d:
        one = os.path.join(d, "one.lua")
        with open(one, "w") as f:
            f.write("X = 1\n")
        big = os.path.join(d, f"records-{a.records}-{a.style}.lua")
        with open(big, "wb") as f:
            subprocess.run([os.path.join(a.build, "bin", "gen-savedvars"), "--records", str(a.records),
                            "--style", a.style], stdout=f, check=True)
        files = [("one line", one), (f"{a.records} records ({a.style}, {os.path.getsize(big) / 1e6:.1f} MB)", big)]

        def argv(name, path):
            if name == "luajit":
                return [luajit, "-e", f"dofile('{path}')"]
            return [name, path]

        names = dumps + ["luajit"]
        times = {(n, f): ([], []) for n in names for _, f in files}
        for _, f in files:  # warm the page cache and the dynamic loader's caches
            for n in names:
                for _ in range(3):
                    run_once(argv(n, f))
        for _ in range(a.runs):
            for _, f in files:
                for n in names:
                    w, c = run_once(argv(n, f))
                    times[(n, f)][0].append(w)
                    times[(n, f)][1].append(c)

        print(f"median of {a.runs} interleaved runs; load average {os.getloadavg()[0]:.1f} at the end, "
              f"{os.cpu_count()} CPUs")
        print(f"{'file':<34} {'command':<44} {'wall ms':>8} {'cpu ms':>8} {'luajit/this wall':>17} {'cpu':>6}")
        for label, f in files:
            jw = statistics.median(times[("luajit", f)][0])
            jc = statistics.median(times[("luajit", f)][1])
            for n in names:
                w = statistics.median(times[(n, f)][0])
                c = statistics.median(times[(n, f)][1])
                shown = "luajit" if n == "luajit" else os.path.relpath(n)
                print(f"{label:<34} {shown[-44:]:<44} {w * 1e3:8.1f} {c * 1e3:8.1f} {jw / w:17.1f} "
                      f"{jc / c if c else float('inf'):6.1f}")


if __name__ == "__main__":
    main()
