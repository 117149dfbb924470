#!/usr/bin/env python3
"""A slow link on this machine, for the loader's tests and the benchmark.

A network namespace of its own whose loopback (MTU 1500, as on a real
network) passes every packet through a token bucket filter (tc tbf), so
both directions of any connection inside it share the given rate. The
namespace lives as long as the holder process and whatever was started in
it: nothing is left behind when any of them dies.

    link_sim.py hold --rate 40mbit       prints "READY <pid>" once set up (or
                                         "UNAVAILABLE <why>" and exits 3), then
                                         holds the namespace until its stdin
                                         reaches EOF
    link_sim.py enter PID -- CMD ...     runs CMD in the holder's namespace
                                         (exec: CMD keeps this process id)
    link_sim.py stats PID                what the filter passed, as JSON:
                                         {"bytes": N, "packets": N, "drops": N}
    link_sim.py run --rate R -- CMD ...  CMD in a namespace of its own

Imported, Link does the same from Python. It needs root, or unprivileged
user namespaces (it then maps the caller to root inside); where neither is
allowed it says why.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

MTU = 1500
# The queue a burst may wait in. TCP keeps it short on its own (small
# queues), so this only bounds the worst case.
LATENCY = "100ms"


def parse_rate(text):
    """Bits per second of "40mbit", "400Mbit", "1gbit" or a plain number."""
    match = re.fullmatch(r"(\d+(?:\.\d+)?)\s*([kmg]?)(bit)?", text.strip().lower())
    if not match:
        raise ValueError(f"not a rate: {text!r}")
    return float(match.group(1)) * {"": 1, "k": 1e3, "m": 1e6, "g": 1e9}[match.group(2)]


def burst_bytes(rate_bits):
    """Bucket size: ten full frames at least, else 2 ms of the rate. Big
    enough that the bucket never caps the rate below the one asked for
    (the kernel refills it from a high-resolution timer), small enough that
    no noticeable amount passes faster than the rate."""
    return max(10 * (MTU + 14), int(rate_bits / 8 * 0.002))


class LinkUnavailable(RuntimeError):
    """No namespace can be made here; the message says why."""


TOOLS = {"unshare": "util-linux", "nsenter": "util-linux", "ip": "iproute2", "tc": "iproute2"}


def _missing_tools():
    return [f"{tool} ({package})" for tool, package in TOOLS.items() if shutil.which(tool) is None]


def _unshare_prefix():
    if os.geteuid() == 0:
        return ["unshare", "--net"]
    return ["unshare", "--net", "--map-root-user"]


def _enter_prefix(pid):
    if os.geteuid() == 0:
        return ["nsenter", f"--net=/proc/{pid}/ns/net", "--"]
    return ["nsenter", "-t", str(pid), "--user", "--net", "--preserve-credentials", "--"]


def _set_up(rate):
    """Inside the new namespace: loopback up at MTU 1500 behind the bucket."""
    bits = parse_rate(rate)
    for argv in (["ip", "link", "set", "lo", "mtu", str(MTU), "up"],
                 ["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", f"{int(bits)}bit",
                  "burst", str(burst_bytes(bits)), "latency", LATENCY]):
        result = subprocess.run(argv, capture_output=True, text=True)
        if result.returncode != 0:
            raise LinkUnavailable(f"{' '.join(argv)}: {result.stderr.strip() or result.returncode}")


class Link:
    """A held namespace with a rate-limited loopback; close() or the end of
    this process lets it go."""

    def __init__(self, rate):
        self.rate_bits = parse_rate(rate)
        missing = _missing_tools()
        if missing:
            raise LinkUnavailable("missing " + ", ".join(missing))
        self._holder = subprocess.Popen(
            _unshare_prefix() + [sys.executable, os.path.abspath(__file__), "_inside", rate],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self._holder.stdout.readline().strip()
        if not line.startswith("READY "):
            self._holder.stdin.close()
            self._holder.wait()
            why = line.removeprefix("UNAVAILABLE ") or self._holder.stderr.read().strip()
            raise LinkUnavailable(why or f"the namespace holder exited with {self._holder.returncode}")
        self.pid = self._holder.pid

    def command(self, argv):
        """argv run inside the namespace; it keeps the process id it is
        started with, so it can be signalled and timed as itself."""
        return _enter_prefix(self.pid) + [str(a) for a in argv]

    def stats(self):
        """What the bucket has passed so far, both directions, headers
        included: {"bytes", "packets", "drops"}."""
        out = subprocess.run(self.command(["tc", "-s", "-j", "qdisc", "show", "dev", "lo"]),
                             capture_output=True, text=True, check=True).stdout
        qdisc = next(q for q in json.loads(out) if q.get("kind") == "tbf")
        return {"bytes": qdisc["bytes"], "packets": qdisc["packets"], "drops": qdisc["drops"]}

    def close(self):
        if self._holder.poll() is None:
            self._holder.stdin.close()
            self._holder.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    hold = sub.add_parser("hold")
    hold.add_argument("--rate", required=True)
    enter = sub.add_parser("enter")
    enter.add_argument("pid", type=int)
    enter.add_argument("argv", nargs=argparse.REMAINDER)
    stats = sub.add_parser("stats")
    stats.add_argument("pid", type=int)
    run = sub.add_parser("run")
    run.add_argument("--rate", required=True)
    run.add_argument("argv", nargs=argparse.REMAINDER)
    inside = sub.add_parser("_inside")
    inside.add_argument("rate")
    inside.add_argument("argv", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    strip = lambda argv: argv[1:] if argv[:1] == ["--"] else argv

    if args.command == "_inside":
        # Runs as the first process of the new namespace.
        try:
            _set_up(args.rate)
        except LinkUnavailable as e:
            print(f"UNAVAILABLE {e}", flush=True)
            sys.exit(3)
        if args.argv:
            os.execvp(strip(args.argv)[0], strip(args.argv))
        print(f"READY {os.getpid()}", flush=True)
        while sys.stdin.buffer.read1(4096):
            pass
    elif args.command == "hold":
        try:
            link = Link(args.rate)
        except LinkUnavailable as e:
            print(f"UNAVAILABLE {e}", flush=True)
            sys.exit(3)
        print(f"READY {link.pid}", flush=True)
        while sys.stdin.buffer.read1(4096):
            pass
        link.close()
    elif args.command == "enter":
        argv = _enter_prefix(args.pid) + strip(args.argv)
        os.execvp(argv[0], argv)
    elif args.command == "stats":
        link = Link.__new__(Link)
        link.pid = args.pid
        print(json.dumps(link.stats()))
    elif args.command == "run":
        if _missing_tools():
            sys.exit("UNAVAILABLE missing " + ", ".join(_missing_tools()))
        argv = _unshare_prefix() + [sys.executable, os.path.abspath(__file__), "_inside", args.rate, "--"] + strip(args.argv)
        os.execvp(argv[0], argv)


if __name__ == "__main__":
    main()
