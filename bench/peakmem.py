#!/usr/bin/env python3
"""Runs a command and reports its wall time, max RSS and peak anonymous memory.

    bench/peakmem.py OUT COMMAND [ARGS...]

writes "SECONDS MAXRSS_KIB PEAK_ANON_KIB" to OUT (standard output and
standard error of COMMAND pass through) and exits with COMMAND's status.

Max RSS is the kernel's figure for the command and the descendants it waited
for (wait4's ru_maxrss, as GNU time reports it); it counts the pages of
mapped input files too. Peak anonymous memory leaves those out: RssAnon of
/proc/PID/status (heap, stacks, private anonymous mappings, copy-on-write
pages), summed over the command and its descendants, polled every 5 ms; the
highest sum seen is the peak. A peak that lasts less than a poll can be
missed, which matters little for builds whose big allocations live for
seconds.
"""
import os
import subprocess
import sys
import time

POLL = 0.005
RESCAN = 0.25  # how often the set of descendants is looked up again


def rss_anon_kib(pid):
    try:
        with open("/proc/%d/status" % pid, "rb") as f:
            for line in f:
                if line.startswith(b"RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(root):
    parent = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces; the fields after it do not.
        fields = stat[stat.rfind(b")") + 2:].split()
        parent[int(name)] = int(fields[1])
    found, frontier = [root], [root]
    while frontier:
        p = frontier.pop()
        for child, par in parent.items():
            if par == p:
                found.append(child)
                frontier.append(child)
    return found


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    out, command = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    child = subprocess.Popen(command)
    peak = 0
    pids = [child.pid]
    last_scan = start
    status = None
    while True:
        waited, status, usage = os.wait4(child.pid, os.WNOHANG)
        if waited == child.pid:
            break
        now = time.monotonic()
        if now - last_scan >= RESCAN:
            pids = descendants(child.pid)
            last_scan = now
        peak = max(peak, sum(rss_anon_kib(p) for p in pids))
        time.sleep(POLL)
    seconds = time.monotonic() - start
    with open(out, "w") as f:
        f.write("%.2f %d %d\n" % (seconds, usage.ru_maxrss, peak))
    if os.WIFEXITED(status):
        return os.WEXITSTATUS(status)
    return 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main())
