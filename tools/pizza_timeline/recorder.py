"""Runs a program under strace, contained so that nothing of the run
outlives the recorder, and ends the run when asked."""

import ctypes
import os
import signal
import subprocess
import tempfile
import time
from collections.abc import Callable

# Only what the events need, so that strace stops the run as little as
# possible. SIGCHLD is left out: it only echoes ends already recorded.
TRACED = ("execve,clone,clone3,fork,vfork,pipe,pipe2,pidfd_open,"
          "read,write,kill,pidfd_send_signal,pause,rt_sigprocmask")
# A PID namespace whose first process, a shell, waits for strace and then
# ends, and with it, by the kernel's hand, everything in the namespace. Its
# first process dies with unshare, and unshare with us. (strace itself as
# the first process would inherit the orphans, and complain of their ends.)
CONTAIN = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "--"]
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
END_GRACE = 5.0	# seconds the run gets to end on SIGTERM before SIGKILL
REFRESH = 0.1	# seconds between looks at who is in the run

libc = ctypes.CDLL(None, use_errno=True)


def strace_command(trace, program, n):
    return ["strace", "-f", "-q", "-ttt", "-xx", "--seccomp-bpf",
            "-e", "trace=" + TRACED, "-e", "signal=!SIGCHLD",
            "-o", trace, program, n]


def die_with_parent():
    # Runs in the child before exec: if the recorder dies, so does the run.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def namespaces_work():
    try:
        return subprocess.run(CONTAIN + ["true"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def processes():
    """pid: (ppid, state, innermost pid) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                status = f.read()
        except OSError:
            continue
        fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
        try:
            ppid = int(fields["PPid"])
            inner = int(fields.get("NSpid", entry).split()[-1])
        except (KeyError, ValueError):
            continue
        table[int(entry)] = (ppid, fields.get("State", "?")[:1], inner)
    return table


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def send(pids, sig):
    """Signals each of pids that still exists."""
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def descendants(table, roots):
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


class Recording:
    """One run under strace: start, look at, end."""

    def __init__(self, program, n, trace, contained):
        self.trace = trace
        self.contained = contained
        self.errors = tempfile.TemporaryFile("w+")
        command = strace_command(trace, program, n)
        if contained:
            libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
            # unshare's and the shell's complaints stay here; strace and the
            # run write to our standard error, through a copy of it.
            copy = os.dup(2)
            command = CONTAIN + ["bash", "-c",
                                 f'"$@" 2>&{copy} {copy}>&-; exit 0',
                                 "bash"] + command
            try:
                self.root = subprocess.Popen(command, process_group=0, preexec_fn=die_with_parent,
                                             stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=self.errors,
                                             pass_fds=(copy,))
            finally:
                os.close(copy)
        else:
            # Orphans of the run become ours, so that we can end and reap them.
            libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
            self.root = subprocess.Popen(command, process_group=0, preexec_fn=die_with_parent,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.started = time.time()
        self.forced = False
        self.coordinator = None	# its pid as the trace names it
        self.students = []	# (host pid, trace pid), in order of first sight
        self.looked = 0.0

    def alive(self):
        return self.root.poll() is None

    def members(self, table=None):
        """Host pids of the run's processes, the recorder's own left out."""
        table = table if table is not None else processes()
        # Orphans that came to us as their subreaper, and all below them.
        adopted = [pid for pid, (ppid, _, _) in table.items()
                   if ppid == os.getpid() and pid != self.root.pid]
        if self.contained:
            # Below the namespace's shell: strace, its tracees, and the
            # orphans that the shell inherits.
            shells = [pid for pid, (ppid, _, _) in table.items() if ppid == self.root.pid]
            below = descendants(table, shells)
            ours = set(shells) | {pid for pid in below if comm(pid) == "strace"
                                  and table[pid][0] in shells}
        else:
            below = descendants(table, [self.root.pid])
            ours = {self.root.pid}
        found = adopted + descendants(table, adopted) + below
        return [pid for pid in found if pid in table and pid not in ours
                and table[pid][1] != "Z"], table

    def find_coordinator(self):
        if self.coordinator is not None:
            return self.coordinator
        try:
            with open(self.trace) as f:
                for line in f:
                    if " execve(" in line and line.rstrip().endswith("= 0"):
                        self.coordinator = int(line.split()[0])
                        break
        except OSError:
            pass
        return self.coordinator

    def refresh_students(self, now):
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

    def end(self):
        """Ends every process of the run, so that strace records each end,
        then reaps all. Signals to the tool wait until it is done."""
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK,
                                         {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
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

    def kill_all(self):
        send(self.members()[0], signal.SIGKILL)
        try:
            self.root.kill()
        except ProcessLookupError:
            pass
        self.root.wait()
        deadline = time.monotonic() + END_GRACE
        while time.monotonic() < deadline:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                if not self.members()[0]:
                    break
                time.sleep(0.01)
        self.errors.seek(0)
        self.complaints = [line.strip() for line in self.errors if line.strip()]
        self.errors.close()

    def recorder_died(self):
        """strace ended by a signal that the recorder did not send."""
        return self.root.returncode is not None and self.root.returncode < 0 \
            and not self.contained


def students_asked(n: str) -> int | None:
    """N as the programs read it (strtol, base 0), or None past an int."""
    base = 16 if n[:2].lower() == "0x" else 8 if n.startswith("0") and len(n) > 1 else 10
    try:
        value = int(n, base)
    except ValueError:
        return None
    return value if value < 1 << 31 else None


class Waker:
    """Sends SIGUSR1 to the run's students in turn, one every period.

    The first wake waits until every student asked for exists (or their
    number has stopped growing: some forks failed), so that each is woken
    as often as the others. Wakes keep to slots on a fixed grid from the
    first one, so that the schedule never drifts: a late wake goes at
    once, but the slots a stall made it miss are skipped, not sent in a
    burst that would only merge at its targets.
    """

    SETTLED = 0.5	# seconds without a new student that end the wait for more

    def __init__(self, recording, period: float, asked: str | None = None,
                 kill: Callable[[int, int], None] = os.kill) -> None:
        self.recording = recording
        self.period = period
        self.asked = None if asked is None else students_asked(asked)
        self.kill = kill
        self.turn = 0
        self.start = None	# the first slot's time, once every student is there
        self.next = float("-inf")
        self.students = []	# (host pid, trace pid), in fork order
        self.grew = None	# when a student was last found
        self.sent = []	# (wall time, trace pid of the target)
        self.slots = []	# the slot of each wake sent, counted from the first

    def due(self) -> float:
        return self.next

    def ready(self, now: float) -> bool:
        self.recording.refresh_students(now)
        found = self.recording.students
        if self.grew is None or len(found) != len(self.students):
            self.grew = now
        # A namespace numbers its processes in the order they are forked.
        self.students = sorted(found, key=lambda s: s[1])
        if not self.students:
            return False
        return (self.asked is not None and len(self.students) >= self.asked) or \
            now - self.grew >= self.SETTLED

    def tick(self, now: float) -> None:
        if now < self.next:
            return
        if self.start is None:
            if not self.ready(now):
                self.next = now + REFRESH
                return
            self.start = now
        slot = int((now - self.start) / self.period)
        while self.students:
            host, inner = self.students[self.turn % len(self.students)]
            sent = time.time()	# before the kill, so never after its arrival
            try:
                self.kill(host, signal.SIGUSR1)
            except ProcessLookupError:
                self.students.remove((host, inner))	# it ended: the turn goes on without it
                continue
            self.turn += 1
            self.sent.append((sent, inner))
            self.slots.append(slot)
            break
        self.next = self.start + (slot + 1) * self.period
