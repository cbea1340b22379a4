"""The kernel recorder: the kernel's own record of the run's SIGUSR1,
when each one was generated, whether it found one already pending, and
when it was delivered.

strace stamps a send at its call's entry and an arrival at the delivery
stop, both late or early by its own lag, and cannot see whether a send
found the signal pending. The kernel's tracepoints can: they are read
from a tracing instance of our own, so that the global tracing state and
anyone else's instances are left alone.
"""

import math
import os
import re
from collections.abc import Iterator
import signal
import threading
import time

from . import notes
from .notes import Record

PREFIX = "pizza-timeline-"
TRACEFS = ("/sys/kernel/tracing", "/sys/kernel/debug/tracing")
SIGUSR1 = 10
EVENTS = {
    "signal/signal_generate": f"sig == {SIGUSR1}",
    "signal/signal_deliver": f"sig == {SIGUSR1}",
    # Execs find the program's process below the recorder, and forks tie
    # the namespace's pids to the kernel's, even for a process that ended
    # before anyone could look at it.
    "sched/sched_process_exec": None,
    "sched/sched_process_fork": None,
}
BUFFER_KB = 1024	# per CPU: drained every few milliseconds while the run goes on
CHUNK = 1 << 16
# A task's name is at most 15 bytes, but any bytes: the patterns hold it
# to that length, so that a name cannot pass for the fields after it.
HEAD = re.compile(rb" *.{0,16}?-(\d+) +\[\d+\] +(?:\S+ +)?(\d+\.\d+): (\w+): (.*)", re.S)
GENERATE = re.compile(rb"sig=10 errno=-?\d+ code=-?\d+ comm=.{0,16} pid=(\d+) grp=\d+ "
                      rb"res=(\d+)", re.S)
FORK = re.compile(rb"comm=.{0,16} pid=(\d+) child_comm=.{0,16} child_pid=(\d+)", re.S)
EXEC = re.compile(rb"filename=.* pid=(\d+) old_pid=\d+", re.S)
CALIBRATION = re.compile(rb"sig=10 errno=0 code=-6 comm=.{0,16} pid=(\d+) grp=\d+ res=1", re.S)
ALREADY_PENDING = 2	# the signal_generate result of a merged send


def find_tracefs() -> str | None:
    """Where tracefs is mounted, even where this user may not look in."""
    for root in TRACEFS:
        try:
            os.stat(os.path.join(root, "instances"))
        except PermissionError:
            return root
        except OSError:
            continue
        return root
    return None


def remove_stale(instances: str) -> None:
    """Instances of tools that died without removing theirs (kill -9)."""
    try:
        names = os.listdir(instances)
    except OSError:
        return
    for name in names:
        pid = name[len(PREFIX):]
        if name.startswith(PREFIX) and pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            try:
                os.rmdir(os.path.join(instances, name))
            except OSError:
                pass


def clock_offset() -> float:
    """Seconds to add to CLOCK_MONOTONIC to get the epoch's time: the
    tightest of a few readings, so that it is off by microseconds."""
    best = (math.inf, 0.0)
    for _ in range(20):
        before = time.monotonic()
        wall = time.time()
        after = time.monotonic()
        if after - before < best[0]:
            best = (after - before, wall - (before + after) / 2)
    return best[1]


class Instance:
    """A tracing instance of our own: its settings, its pipe, its losses."""

    def __init__(self, root: str) -> None:
        self.root = root
        self.pipe: int | None = None

    def create(self) -> None:
        """Makes the instance and opens its pipe; tracing is not on yet."""
        os.mkdir(self.root)
        self.set("trace_clock", "mono")
        self.set("buffer_size_kb", str(BUFFER_KB))
        for event, filter_ in EVENTS.items():
            if filter_:
                self.set(f"events/{event}/filter", filter_)
            self.set(f"events/{event}/enable", "1")
        self.pipe = os.open(os.path.join(self.root, "trace_pipe"), os.O_RDONLY | os.O_NONBLOCK)

    def set(self, name: str, value: str) -> None:
        with open(os.path.join(self.root, name), "w") as f:
            f.write(value)

    def chunks(self) -> Iterator[bytes]:
        """What the kernel has recorded so far, without waiting for more."""
        if self.pipe is None:
            return
        while True:
            try:
                data = os.read(self.pipe, CHUNK)
            except OSError:	# BlockingIOError too: nothing more for now
                return
            if not data:
                return
            yield data

    def stop(self) -> None:
        try:
            self.set("tracing_on", "0")
        except OSError:
            pass

    def overruns(self) -> int:
        lost = 0
        try:
            cpus = os.listdir(os.path.join(self.root, "per_cpu"))
        except OSError:
            return 0
        for cpu in cpus:
            try:
                with open(os.path.join(self.root, "per_cpu", cpu, "stats")) as f:
                    for line in f:
                        name, _, value = line.partition(":")
                        if name in ("overrun", "commit overrun", "dropped events"):
                            lost += int(value)
            except (OSError, ValueError):
                continue
        return lost

    def remove(self) -> None:
        if self.pipe is not None:
            os.close(self.pipe)
            self.pipe = None
        try:
            os.rmdir(self.root)
        except OSError:
            pass


class KernelRecord:
    """Records SIGUSR1 in an instance of our own while the run goes on."""

    def __init__(self) -> None:
        self.instance: Instance | None = None
        self.record = Record(recorder=os.getpid())
        self.rest = b""
        self.offset = 0.0
        self.root_pid: int | None = None
        self.skip = 0
        self.lost = 0	# events the kernel had to drop: the record is then no good
        self.calibration: list[bytes] | None = None

    @classmethod
    def start(cls) -> "tuple[KernelRecord | None, str | None]":
        """The record, started; or None and why it cannot be had here."""
        tracefs = find_tracefs()
        if tracefs is None:
            return None, "tracefs is not mounted"
        instances = os.path.join(tracefs, "instances")
        if not os.access(instances, os.W_OK):
            return None, "tracefs is not ours to write"
        self = cls()
        try:
            self.instance = Instance(os.path.join(instances, f"{PREFIX}{os.getpid()}"))
            self.instance.create()
            self.offset = clock_offset()
            self.set("tracing_on", "1")
            ours = self.names_our_pids()
        except OSError as e:
            self.close()
            return None, f"tracefs: {e.strerror}"
        if not ours:
            self.close()
            return None, "tracefs counts the pids of another PID namespace than ours"
        # Only where pids are the kernel's can a dead owner be told.
        remove_stale(instances)
        return self, None

    def names_our_pids(self) -> bool:
        """Whether the kernel's pids are ours: tracefs names them as the
        first PID namespace does, which is ours only outside any other. A
        SIGUSR1 ignored, sent to ourselves by tgkill (code -6, which no run
        uses), tells who the kernel says we are."""
        self.calibration = []
        old = signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        try:
            signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        finally:
            signal.signal(signal.SIGUSR1, old)
        # Others may calibrate beside us: only our own pid says yes; in
        # another namespace it never comes, and the wait ends.
        deadline = time.monotonic() + 2
        found = []
        while os.getpid() not in found and time.monotonic() < deadline:
            self.drain()
            for line in self.calibration:
                head = HEAD.fullmatch(line)
                m = CALIBRATION.fullmatch(head.group(4)) if head else None
                if head and m and head.group(1) == m.group(1):
                    found.append(int(m.group(1)))
            self.calibration.clear()
            time.sleep(0.01)
        self.calibration = None
        return os.getpid() in found

    def set(self, name: str, value: str) -> None:
        assert self.instance is not None, "set before start"
        self.instance.set(name, value)

    def drain(self) -> None:
        """Reads what the kernel has recorded so far, so that its buffer
        never fills."""
        if self.instance is None:
            return
        for data in self.instance.chunks():
            lines = (self.rest + data).split(b"\n")
            self.rest = lines.pop()
            for line in lines:
                self.take(line)

    def take(self, line: bytes) -> None:
        if self.calibration is not None:	# before the run: only our own signal
            self.calibration.append(line)
            return
        head = HEAD.fullmatch(line)
        if not head:
            return
        pid, t, event, body = head.groups()
        t = float(t) + self.offset
        if event == b"signal_generate" and (m := GENERATE.fullmatch(body)):
            merged = int(m.group(2)) == ALREADY_PENDING
            self.record.sends.append((t, int(pid), int(m.group(1)), merged))
        elif event == b"signal_deliver" and body.startswith(b"sig=10 "):
            self.record.arrivals.append((t, int(pid)))
        elif event == b"sched_process_fork" and (m := FORK.fullmatch(body)):
            self.record.forks.append((int(m.group(1)), int(m.group(2))))
        elif event == b"sched_process_exec" and (m := EXEC.fullmatch(body)):
            self.record.execs.append(int(m.group(1)))

    def follow(self, root: int, skip: int) -> None:
        """Names the run's top: root is the recorder's child, and the
        program is the process of the first exec below root after skip
        others (of the tools that hold the run)."""
        self.root_pid, self.skip = root, skip

    def close(self) -> None:
        """Stops, reads the rest, removes the instance: whatever happened."""
        if self.instance is None:
            return
        self.instance.stop()
        self.drain()
        self.lost = self.instance.overruns()
        self.instance.remove()
        self.instance = None

    def notes(self) -> list[str]:
        """The record as lines for the trace, only what concerns the run;
        none if the kernel dropped some of it."""
        if self.lost:
            return []
        return run_notes(self.record, self.root_pid, self.skip)


def run_notes(r: Record, root: int | None, skip: int) -> list[str]:
    """The notes of what r holds of the run below root."""
    ours = {root}
    for parent, child in r.forks:
        if parent in ours:
            ours.add(child)
    out = [notes.kernel(r.recorder, skip)]
    out += [notes.kernel_exec(pid) for pid in r.execs if pid in ours]
    out += [notes.kernel_fork(p, c) for p, c in r.forks if p in ours]
    out += [notes.kernel_send(t, s, d, m) for t, s, d, m in r.sends
            if d in ours and (s in ours or s == r.recorder)]
    out += [notes.kernel_arrival(t, pid) for t, pid in r.arrivals if pid in ours]
    return out
