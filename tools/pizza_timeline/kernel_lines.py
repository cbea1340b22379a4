"""The lines of a run the kernel recorded (the tracing instance's text
and the tool's notes), as the calls the trace's parser reads, in
strace's words, so that one parser gives the events of both recorders.

What the kernel's record lacks is taken from the run itself: the text of
each line from the run's own pipe, tied to its write by the writer and
the order of its writes; a piece from the take line that reports it, or
else from the pipe's order (first written, first read). A signal mask is
not in the record: a block is taken as holding SIGUSR1 back, as the
programs block nothing else.
"""

import errno
import re
import signal
from array import array
from collections import deque
from collections.abc import Iterable, Iterator
from heapq import heappop, heappush, merge

from . import notes
from .strace_lines import TraceError

HEAD = re.compile(r" *.{0,16}?-(\d{1,10}) +\[\d{1,6}\] +(?:\S+ +)?(\d{1,12}\.\d{1,9}): (.*)", re.S)
ENTER = re.compile(r"sys_(\w+)\((.*)\)", re.S)
EXIT = re.compile(r"sys_(\w+) -> (0x[0-9a-f]{1,16}|-?\d{1,20})")
EVENT = re.compile(r"(\w+): (.*)", re.S)
FIELD = re.compile(r"(\w+): (0x[0-9a-f]{1,16}|\d{1,20})")
FORK_EVENT = re.compile(
    r"comm=.{0,16} pid=(\d{1,10}) child_comm=.{0,16} child_pid=(\d{1,10})", re.S
)
EXEC_EVENT = re.compile(r"filename=(.*) pid=(\d{1,10}) old_pid=\d{1,10}", re.S)
GENERATE_EVENT = re.compile(
    r"sig=(\d{1,3}) errno=-?\d{1,10} code=(-?\d{1,10}) comm=.{0,16} "
    r"pid=(\d{1,10}) grp=\d{1,10} res=(\d{1,3})",
    re.S,
)
DELIVER_EVENT = re.compile(r"sig=(\d{1,3}) errno=-?\d{1,10} code=-?\d{1,10} .*", re.S)
TAKE = re.compile(rb"student (-?\d+) takes piece (-?\d+)\n")
ORDERED = b"pizza ordered!\n"
ALREADY_PENDING = 2  # signal_generate's result for a send that merged
SIGUSR1 = int(signal.SIGUSR1)
SIGCHLD = int(signal.SIGCHLD)
SIGKILL = int(signal.SIGKILL)
RESTART = 512  # results from -512 down: the call is made again, not ended
SIG_BLOCK = 0


def is_kernel_record(first: str) -> bool:
    return first.startswith(notes.PREFIX + "krecord ")


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"SIG{number}"


def hexed(data: bytes) -> str:
    return '"' + ("\\x" + data.hex(":").replace(":", "\\x") if data else "") + '"'


def signed(value: int) -> int:
    """A syscall's result as the tracepoint prints it, unsigned."""
    if value >= 1 << 63:
        return value - (1 << 64)
    if (1 << 32) - 4096 <= value < 1 << 32:  # a 32-bit kernel's error
        return value - (1 << 32)
    return value


def number(text: str) -> int:
    return int(text, 16) if text.startswith("0x") else int(text)


# The largest value a record keeps; a field beyond it is no real call's.
LARGEST = (1 << 63) - 1


def kept(value: int) -> int:
    return max(-LARGEST, min(value, LARGEST))


# Each kind of line the calls need, as a code: a record may hold
# millions of lines, kept as columns of numbers rather than tuples.
FORK, EXEC, GONE, GENERATE, DELIVER = range(5)
READ_IN, WRITE_IN, PAUSE, MASK, EXIT_GROUP = range(5, 10)
READ_OUT, WRITE_OUT, KILL_OUT, PIDFD_OUT = range(10, 14)
ENTERS = {
    "read": READ_IN,
    "write": WRITE_IN,
    "pause": PAUSE,
    "ppoll": PAUSE,
    "rt_sigsuspend": PAUSE,
    "rt_sigprocmask": MASK,
    "exit_group": EXIT_GROUP,
}
EXITS = {"read": READ_OUT, "write": WRITE_OUT, "kill": KILL_OUT, "pidfd_send_signal": PIDFD_OUT}
# The arguments each call's events need, in order.
WANTED = {
    READ_IN: ("fd", "count"),
    WRITE_IN: ("fd", "count"),
    MASK: ("how",),
    EXIT_GROUP: ("error_code",),
}
# A read or write as the kernel prints it, its buffer in the middle.
BUFFERED = re.compile(
    r"fd: (0x[0-9a-f]{1,16}|\d{1,20}), buf: (.*), count: (0x[0-9a-f]{1,16}|\d{1,20})", re.S
)


def args_of(kind: int, text: str) -> int:
    """What a call's events need of its arguments, -1 for one missing: a
    read's or write's fd and whether it is of 4 bytes, as fd_count gives
    them; else the first wanted. A buffer's text, which any bytes may fill,
    is after buf's value and never read for a later field."""
    if kind == READ_IN or kind == WRITE_IN:
        m = BUFFERED.fullmatch(text)
        if m and ": " not in m.group(2):  # no field could hide in the buffer
            return fd_count(number(m.group(1)), number(m.group(3)))
    found: dict[str, int] = {}
    for m in FIELD.finditer(text):
        found.setdefault(m.group(1), number(m.group(2)))
    values = [found.get(key, -1) for key in WANTED.get(kind, ())]
    if kind == READ_IN or kind == WRITE_IN:
        return fd_count(*values)
    return kept(values[0]) if values else -1


# Numbers packed into the one value a record keeps of each line.
FD_LARGEST = 1 << 61


def fd_count(fd: int, count: int) -> int:
    return max(-FD_LARGEST, min(fd, FD_LARGEST)) << 1 | (count == 4)


def fd_of(value: int) -> int:
    return value >> 1


def of_four(value: int) -> bool:
    return value & 1 == 1


PID_LARGEST = (1 << 31) - 1  # above any pid a kernel gives


def pid_kept(pid: int) -> int:
    return min(pid, PID_LARGEST)


def packed(target: int, sig: int, result: int, code: int) -> int:
    """A send's target, signal and result (each under 1000), and whether
    it is a process's own (code 0, SI_USER), in one number."""
    return target << 21 | sig << 11 | result << 1 | (code == 0)


def unpacked(value: int) -> tuple[int, int, int, bool]:
    """(target, signal, result, a process's own) of a send."""
    return value >> 21, value >> 11 & 0x3FF, value >> 1 & 0x3FF, value & 1 == 1


class Record:
    """The kernel's lines of one run that the calls need, as columns in
    time order: when, whose, what kind, and one number."""

    def __init__(self) -> None:
        self.t = array("d")
        self.pid = array("i")
        self.kind = array("B")
        self.a = array("q")
        self.ordered = True
        self.recorder: int | None = None
        self.holder: int | None = None
        self.program = b""
        self.argument = b""
        self.out: list[bytes] = []
        self.err: list[bytes] = []
        self.lost = 0
        self.ended: float | None = None

    def add(self, t: float, pid: int, kind: int, a: int = 0) -> None:
        if self.ordered and self.t and t < self.t[-1]:
            self.ordered = False
        self.t.append(t)
        self.pid.append(pid_kept(pid))
        self.kind.append(kind)
        self.a.append(a)

    def note(self, kind: str, values: tuple) -> None:
        if kind == "krecord":
            recorder, holder, self.program, self.argument = values
            self.recorder, self.holder = pid_kept(recorder), pid_kept(holder)
        elif kind == "kout":
            self.out.append(values[0])
        elif kind == "kerr":
            self.err.append(values[0])
        elif kind == "klost":
            self.lost += values[0]
        elif kind == "ended":
            self.ended = values[0]

    def line(self, line: str) -> None:
        head = HEAD.fullmatch(line)
        if not head:
            return
        pid, t, body = int(head.group(1)), float(head.group(2)), head.group(3)
        if m := EXIT.fullmatch(body):
            kind = EXITS.get(m.group(1))
            if kind is not None:
                self.add(t, pid, kind, kept(signed(number(m.group(2)))))
        elif m := ENTER.fullmatch(body):
            kind = ENTERS.get(m.group(1))
            if kind is not None:
                self.add(t, pid, kind, args_of(kind, m.group(2)))
        elif m := EVENT.fullmatch(body):
            self.event(t, pid, m.group(1), m.group(2))

    def event(self, t: float, pid: int, name: str, body: str) -> None:
        if name == "sched_process_fork" and (m := FORK_EVENT.fullmatch(body)):
            self.add(t, pid, FORK, pid_kept(int(m.group(2))))
        elif name == "sched_process_exec" and (m := EXEC_EVENT.fullmatch(body)):
            self.add(t, int(m.group(2)), EXEC)
        elif name == "sched_process_exit":
            self.add(t, pid, GONE)
        elif name == "signal_generate" and (m := GENERATE_EVENT.fullmatch(body)):
            sig, code, target, result = (int(m.group(i)) for i in (1, 2, 3, 4))
            self.add(t, pid, GENERATE, packed(pid_kept(target), sig, result, code))
        elif name == "signal_deliver" and (m := DELIVER_EVENT.fullmatch(body)):
            self.add(t, pid, DELIVER, int(m.group(1)))

    def sort(self) -> None:
        """Puts the columns in time order, each tie as it was read."""
        if self.ordered:
            return
        order = sorted(range(len(self.t)), key=self.t.__getitem__)
        for name in ("t", "pid", "kind", "a"):
            column = getattr(self, name)
            setattr(self, name, array(column.typecode, (column[i] for i in order)))
        self.ordered = True


def read_record(lines: Iterable[str]) -> Record:
    """ValueError names a note that does not read; any other line that is
    not the kernel's is passed over."""
    record = Record()
    for number_, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        if line.startswith("#"):
            try:
                note = notes.parse(line)
            except ValueError as e:
                raise NoteError(number_, str(e)) from None
            if note:
                record.note(*note)
                continue
        record.line(line)
    record.sort()
    return record


class NoteError(ValueError):
    def __init__(self, number_: int, why: str):
        super().__init__(why)
        self.number = number_


class Made:
    """Calls of one name in the run, each as the indices of its entry and
    its return in the record, in the order they returned."""

    def __init__(self) -> None:
        self.enter = array("q")
        self.exit = array("q")

    def __len__(self) -> int:
        return len(self.enter)


class Calls:
    """The record as the parser's calls: (pid, t, body, began, number),
    made as the parser reads them, in time order."""

    def __init__(self, record: Record):
        self.r = record
        self.notes: list = []
        self.coordinator: int | None = None
        self.run: set = set()
        self.children: dict = {}
        self.parents: dict = {}
        self.writes = Made()  # lines on standard output
        self.piece_writes = Made()
        self.reads = Made()  # reads of a piece
        self.written = array("q")  # the piece of each of piece_writes
        self.read_pieces = array("q")  # the piece of each of reads, 0 for none

    def build(self) -> tuple[Iterator, list, dict]:
        """The calls, the notes and the parents (child: parent) of the run."""
        r = self.r
        # The program's is the first exec below the tool's own child.
        below = {r.holder}
        for pid, kind, value in zip(r.pid, r.kind, r.a):
            if kind == FORK and pid in below:
                below.add(value)
            elif kind == EXEC and pid in below:
                self.coordinator = pid
                break
        if self.coordinator is None:
            return iter(()), [], {}
        self.family()
        self.fatal()
        self.calls_made()
        tied = self.tie_lines()
        self.pieces(tied)
        self.kernel_notes()
        return self.translate(tied), self.notes, self.parents

    def family(self) -> None:
        r = self.r
        self.run = {self.coordinator}
        for pid, kind, child in zip(r.pid, r.kind, r.a):
            if kind == FORK and pid in self.run:
                self.run.add(child)
                self.children.setdefault(pid, []).append(child)
        # As the parser would find them in the calls: every fork of the run's.
        for pid, kind, child in zip(r.pid, r.kind, r.a):
            if kind == FORK and pid in self.run:
                self.parents[child] = pid

    def fatal(self) -> None:
        """A fatal signal is delivered as SIGKILL, to every thread: the
        signal that killed is the one last made pending there."""
        r = self.r
        pending: dict = {}
        for i, (pid, kind, a) in enumerate(zip(r.pid, r.kind, r.a)):
            if kind == GENERATE:
                target, sig, result, _ = unpacked(a)
                if result == 0:
                    pending.setdefault(target, []).append(sig)
            elif kind == DELIVER:
                mine = pending.get(pid, [])
                if a == SIGKILL and mine and SIGKILL not in mine:
                    a = r.a[i] = mine[-1]
                if a in mine:
                    mine.remove(a)

    def calls_made(self) -> None:
        """The reads and writes the events need, each joined to its return."""
        r = self.r
        run = self.run
        # One of each per pid, open until it returns.
        open_writes: dict = {}
        open_pieces: dict = {}
        open_reads: dict = {}
        for i, (pid, kind, a) in enumerate(zip(r.pid, r.kind, r.a)):
            if kind == WRITE_IN and pid in run:
                if fd_of(a) == 1:
                    open_writes[pid] = i
                if fd_of(a) > 2 and of_four(a):
                    open_pieces[pid] = i
            elif kind == READ_IN and pid in run and fd_of(a) > 2 and of_four(a):
                open_reads[pid] = i
            elif kind == WRITE_OUT and pid in run:
                for open_, made in ((open_writes, self.writes), (open_pieces, self.piece_writes)):
                    began = open_.pop(pid, None)
                    if began is not None and -a < RESTART:
                        made.enter.append(began)
                        made.exit.append(i)
            elif kind == READ_OUT and pid in run:
                began = open_reads.pop(pid, None)
                if began is not None and -a < RESTART:
                    self.reads.enter.append(began)
                    self.reads.exit.append(i)

    def tie_lines(self) -> list[tuple[int, bytes]]:
        """(number among writes, line) of each write on standard output tied
        to its line, in the lines' order. The k-th line of a student is its
        k-th write; a take line names its student."""
        r, writes = self.r, self.writes
        pids, results = r.pid, r.a
        # Only writes that wrote, in the order they returned.
        enter, exit_ = writes.enter, writes.exit
        order = [k for k in range(len(writes)) if results[exit_[k]] > 0]
        students = dict(enumerate(self.children.get(self.coordinator, [])))
        queues: dict = {}
        for k in order:
            queues.setdefault(pids[enter[k]], deque()).append(k)
        done: set = set()
        low = 0
        tied = []
        for line in r.out:
            take = TAKE.fullmatch(line)
            pid = students.get(int(take.group(1))) if take and len(take.group(1)) < 10 else None
            q = queues.get(pid)
            w = q[0] if q and results[exit_[q[0]]] == len(line) else None
            if w is None:
                while low < len(order) and order[low] in done:
                    low += 1
                for candidate in order[low : low + 4096]:
                    if (
                        candidate not in done
                        and results[exit_[candidate]] == len(line)
                        and queues[pids[enter[candidate]]][0] == candidate
                    ):
                        w = candidate
                        break
            if w is None:
                continue
            queues[pids[enter[w]]].popleft()
            done.add(w)
            tied.append((w, line))
        r.out = []  # held by tied alone, let go as they are told
        return tied

    def pieces(self, tied: list[tuple[int, bytes]]) -> None:
        """The piece of each pipe write, its place in its order, and of each
        4-byte read: the take line that reports it, or else first written,
        first read."""
        r = self.r
        t, pids, results = r.t, r.pid, r.a
        writes = self.writes
        lines: dict = {}
        for w, line in tied:
            lines.setdefault(pids[writes.enter[w]], []).append((t[writes.enter[w]], line))
        for v in lines.values():
            v.sort(key=lambda x: x[0])
        orders = sorted(
            (t[writes.enter[w]], pids[writes.enter[w]]) for w, line in tied if line == ORDERED
        )
        pw = self.piece_writes
        kept_writes = [k for k in range(len(pw)) if results[pw.exit[k]] == 4]
        self.piece_writes = Made()
        for k in kept_writes:
            self.piece_writes.enter.append(pw.enter[k])
            self.piece_writes.exit.append(pw.exit[k])
        pw = self.piece_writes
        count: dict = {}
        happened = sorted(
            [(t[pw.exit[k]], 1, k) for k in range(len(pw))]
            + [(when, 0, pid) for when, pid in orders],
            key=lambda e: (e[0], e[1]),
        )
        fifo: deque[int] = deque()
        self.written = array("q", bytes(8 * len(pw)))
        for _, is_write, item in happened:
            if not is_write:
                count[item] = 0
                continue
            pid = pids[pw.enter[item]]
            count[pid] = count.get(pid, 0) + 1
            self.written[item] = count[pid]
            fifo.append(count[pid])
        del happened
        reads = self.reads
        self.read_pieces = array("q", bytes(8 * len(reads)))
        at: dict = {}
        for k in range(len(reads)):
            if results[reads.exit[k]] != 4:
                continue
            piece = fifo.popleft() if fifo else 0
            pid, ended = pids[reads.enter[k]], t[reads.exit[k]]
            mine = lines.get(pid, [])
            i = at.get(pid, 0)
            while i < len(mine) and mine[i][0] < ended:
                i += 1
            at[pid] = i
            if i < len(mine) and (m := TAKE.fullmatch(mine[i][1])) and len(m.group(2)) < 10:
                piece = int(m.group(2))
            self.read_pieces[k] = piece

    def translate(self, tied: list[tuple[int, bytes]]) -> Iterator[tuple]:
        """The calls in time order, a tie in the order: reads, lines,
        pieces written, then the rest as the record has them."""
        r = self.r
        t, values = r.t, r.a
        writes = self.writes
        tied.sort(key=lambda x: t[writes.exit[x[0]]])
        self.pipe = (
            most(fd_of(values[i]) for i in self.reads.enter),
            most(fd_of(values[i]) for i in self.piece_writes.enter),
        )
        sources = self.read_calls(), self.line_calls(tied), self.piece_calls(), self.rest()
        for call in merge(*sources):
            yield call[3], call[0], call[4], call[5], 0

    def read_calls(self) -> Iterator[tuple]:
        r, reads = self.r, self.reads
        for k in range(len(reads)):
            began, ended = reads.enter[k], reads.exit[k]
            fd, result = fd_of(r.a[began]), r.a[ended]
            if result == 4:
                data = hexed(self.read_pieces[k].to_bytes(4, "little", signed=True))
                body = f"read({fd}, {data}, 4) = 4"
            elif result == 0:
                body = f'read({fd}, "", 4) = 0'
            else:
                body = f"read({fd}, 0x0, 4) = -1 {errno_name(-result)}"
            yield r.t[ended], 0, k, r.pid[began], body, r.t[began]

    def line_calls(self, tied: list) -> Iterator[tuple]:
        r, writes = self.r, self.writes
        for seq, (w, line) in enumerate(tied):
            tied[seq] = None  # each line let go once told
            began, ended = writes.enter[w], writes.exit[w]
            body = f"write(1, {hexed(line)}, {len(line)}) = {len(line)}"
            yield r.t[ended], 1, seq, r.pid[began], body, r.t[began]

    def piece_calls(self) -> Iterator[tuple]:
        r, pw = self.r, self.piece_writes
        for k in range(len(pw)):
            began, ended = pw.enter[k], pw.exit[k]
            data = self.written[k].to_bytes(4, "little", signed=True)
            body = f"write({fd_of(r.a[began])}, {hexed(data)}, 4) = 4"
            yield r.t[ended], 2, k, r.pid[began], body, r.t[began]

    def rest(self) -> Iterator[tuple]:
        """Forks, execs, sends, deliveries, waits, masks and ends. A send
        is told when its call returns, at the time it was made: a call is
        held until no later one can come before it."""
        r = self.r
        program = r.program or b""
        argv = hexed(program) + ", " + hexed(r.argument)
        held: list = []  # (t, 3, seq, pid, body, began)
        seq = 0

        def add(found: list) -> None:
            nonlocal seq
            for when, pid, body, began in found:
                heappush(held, (when, 3, seq, pid, body, began))
                seq += 1

        sent: dict[int, tuple[float, int, int, int]] = {}  # pid: its send not yet returned
        exits: dict = {}
        last_signal: dict = {}
        pending: dict = {}  # (target, sig): the sender whose send made it pending
        first_exec = None
        run = self.run
        for i, (t, pid, kind, value) in enumerate(zip(r.t, r.pid, r.kind, r.a)):
            if i % 1024 == 0:
                bound = min([t] + [s[0] for s in sent.values()])
                while held and held[0][0] < bound:
                    yield heappop(held)
            if kind == GENERATE:
                target, sig, result, own = unpacked(value)
                if result == 0:
                    pending.pop((target, sig), None)  # last made pending, last in order
                    pending[(target, sig)] = pid
                # A process's own send (SI_USER); the kernel's, such as
                # SIGCHLD, have codes of their own.
                if pid in run and target in run and own:
                    if pid in sent:
                        add(send_calls(*sent.pop(pid), "kill"))
                    sent[pid] = (t, pid, target, sig)
                continue
            if pid not in run:
                continue
            if kind == EXEC and first_exec is None:
                first_exec = t
                add([(t, pid, f"execve({hexed(program)}, [{argv}], 0x0) = 0", t)])
                # The pipe's ends, as its reads and writes name them.
                add([(t, pid, f"pipe2([{self.pipe[0]}, {self.pipe[1]}], 0) = 0", t)])
            elif kind == FORK:
                add([(t, pid, f"clone(child_stack=NULL) = {value}", t)])
            elif kind == KILL_OUT or kind == PIDFD_OUT:
                via = "kill" if kind == KILL_OUT else "pidfd_send_signal"
                # The call that returns names the send it made, if any.
                if pid in sent:
                    add(send_calls(*sent.pop(pid), via))
                elif value < 0 and -value < RESTART:
                    add([(t, pid, f"{via}(0, SIGUSR1) = -1 {errno_name(-value)}", t)])
            elif kind == DELIVER:
                sender = pending.pop((pid, value), None)
                last_signal[pid] = value
                if value == SIGCHLD:
                    continue
                who = f", si_pid={sender}" if sender is not None else ""
                name = signal_name(value)
                add([(t, pid, f"--- {name} {{si_signo={name}{who}}} ---", t)])
            elif kind == PAUSE:
                add([(t, pid, "pause() = ?", t)])
            elif kind == MASK:
                mask = "[USR1]" if value == SIG_BLOCK else "[]"
                word = {0: "SIG_BLOCK", 1: "SIG_UNBLOCK", 2: "SIG_SETMASK"}.get(value)
                if word:
                    add([(t, pid, f"rt_sigprocmask({word}, {mask}, NULL, 8) = 0", t)])
            elif kind == EXIT_GROUP:
                exits[pid] = value & 0xFF
            elif kind == GONE:
                if pid in exits:
                    add([(t, pid, f"+++ exited with {exits.pop(pid)} +++", t)])
                else:
                    sig_name = signal_name(last_signal.get(pid, SIGKILL))
                    add([(t, pid, f"+++ killed by {sig_name} +++", t)])
        for left in sent.values():
            add(send_calls(*left, "kill"))
        while held:
            yield heappop(held)

    def kernel_notes(self) -> None:
        r = self.r
        run = self.run
        for t, pid, kind, value in zip(r.t, r.pid, r.kind, r.a):
            if kind != GENERATE or pid != r.recorder:
                continue
            target, sig, _, own = unpacked(value)
            if target in run:
                # A wake, unless it is the run's own send.
                if sig == SIGUSR1 and not (pid in run and own):
                    self.notes.append(("wake", (t, target)))
        self.notes.append(("recorder", (r.recorder or 0,)))
        if r.ended is not None:
            self.notes.append(("ended", (r.ended,)))
        if r.lost:
            return
        self.notes.append(("kernel", (r.recorder or 0, 0)))
        self.notes.append(("kexec", (self.coordinator,)))
        for parent, kids in self.children.items():
            for child in kids:
                self.notes.append(("kfork", (parent, child)))
        sends = notes.Columns(notes.GROUPED["ksends"][1])
        arrivals = notes.Columns(notes.GROUPED["karrives"][1])
        for t, pid, kind, value in zip(r.t, r.pid, r.kind, r.a):
            if kind == GENERATE and (pid in run or pid == r.recorder):
                target, sig, result, _ = unpacked(value)
                if sig == SIGUSR1 and target in run:
                    sends.append((t, pid, target, result == ALREADY_PENDING))
            elif kind == DELIVER and value == SIGUSR1 and pid in run:
                arrivals.append((t, pid))
        # As their notes would give them, in one list of each.
        self.notes += [("ksends", sends), ("karrives", arrivals)]


def send_calls(t: float, pid: int, target: int, sig: int, via: str) -> list:
    """A send as the parser's calls: (t, pid, body, began)."""
    name = signal_name(sig)
    if via == "pidfd_send_signal":
        # The parser knows a pidfd by its opening: here the target's pid
        # stands for its descriptor.
        return [
            (t, pid, f"pidfd_open({target}, 0) = {target}", t),
            (t, pid, f"pidfd_send_signal({target}, {name}, NULL, 0) = 0", t),
        ]
    return [(t, pid, f"kill({target}, {name}) = 0", t)]


def most(values: Iterable[int]) -> int:
    """The most frequent of values, or -1 for none."""
    counted: dict = {}
    for v in values:
        counted[v] = counted.get(v, 0) + 1
    return max(counted, key=lambda v: counted[v], default=-1)


def errno_name(code: int) -> str:
    return errno.errorcode.get(code, f"E{code}")


def parse_kernel_record(lines: Iterable[str]):
    """The run of a kernel record, as trace.parse_trace gives it."""
    from .trace import Parser  # which reads this module's calls

    try:
        record = read_record(lines)
    except NoteError as e:
        raise TraceError(e.number, str(e)) from None
    errors, lost = record.err, record.lost
    calls, found, parents = Calls(record).build()
    del record  # the calls hold it while they are read, and no longer
    run = Parser(calls, found, parents=parents).run()
    if run is not None:
        run.errors = [line.decode(errors="replace").rstrip("\n") for line in errors]
        run.recorder = "kernel"
        run.lost = lost
    return run
