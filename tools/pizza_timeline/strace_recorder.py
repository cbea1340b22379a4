"""The strace recorder: runs a program under strace, contained so that
nothing of the run outlives the recorder, records it for a while, and
ends it."""

import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

from . import notes
from .kernel_recorder import KernelRecord
from .recorder import (
    END_GRACE,
    LOOK,
    REFRESH,
    Recorded,
    Waker,
    comm,
    descendants,
    processes,
    reap,
    send,
)

# Only what the events need, so that strace stops the run as little as
# possible. SIGCHLD is left out: it only echoes ends already recorded.
# "?" marks the calls some architectures lack (arm64 has no fork, vfork,
# pipe or pause: libc makes them with clone, pipe2 and ppoll there).
TRACED = (
    "execve,clone,clone3,?fork,?vfork,?pipe,pipe2,pidfd_open,"
    "read,write,kill,pidfd_send_signal,?pause,rt_sigprocmask"
)
# Whole strings: a line the run writes is never cut (the longest a program
# can be handed, MAX_ARG_STRLEN, fits).
STRING_BYTES = 131072
# A PID namespace whose first process, a shell, waits for strace and then
# ends, and with it, by the kernel's hand, everything in the namespace. Its
# first process dies with unshare, and unshare with us. (strace itself as
# the first process would inherit the orphans, and complain of their ends.)
CONTAIN = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "--"]
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
FIRST_LINES = 4 << 20  # bytes that hold the coordinator's execve, however long

libc = ctypes.CDLL(None, use_errno=True)


def strace_options() -> list[str]:
    return [
        "strace",
        "-f",
        "-q",
        "-ttt",
        "-xx",
        "-s",
        str(STRING_BYTES),
        "--seccomp-bpf",
        "-e",
        "trace=" + TRACED,
        "-e",
        "signal=!SIGCHLD",
    ]


def die_with_parent() -> None:
    # Runs in the child before exec: if the recorder dies, so does the run.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def namespaces_work() -> bool:
    try:
        return (
            subprocess.run(
                CONTAIN + ["true"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                timeout=10,
            ).returncode
            == 0
        )
    except (OSError, subprocess.TimeoutExpired):
        return False


class Recording:
    """One run under strace: start, look at, end.

    The trace is a file without a name, so that no end of the recorder,
    even kill -9, leaves it behind: strace opens it through the /proc entry
    of the descriptor that holds it, and never hands that one to the run.
    The recorder reads and appends through its own descriptor."""

    def __init__(self, program: str, n: str, contained: bool):
        self.contained = contained
        self.trace = tempfile.TemporaryFile("w+b")
        try:
            self.start(program, n)
        except BaseException:
            self.trace.close()
            raise
        self.started = time.time()
        self.forced = False
        self.coordinator: int | None = None  # its pid as the trace names it
        self.students: list[tuple[int, int]] = []  # (host pid, trace pid), in order of first sight
        self.looked = 0.0
        self.complaints: list[str] = []

    def start(self, program: str, n: str) -> None:
        self.errors = tempfile.TemporaryFile("w+", errors="replace")
        # Orphans of the run become ours, so that we can end and reap them.
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        for stream in (sys.stdout, sys.stderr):  # nothing buffered twice
            if stream is not None:
                stream.flush()
        trace = self.trace.fileno()
        if not self.contained:
            command = strace_options() + ["-o", f"/proc/{os.getpid()}/fd/{trace}", program, n]
            self.root = subprocess.Popen(
                command,
                process_group=0,
                preexec_fn=die_with_parent,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
            )
            return
        # strace, inside the namespace, may not open our descriptors: the
        # shell holds a copy, and strace opens that one, its own copy
        # closed. unshare's and the shell's complaints stay here; strace
        # and the run write to our standard error, through a copy of it.
        copy = os.dup(2)
        script = (
            "read -r shell _ < /proc/self/stat || exit 1\n"
            f'"${{@:3}}" -o "/proc/$shell/fd/{trace}" "$1" "$2" '
            f"2>&{copy} {copy}>&- {trace}>&-\n"
            "exit 0"
        )
        command = CONTAIN + ["bash", "-c", script, "bash", program, n] + strace_options()
        try:
            self.root = subprocess.Popen(
                command,
                process_group=0,
                preexec_fn=die_with_parent,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=self.errors,
                pass_fds=(copy, trace),
            )
        finally:
            os.close(copy)

    def alive(self) -> bool:
        return self.root.poll() is None

    def members(self, table: dict | None = None) -> tuple[list[int], dict]:
        """Host pids of the run's processes, the recorder's own left out."""
        table = table if table is not None else processes()
        # Orphans that came to us as their subreaper, and all below them.
        adopted = [
            pid
            for pid, (ppid, _, _) in table.items()
            if ppid == os.getpid() and pid != self.root.pid
        ]
        if self.contained:
            # Below the namespace's shell: strace, its tracees, and the
            # orphans that the shell inherits.
            shells = [pid for pid, (ppid, _, _) in table.items() if ppid == self.root.pid]
            below = descendants(table, shells)
            ours = set(shells) | {
                pid for pid in below if comm(pid) == b"strace" and table[pid][0] in shells
            }
        else:
            below = descendants(table, [self.root.pid])
            ours = {self.root.pid}
        found = adopted + descendants(table, adopted) + below
        return [
            pid for pid in found if pid in table and pid not in ours and table[pid][1] != "Z"
        ], table

    def find_coordinator(self) -> int | None:
        if self.coordinator is not None:
            return self.coordinator
        # The first successful execve, within the trace's first lines.
        head = os.pread(self.trace.fileno(), FIRST_LINES, 0)
        for row in head.split(b"\n")[:-1]:
            if b" execve(" in row and row.rstrip().endswith(b"= 0") and row.split()[0].isdigit():
                self.coordinator = int(row.split()[0])
                break
        return self.coordinator

    def refresh_students(self, now: float) -> None:
        if now - self.looked < REFRESH and self.students:
            return
        self.looked = now
        coordinator = self.find_coordinator()
        if coordinator is None:
            return
        members, table = self.members()
        known = {host for host, _ in self.students}
        live = set(members)
        self.students = [s for s in self.students if s[0] in live]
        for pid in members:
            inner = table[pid][2]
            if pid not in known and inner != coordinator:
                self.students.append((pid, inner))

    def end(self) -> None:
        """Ends every process of the run, so that strace records each end,
        then reaps all. Signals to the tool wait until it is done."""
        blocked = signal.pthread_sigmask(
            signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        )
        try:
            deadline = time.monotonic() + END_GRACE
            while self.alive() and time.monotonic() < deadline:
                # In rounds, for a coordinator may still be forking.
                send(self.members()[0], signal.SIGTERM)
                try:
                    self.root.wait(timeout=0.2)
                except subprocess.TimeoutExpired:
                    pass
            if self.alive():
                self.forced = True
            self.kill_all()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def kill_all(self) -> None:
        send(self.members()[0], signal.SIGKILL)
        try:
            self.root.kill()
        except ProcessLookupError:
            pass
        self.root.wait()
        deadline = time.monotonic() + END_GRACE
        while self.members()[0] and time.monotonic() < deadline:
            if not reap():
                time.sleep(0.01)
        # The last to die are zombies by now, and ours, their parents gone.
        while reap():
            pass
        self.errors.seek(0)
        self.complaints = [line.strip() for line in self.errors if line.strip()]
        self.errors.close()

    def note(self, text: str) -> None:
        self.trace.seek(0, os.SEEK_END)
        self.trace.write(text.encode())


def record(
    program: str,
    n: str,
    seconds: float,
    wake: float | None,
    stopped: Callable[[], bool],
    shown: Callable[[float], None],
    warn: Callable[[str], None],
) -> Recorded:
    """Records the run for seconds, or until stopped() or strace ends;
    shown(left) is told the seconds left as they go, warn(line) what the
    user should know of the recording itself."""
    contained = namespaces_work()
    if not contained:
        warn(
            "user namespaces are off here: the run is held in a process group "
            "only, and would outlive a kill -9 of the recorder"
        )
    kernel, why = KernelRecord.start()
    if kernel is None:
        warn(f"no kernel record ({why}): merges and arrow times are strace's view")
    try:
        recording = Recording(program, n, contained)
    except BaseException:
        if kernel:
            kernel.close()
        raise
    if kernel:
        # Execs of unshare, the namespace's shell and strace come first.
        kernel.follow(recording.root.pid, 3 if contained else 1)
    waker = Waker(recording, wake, n) if wake else None
    died = False
    try:
        deadline = time.monotonic() + seconds
        while not stopped():
            if not recording.alive():
                died = True
                break
            now = time.monotonic()
            if now >= deadline:
                break
            shown(deadline - now)
            if waker:
                waker.tick(now)
            if kernel:
                kernel.drain()
            until = min(deadline, now + LOOK, waker.due() if waker else deadline)
            time.sleep(max(0.0, until - time.monotonic()))
    finally:
        ended_at = time.time()
        try:
            recording.end()
        finally:
            if kernel:
                kernel.close()
    if kernel and kernel.lost:
        warn(
            f"the kernel record lost {kernel.lost} events: merges and arrow times are "
            "strace's view"
        )
    recording.note(notes.recorder(0 if contained else os.getpid()))
    for t, target in waker.sent if waker else []:
        recording.note(notes.wake(t, target))
    if not died:
        recording.note(notes.ended(ended_at))
    for line in kernel.notes() if kernel else []:
        recording.note(line)
    recording.trace.seek(0)
    return Recorded(recording.trace, contained, died, recording.forced, recording.complaints)
