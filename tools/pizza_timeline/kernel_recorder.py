"""The kernel recorder. Where strace records the run, the kernel's own
record of the run's SIGUSR1 beside it; where the kernel may record it
all, the whole run from tracepoints alone (record, at the end).

The record of SIGUSR1:
when each one was generated, whether it found one already pending, and
when it was delivered.

strace stamps a send at its call's entry and an arrival at the delivery
stop, both late or early by its own lag, and cannot see whether a send
found the signal pending. The kernel's tracepoints can: they are read
from a tracing instance of our own, so that the global tracing state and
anyone else's instances are left alone.
"""

import ctypes
import errno
import fcntl
import math
import os
import re
import signal
import socket
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from typing import IO

from . import notes, privilege
from .events import printable
from .kernel_pages import Formats, Lines, PageError, pages_of
from .notes import Record
from .recorder import END_GRACE, LOOK, REFRESH, Recorded, Waker, descendants, processes, reap, send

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
BUFFER_KB = 1024  # per CPU: drained every few milliseconds while the run goes on
CHUNK = 1 << 16
# A task's name is at most 15 bytes, but any bytes: the patterns hold it
# to that length, so that a name cannot pass for the fields after it.
GETPPID = re.compile(rb" *.{0,16}?-(\d+) +\[\d+\] +(?:\S+ +)?\d+\.\d+: sys_getppid\(\)", re.S)
HEAD = re.compile(rb" *.{0,16}?-(\d+) +\[\d+\] +(?:\S+ +)?(\d+\.\d+): (\w+): (.*)", re.S)
GENERATE = re.compile(
    rb"sig=10 errno=-?\d+ code=-?\d+ comm=.{0,16} pid=(\d+) grp=\d+ " rb"res=(\d+)", re.S
)
FORK = re.compile(rb"comm=.{0,16} pid=(\d+) child_comm=.{0,16} child_pid=(\d+)", re.S)
EXEC = re.compile(rb"filename=.* pid=(\d+) old_pid=\d+", re.S)
CALIBRATION = re.compile(rb"sig=10 errno=0 code=-6 comm=.{0,16} pid=(\d+) grp=\d+ res=1", re.S)
ALREADY_PENDING = 2  # the signal_generate result of a merged send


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
        pid = name[len(PREFIX) :].split("-")[0]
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
        # Once sealed, every file the run needs, opened while the tool
        # could: it may have become the user who called sudo since.
        self.files: dict[str, int] = {}
        self.sealed = False
        self.clean = False  # nothing traced since the buffer was emptied
        self.keeper: socket.socket | None = None  # to root's keeper, who removes us
        self.pages: list[tuple[int, int]] = []  # (cpu, its trace_pipe_raw)
        self.formats: Formats | None = None

    @classmethod
    def made(cls, instances: str) -> "Instance":
        """An instance named after our pid. Tools in other PID namespaces
        may hold the same number: a suffix keeps their names apart."""
        name = f"{PREFIX}{os.getpid()}"
        for n in range(100):
            self = cls(os.path.join(instances, name if n == 0 else f"{name}-{n}"))
            try:
                os.mkdir(self.root)
            except FileExistsError:
                continue
            try:
                self.create()
            except BaseException:
                self.remove()
                raise
            return self
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST))

    def create(self) -> None:
        """Sets up the instance made and opens its pipe; tracing is not on yet."""
        self.set("trace_clock", "mono")
        self.set("buffer_size_kb", str(BUFFER_KB))
        for event, filter_ in EVENTS.items():
            if filter_:
                self.set(f"events/{event}/filter", filter_)
            self.set(f"events/{event}/enable", "1")
        self.pipe = os.open(os.path.join(self.root, "trace_pipe"), os.O_RDONLY | os.O_NONBLOCK)

    def open_pages(self) -> None:
        """Each CPU's pages and what reads them: the layout of a page and
        the format of each event a run's record may hold."""
        texts = {}
        for event in SCHED + SIGNALS + tuple(f"syscalls/{name}" for name in SYSCALLS):
            try:
                with open(os.path.join(self.root, "events", event, "format"), "rb") as f:
                    texts[event] = f.read(1 << 16)
            except FileNotFoundError:  # a call this architecture lacks
                continue
        with open(os.path.join(self.root, "events", "header_page"), "rb") as f:
            try:
                self.formats = Formats(f.read(1 << 16), texts)
            except PageError as e:
                raise OSError(errno.EINVAL, f"the kernel's record does not read: {e}") from None
        place = os.path.join(self.root, "per_cpu")
        for cpu in sorted(os.listdir(place)):
            if cpu.startswith("cpu") and cpu[3:].isdigit():
                raw = os.path.join(place, cpu, "trace_pipe_raw")
                self.pages.append((int(cpu[3:]), os.open(raw, os.O_RDONLY | os.O_NONBLOCK)))

    def set(self, name: str, value: str) -> None:
        fd = self.files.get(name)
        if fd is not None:
            os.write(fd, value.encode())
        else:
            with open(os.path.join(self.root, name), "w") as f:
                f.write(value)
        if name == "tracing_on" and value != "0":
            self.clean = False

    def has(self, name: str) -> bool:
        """Whether the instance has this file, for the run once sealed."""
        if self.sealed:
            return name in self.files
        return os.path.exists(os.path.join(self.root, name))

    def clear(self) -> None:
        """Empties the buffer: only an open that truncates does."""
        if not self.clean:
            os.close(os.open(os.path.join(self.root, "trace"), os.O_WRONLY | os.O_TRUNC))
            self.clean = True

    def seal(self) -> None:
        """Opens every file the run will use, its record emptied and off:
        from then on, the instance is used through these alone."""
        self.set("tracing_on", "0")
        self.clear()
        if self.pipe is not None:
            # Each CPU's pipe may not open while the instance's own is.
            os.close(self.pipe)
            self.pipe = None
        names = ["tracing_on", "buffer_size_kb", "options/event-fork", "set_event_pid"]
        for event in SCHED + SIGNALS + tuple(f"syscalls/{name}" for name in SYSCALLS):
            names += [f"events/{event}/filter", f"events/{event}/enable"]
        for name in names:
            try:
                # Truncated, set_event_pid starts empty; it is empty anyway.
                self.files[name] = os.open(os.path.join(self.root, name), os.O_WRONLY | os.O_TRUNC)
            except FileNotFoundError:  # a call this architecture does not have
                continue
        place = os.path.join(self.root, "per_cpu")
        for cpu in sorted(os.listdir(place)):
            try:
                self.files[f"per_cpu/{cpu}/stats"] = os.open(
                    os.path.join(place, cpu, "stats"), os.O_RDONLY
                )
            except OSError:
                continue
        self.open_pages()
        self.sealed = True

    def chunks(self) -> Iterator[bytes]:
        """What the kernel has recorded so far, without waiting for more."""
        if self.pipe is None:
            return
        while True:
            try:
                data = os.read(self.pipe, CHUNK)
            except OSError:  # BlockingIOError too: nothing more for now
                return
            if not data:
                return
            yield data

    def stop(self) -> None:
        try:
            self.set("tracing_on", "0")
        except OSError:
            pass

    def stats(self) -> Iterator[bytes]:
        """Each CPU's counts, as text."""
        if self.sealed:
            for name, fd in self.files.items():
                if name.endswith("/stats"):
                    try:
                        yield os.pread(fd, CHUNK, 0)
                    except OSError:
                        continue
            return
        try:
            cpus = os.listdir(os.path.join(self.root, "per_cpu"))
        except OSError:
            return
        for cpu in cpus:
            try:
                with open(os.path.join(self.root, "per_cpu", cpu, "stats"), "rb") as f:
                    yield f.read()
            except OSError:
                continue

    def overruns(self) -> int:
        lost = 0
        for text in self.stats():
            for line in text.decode("ascii", "replace").splitlines():
                name, _, value = line.partition(":")
                if name in ("overrun", "commit overrun", "dropped events"):
                    try:
                        lost += int(value)
                    except ValueError:
                        continue
        return lost

    def remove(self) -> None:
        """Closes all it holds, and removes it; where the tool no longer
        may, root's keeper does, told through its socket."""
        for fd in [self.pipe, *self.files.values(), *(fd for _, fd in self.pages)]:
            if fd is not None:
                os.close(fd)
        self.pipe, self.files, self.pages = None, {}, []
        try:
            os.rmdir(self.root)
        except OSError:
            pass
        if self.keeper is not None:
            privilege.let_go(self.keeper)
            self.keeper = None


class KernelRecord:
    """Records SIGUSR1 in an instance of our own while the run goes on."""

    def __init__(self) -> None:
        self.instance: Instance | None = None
        self.record = Record(recorder=os.getpid())
        self.rest = b""
        self.offset = 0.0
        self.root_pid: int | None = None
        self.skip = 0
        self.lost = 0  # events the kernel had to drop: the record is then no good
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
            self.instance = Instance.made(instances)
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

    def sees_calls(self) -> bool:
        """Whether the kernel's syscall tracepoints see our calls: a 64-bit
        kernel traces none of a 32-bit process's, nor a kernel built
        without them. A getppid of ours, asked for alone, tells."""
        assert self.instance is not None
        event = "events/syscalls/sys_enter_getppid"
        if not os.path.isdir(os.path.join(self.instance.root, event)):
            return False
        me = os.getpid()
        self.instance.set(f"{event}/filter", f"common_pid == {me}")
        self.instance.set(f"{event}/enable", "1")
        self.calibration = []
        try:
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                os.getppid()
                self.drain()
                for line in self.calibration:
                    m = GETPPID.fullmatch(line)
                    if m and int(m.group(1)) == me:
                        return True
                self.calibration.clear()
                time.sleep(0.01)
            return False
        finally:
            self.calibration = None
            self.instance.set(f"{event}/enable", "0")

    def set(self, name: str, value: str) -> None:
        assert self.instance is not None, "set before start"
        self.instance.set(name, value)

    def seal(self) -> None:
        """The instance opened for the run: see Instance.seal."""
        assert self.instance is not None, "sealed before start"
        self.instance.seal()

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
        if self.calibration is not None:  # before the run: only our own signal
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
    out += [
        notes.kernel_send(t, s, d, m)
        for t, s, d, m in r.sends
        if d in ours and (s in ours or s == r.recorder)
    ]
    out += [notes.kernel_arrival(t, pid) for t, pid in r.arrivals if pid in ours]
    return out


# The whole run, from tracepoints alone.

libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
CLONE_NEWPID = 0x20000000
CLONE_NEWUSER = 0x10000000
PR_SET_DUMPABLE = 4
RUN_BUFFER_KB = 4096  # per CPU: holds far more than a run records between two looks
RUN_PIPE = 1 << 20  # bytes the run may write between two looks without waiting
# What the events need, by the names the tracepoints have on every
# architecture that has them. Syscall events are the run's only: the
# tool's pid is followed for the signals it sends, not for its calls.
SCHED = ("sched/sched_process_fork", "sched/sched_process_exec", "sched/sched_process_exit")
SIGNALS = ("signal/signal_generate", "signal/signal_deliver")
# name: filter beyond "not the tool"; pieces move 4 bytes at a time.
SYSCALLS = {
    "sys_enter_read": "count == 4 && fd > 2",
    "sys_exit_read": None,
    "sys_enter_write": "fd == 1 || fd == 2 || (count == 4 && fd > 2)",
    "sys_exit_write": None,
    # A send's signal_generate comes first; the call's return names it.
    "sys_exit_kill": None,
    "sys_exit_pidfd_send_signal": None,
    "sys_enter_rt_sigprocmask": "nset != 0",
    "sys_enter_exit_group": None,
    # pause() is pause where the architecture has it, else ppoll on nothing.
    "sys_enter_pause": None,
    "sys_enter_ppoll": "nfds == 0",
    "sys_enter_rt_sigsuspend": None,
}


def arm(instance: Instance, first: int, tool: int) -> list[str]:
    """Sets instance to follow first, and the tool for its signals;
    returns the syscalls traced, those the architecture has."""
    instance.set("tracing_on", "0")
    # What the calibration let in, of every process, goes.
    instance.clear()
    instance.set("buffer_size_kb", str(RUN_BUFFER_KB))
    instance.set("options/event-fork", "1")
    # No child of the tool but first is made while the instance follows it.
    instance.set("set_event_pid", f"{first} {tool}")
    for event in SCHED + SIGNALS:
        instance.set(f"events/{event}/filter", "0")
        instance.set(f"events/{event}/enable", "1")
    traced = []
    for name, extra in SYSCALLS.items():
        if not instance.has(f"events/syscalls/{name}/enable"):
            continue
        mine = f"common_pid != {tool}"
        instance.set(f"events/syscalls/{name}/filter", mine + (f" && ({extra})" if extra else ""))
        instance.set(f"events/syscalls/{name}/enable", "1")
        traced.append(name)
    instance.set("tracing_on", "1")
    return traced


def own_pid_namespace() -> bool:
    """Moves this process's next child into a PID namespace of its own:
    past root, a user namespace holds it, the user mapped to itself."""
    uid, gid = os.getuid(), os.getgid()
    if uid == 0:
        return libc.unshare(CLONE_NEWPID) == 0
    # Nothing of root's is held here any more: /proc/self is ours again.
    libc.prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0:
        return False
    try:
        for name, text in (
            ("setgroups", "deny"),
            ("uid_map", f"{uid} {uid} 1"),
            ("gid_map", f"{gid} {gid} 1"),
        ):
            with open(f"/proc/self/{name}", "w") as f:
                f.write(text)
    except OSError as e:
        ctypes.set_errno(e.errno or 0)
        return False
    return True


def start_run(program: str, n: str, out_w: int, err_w: int, gate_r: int) -> int:
    """Forks the run's holder: once the gate opens it makes a PID namespace
    whose first process stays until every process of the run is gone, and
    whose end, by the kernel's hand, ends them all. Both die with the tool."""
    tool = os.getpid()
    pid = os.fork()
    if pid:
        return pid
    try:
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != tool:
            os._exit(1)
        os.setpgid(0, 0)
        os.read(gate_r, 1)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)
        # Only the run's three: its pipe is then its first two descriptors.
        os.closerange(3, os.sysconf("SC_OPEN_MAX") if os.sysconf("SC_OPEN_MAX") > 0 else 4096)
        # The holders outlast the tool's SIGTERM: the run's processes get
        # it, and the holders go once the run is gone.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_SETMASK, set())
        if not own_pid_namespace():
            os.write(
                2, f"cannot make a PID namespace: {os.strerror(ctypes.get_errno())}\n".encode()
            )
            os._exit(1)
        first = os.fork()
        if first:
            _, status = os.waitpid(first, 0)
            os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        coordinator = os.fork()
        if coordinator == 0:
            for sig in (
                signal.SIGPIPE,
                signal.SIGXFSZ,
                signal.SIGINT,
                signal.SIGTERM,
                signal.SIGHUP,
                signal.SIGUSR1,
            ):
                signal.signal(sig, signal.SIG_DFL)
            try:
                os.execv(program, [program, n])
            except OSError as e:
                os.write(2, f"cannot run {program}: {e.strerror}\n".encode(errors="replace"))
            os._exit(127)
        # The namespace's first process: reaps all, ends when none is left.
        while True:
            try:
                os.wait()
            except ChildProcessError:
                os._exit(0)
            except InterruptedError:
                continue
    except BaseException:
        os._exit(1)
    raise AssertionError("unreachable")


class KernelRecording:
    """One run, its processes followed by the kernel alone."""

    def __init__(self, program: str, n: str, instance: Instance):
        self.trace = tempfile.TemporaryFile("w+b")
        self.forced = False
        self.complaints: list[str] = []
        self.lines = [b"", b""]  # what is left of a line on stdout, stderr
        # Each CPU's pages as the kernel gave them, read into lines at the end.
        self.pages: dict[int, IO[bytes]] = {}
        self.bad: str | None = None  # why the pages did not read
        self.missed = 0  # events the pages say the kernel lost
        out_r, out_w = os.pipe()
        try:
            fcntl.fcntl(out_r, fcntl.F_SETPIPE_SZ, RUN_PIPE)
        except OSError:  # past this user's share: the pipe as it is
            pass
        err_r, err_w = os.pipe()
        gate_r, gate_w = os.pipe()
        self.out: int | None = out_r
        self.err: int | None = err_r
        self.root_pid = start_run(program, n, out_w, err_w, gate_r)
        for fd in (out_w, err_w, gate_r):
            os.close(fd)
        os.set_blocking(out_r, False)
        os.set_blocking(err_r, False)
        self.instance = instance
        self.exited: int | None = None
        try:
            if not instance.sealed:
                instance.open_pages()
            self.traced = arm(instance, self.root_pid, os.getpid())
        except OSError:
            os.close(gate_w)
            self.kill_all()
            raise
        self.trace.write(notes.kernel_record(os.getpid(), self.root_pid, program, n).encode())
        os.write(gate_w, b"g")
        os.close(gate_w)
        self.students: list[tuple[int, int]] = []
        self.looked = 0.0

    def alive(self) -> bool:
        if self.exited is not None:
            return False
        pid, status = os.waitpid(self.root_pid, os.WNOHANG)
        if pid:
            self.exited = status
            return False
        return True

    def members(self) -> list[int]:
        table = processes()
        return [pid for pid in descendants(table, [self.root_pid]) if table[pid][1] != "Z"]

    def refresh_students(self, now: float) -> None:
        """For the waker: the coordinator's children, in fork order."""
        if now - self.looked < REFRESH and self.students:
            return
        self.looked = now
        table = processes()
        below = descendants(table, [self.root_pid])
        # The holder's child is the namespace's first; its child, the coordinator.
        first = [p for p in below if table[p][0] == self.root_pid]
        coordinators = [p for p in below if first and table[p][0] == first[0]]
        kids = [
            p
            for p in below
            if coordinators and table[p][0] == coordinators[0] and table[p][1] != "Z"
        ]
        self.students = [(p, p) for p in sorted(kids, key=lambda p: table[p][2])]

    def wait(self, timeout: float) -> None:
        """Sleeps: the run's pipes hold far more than it writes between
        two looks, and a wait on them would spin while they hold a line."""
        if timeout > 0:
            time.sleep(timeout)

    def pump(self, timeout: float) -> None:
        """Copies what the kernel and the run's pipes have, waiting at most
        timeout for the run to write."""
        self.wait(timeout)
        self.copy_pages()
        for i in (0, 1):
            source = self.out if i == 0 else self.err
            if source is None:
                continue
            while True:
                try:
                    data = os.read(source, CHUNK)
                except BlockingIOError:
                    break
                if not data:
                    os.close(source)
                    if i == 0:
                        self.out = None
                    else:
                        self.err = None
                    break
                lines = (self.lines[i] + data).split(b"\n")
                self.lines[i] = lines.pop()
                for line in lines:
                    self.line(i, line + b"\n")
        self.trace.flush()  # for whoever looks at the record as it grows

    def copy_pages(self) -> None:
        """Moves what each CPU's buffer holds to files of ours as it is: the
        kernel hands over its pages whole, where its text pipe would print
        every event in our time while the run goes on."""
        assert self.instance.formats is not None
        size = self.instance.formats.layout.size
        for cpu, fd in self.instance.pages:
            while True:
                try:
                    page = os.read(fd, size)
                except OSError:  # BlockingIOError too: nothing more for now
                    break
                if not page:
                    break
                kept = self.pages.get(cpu)
                if kept is None:
                    kept = self.pages[cpu] = tempfile.TemporaryFile()
                kept.write(page.ljust(size, b"\0"))

    def line(self, which: int, data: bytes) -> None:
        self.trace.write(
            (notes.kernel_out(data) if which == 0 else notes.kernel_err(data)).encode()
        )
        if which == 1:
            # Said as it comes, as the run would say it bare; its control
            # bytes shown, not obeyed.
            line = data.decode(errors="replace").rstrip("\n")
            self.complaints.append(line)
            try:
                os.write(2, (printable(line) + "\n").encode(errors="replace"))
            except OSError:
                pass

    def end(self) -> None:
        """Ends every process of the run, each end recorded, and reaps all."""
        blocked = signal.pthread_sigmask(
            signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        )
        try:
            deadline = time.monotonic() + END_GRACE
            while self.alive() and time.monotonic() < deadline:
                send(self.members(), signal.SIGTERM)
                self.pump(0.05)
            if self.alive():
                self.forced = True
            self.kill_all()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def kill_all(self) -> None:
        send(self.members(), signal.SIGKILL)
        if self.exited is None:
            try:
                os.kill(self.root_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                os.waitpid(self.root_pid, 0)
            except ChildProcessError:
                pass
        deadline = time.monotonic() + END_GRACE
        while self.members() and time.monotonic() < deadline:
            if not reap():
                time.sleep(0.01)
        while reap():
            pass

    def release(self) -> None:
        """The kernel's last pages copied, then read into the lines of the
        record, in time order."""
        self.pump(0)
        formats = self.instance.formats
        assert formats is not None
        lines = Lines(formats)
        cpus = []
        for cpu, kept in sorted(self.pages.items()):
            kept.seek(0)
            cpus.append((cpu, pages_of(kept, formats.layout.size)))
        try:
            for line in lines.merged(cpus):
                self.trace.write(line)
        except PageError as e:
            self.bad = str(e)
        for kept in self.pages.values():
            kept.close()
        self.pages = {}
        self.missed = lines.missed

    def finish(self, lost: int, ended_at: float | None, died: bool) -> None:
        self.pump(0)
        for i in (0, 1):
            if self.lines[i]:
                self.line(i, self.lines[i])
                self.lines[i] = b""
        for fd in (self.out, self.err):
            if fd is not None:
                os.close(fd)
        self.out = self.err = None
        if lost:
            self.trace.write(notes.kernel_lost(lost).encode())
        if ended_at is not None and not died:
            self.trace.write(notes.ended(ended_at).encode())


def record(
    program: str,
    n: str,
    seconds: float,
    wake: float | None,
    stopped: Callable[[], bool],
    shown: Callable[[float], None],
    warn: Callable[[str], None],
    kernel: KernelRecord,
) -> Recorded:
    """Records the run as recorder.record does, through kernel's instance
    (started, its pids the kernel's), which it closes."""
    instance = kernel.instance
    assert instance is not None
    # The instance's own pipe, open, would keep the CPUs' busy, even as
    # a copy in the run's holder before it closes what it inherits.
    if instance.pipe is not None:
        os.close(instance.pipe)
        instance.pipe = None
    try:
        recording = KernelRecording(program, n, instance)
    except BaseException:
        kernel.close()
        raise
    waker = Waker(recording, wake, n) if wake else None
    died = False
    lost = 0
    ended_at = None
    try:
        deadline = time.monotonic() + seconds
        pumped = 0.0
        while not stopped():
            now = time.monotonic()
            if now >= deadline:
                break
            if waker:
                waker.tick(now)
            if now - pumped >= LOOK:
                # The kernel's buffers, the run's pipes and /proc, every
                # LOOK only: a wake every millisecond keeps to its slots.
                if not recording.alive():
                    died = True
                    break
                shown(deadline - now)
                recording.pump(0)
                pumped = now
            until = min(deadline, pumped + LOOK, waker.due() if waker else deadline)
            recording.wait(max(0.0, until - time.monotonic()))
    finally:
        ended_at = time.monotonic()
        try:
            recording.end()
        finally:
            instance.stop()
            recording.release()
            kernel.close()
            lost = max(kernel.lost, recording.missed)
    if recording.bad:
        warn(f"the kernel record does not read: {recording.bad}: the picture has holes")
        lost = max(lost, 1)
    elif lost:
        warn(f"the kernel record lost {lost} events: the picture has holes")
    recording.finish(lost, ended_at, died)
    recording.trace.seek(0)
    return Recorded(recording.trace, True, died, recording.forced, recording.complaints)
