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
from collections import deque
from collections.abc import Iterable

from . import notes
from .strace_lines import TraceError

HEAD = re.compile(r" *.{0,16}?-(\d{1,10}) +\[\d{1,6}\] +(?:\S+ +)?(\d{1,12}\.\d{1,9}): (.*)", re.S)
ENTER = re.compile(r"sys_(\w+)\((.*)\)", re.S)
EXIT = re.compile(r"sys_(\w+) -> (0x[0-9a-f]{1,16}|-?\d{1,20})")
EVENT = re.compile(r"(\w+): (.*)", re.S)
FIELD = re.compile(r"(\w+): (0x[0-9a-f]{1,16}|\d{1,20})")
FORK = re.compile(r"comm=.{0,16} pid=(\d{1,10}) child_comm=.{0,16} child_pid=(\d{1,10})", re.S)
EXEC = re.compile(r"filename=(.*) pid=(\d{1,10}) old_pid=\d{1,10}", re.S)
GENERATE = re.compile(
    r"sig=(\d{1,3}) errno=-?\d{1,10} code=(-?\d{1,10}) comm=.{0,16} "
    r"pid=(\d{1,10}) grp=\d{1,10} res=(\d{1,3})",
    re.S,
)
DELIVER = re.compile(r"sig=(\d{1,3}) errno=-?\d{1,10} code=-?\d{1,10} .*", re.S)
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
    return '"' + "".join(f"\\x{b:02x}" for b in data) + '"'


def signed(value: int) -> int:
    """A syscall's result as the tracepoint prints it, unsigned."""
    if value >= 1 << 63:
        return value - (1 << 64)
    if (1 << 32) - 4096 <= value < 1 << 32:  # a 32-bit kernel's error
        return value - (1 << 32)
    return value


def number(text: str) -> int:
    return int(text, 16) if text.startswith("0x") else int(text)


# The arguments each call's events need, in order: a tuple of ints
# rather than a dict, for a record may hold millions of calls.
WANTED = {
    "read": ("fd", "count"),
    "write": ("fd", "count"),
    "rt_sigprocmask": ("how",),
    "exit_group": ("error_code",),
}


def args_of(name: str, text: str) -> tuple:
    """A syscall's wanted arguments, -1 for one missing; a buffer's text,
    which any bytes may fill, is after buf's value and never read for a
    later field."""
    wanted = WANTED.get(name)
    if wanted is None:
        return ()
    found: dict[str, int] = {}
    for m in FIELD.finditer(text):
        found.setdefault(m.group(1), number(m.group(2)))
    return tuple(found.get(key, -1) for key in wanted)


class Record:
    """The kernel's events of one run, by kind, in time order."""

    def __init__(self) -> None:
        self.events: list = []  # (t, pid, kind, values)
        self.recorder: int | None = None
        self.holder: int | None = None
        self.program = b""
        self.argument = b""
        self.out: list[bytes] = []
        self.err: list[bytes] = []
        self.lost = 0
        self.ended: float | None = None

    def note(self, kind: str, values: tuple) -> None:
        if kind == "krecord":
            self.recorder, self.holder, self.program, self.argument = values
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
            self.events.append((t, pid, "->" + m.group(1), signed(number(m.group(2)))))
        elif m := ENTER.fullmatch(body):
            # Kinds of their own: "sys_" for a call, "->" for its return.
            self.events.append((t, pid, "sys_" + m.group(1), args_of(m.group(1), m.group(2))))
        elif m := EVENT.fullmatch(body):
            self.event(t, pid, m.group(1), m.group(2))

    def event(self, t: float, pid: int, name: str, body: str) -> None:
        if name == "sched_process_fork" and (m := FORK.fullmatch(body)):
            self.events.append((t, pid, "fork", int(m.group(2))))
        elif name == "sched_process_exec" and (m := EXEC.fullmatch(body)):
            self.events.append((t, int(m.group(2)), "exec", m.group(1)))
        elif name == "sched_process_exit":
            self.events.append((t, pid, "gone", None))
        elif name == "signal_generate" and (m := GENERATE.fullmatch(body)):
            self.events.append(
                (
                    t,
                    pid,
                    "generate",
                    (int(m.group(1)), int(m.group(3)), int(m.group(4)), int(m.group(2))),
                )
            )
        elif name == "signal_deliver" and (m := DELIVER.fullmatch(body)):
            self.events.append((t, pid, "deliver", int(m.group(1))))


def read_record(lines: Iterable[str]) -> Record:
    """ValueError names a note that does not read; any other line that is
    not the kernel's is passed over."""
    record = Record()
    for number_, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        try:
            note = notes.parse(line)
        except ValueError as e:
            raise NoteError(number_, str(e)) from None
        if note:
            record.note(*note)
        else:
            record.line(line)
    record.events.sort(key=lambda e: e[0])
    return record


class NoteError(ValueError):
    def __init__(self, number_: int, why: str):
        super().__init__(why)
        self.number = number_


class Calls:
    """The record as the parser's calls: (pid, t, body, began, number)."""

    def __init__(self, record: Record):
        self.r = record
        self.calls: list = []
        self.notes: list = []
        self.coordinator: int | None = None
        self.run: set = set()
        self.children: dict = {}

    def build(self) -> tuple[list, list]:
        r = self.r
        # The program's is the first exec below the tool's own child.
        below = {r.holder}
        for t, pid, kind, value in r.events:
            if kind == "fork" and pid in below:
                below.add(value)
            elif kind == "exec" and pid in below:
                self.coordinator = pid
                break
        if self.coordinator is None:
            return [], []
        self.family()
        self.fatal()
        writes = self.tie_lines()
        pieces = self.pieces(writes)
        self.translate(writes, pieces)
        self.kernel_notes()
        return self.calls, self.notes

    def family(self) -> None:
        self.run = {self.coordinator}
        for _, pid, kind, child in self.r.events:
            if kind == "fork" and pid in self.run:
                self.run.add(child)
                self.children.setdefault(pid, []).append(child)

    def fatal(self) -> None:
        """A fatal signal is delivered as SIGKILL, to every thread: the
        signal that killed is the one last made pending there."""
        pending: dict = {}
        events = self.r.events
        for i, (t, pid, kind, value) in enumerate(events):
            if kind == "generate" and value[2] == 0:
                pending.setdefault(value[1], []).append(value[0])
            elif kind == "deliver":
                mine = pending.get(pid, [])
                if value == SIGKILL and mine and SIGKILL not in mine:
                    value = mine[-1]
                    events[i] = (t, pid, kind, value)
                if value in mine:
                    mine.remove(value)

    def calls_of(self, wanted: str, fd_test) -> list:
        """[pid, began, t, fd, count, result] of each call of one name in the run."""
        found, open_ = [], {}
        for t, pid, kind, value in self.r.events:
            if pid not in self.run:
                continue
            if kind == "sys_" + wanted and len(value) == 2 and fd_test(*value):
                open_[pid] = [pid, t, None, value[0], value[1], None]
            elif kind == "->" + wanted and pid in open_:
                call = open_.pop(pid)
                call[2], call[5] = t, value
                if -value < RESTART:
                    found.append(call)
        return found

    def tie_lines(self) -> dict:
        """id of a write on standard output: its line. The k-th line of a
        student is its k-th write; a take line names its student."""
        writes = [w for w in self.calls_of("write", lambda fd, _: fd == 1) if w[5] > 0]
        students = {i: pid for i, pid in enumerate(self.children.get(self.coordinator, []))}
        queues: dict = {}
        for w in writes:
            queues.setdefault(w[0], deque()).append(w)
        order = sorted(writes, key=lambda w: w[2])
        done: set = set()
        low = 0
        tied = {}
        for line in self.r.out:
            take = TAKE.fullmatch(line)
            pid = students.get(int(take.group(1))) if take and len(take.group(1)) < 10 else None
            q = queues.get(pid)
            w = q[0] if q and q[0][5] == len(line) else None
            if w is None:
                while low < len(order) and id(order[low]) in done:
                    low += 1
                for candidate in order[low : low + 4096]:
                    if (
                        id(candidate) not in done
                        and candidate[5] == len(line)
                        and queues[candidate[0]][0] is candidate
                    ):
                        w = candidate
                        break
            if w is None:
                continue
            queues[w[0]].popleft()
            done.add(id(w))
            tied[id(w)] = (w, line)
        return tied

    def pieces(self, tied: dict) -> dict:
        """id of a 4-byte read: its piece."""
        lines: dict = {}
        for w, line in tied.values():
            lines.setdefault(w[0], []).append((w[1], line))
        for v in lines.values():
            v.sort(key=lambda x: x[0])
        writes = [
            w for w in self.calls_of("write", lambda fd, count: fd > 2 and count == 4) if w[5] == 4
        ]
        self.piece_writes = writes
        # The piece of each pipe write: its place in its order.
        self.written = {}
        orders = sorted(((w[1], w[0]) for w, line in tied.values() if line == ORDERED))
        count: dict = {}
        events = sorted(
            [(w[2], 1, w) for w in writes] + [(t, 0, pid) for t, pid in orders],
            key=lambda e: (e[0], e[1]),
        )
        fifo: deque[int] = deque()
        for _, is_write, item in events:
            if not is_write:
                count[item] = 0
                continue
            count[item[0]] = count.get(item[0], 0) + 1
            self.written[id(item)] = count[item[0]]
            fifo.append(count[item[0]])
        reads = sorted(
            (r for r in self.calls_of("read", lambda fd, count: fd > 2 and count == 4)),
            key=lambda r: r[2],
        )
        self.reads = reads
        found = {}
        at: dict = {}
        for r in reads:
            if r[5] != 4:
                continue
            piece = fifo.popleft() if fifo else 0
            mine = lines.get(r[0], [])
            i = at.get(r[0], 0)
            while i < len(mine) and mine[i][0] < r[2]:
                i += 1
            at[r[0]] = i
            if i < len(mine) and (m := TAKE.fullmatch(mine[i][1])) and len(m.group(2)) < 10:
                piece = int(m.group(2))
            found[id(r)] = piece
        return found

    def add(self, pid: int, t: float, body: str, began: float | None = None) -> None:
        self.calls.append((pid, t, body, t if began is None else began, 0))

    def translate(self, tied: dict, pieces: dict) -> None:
        r = self.r
        program = r.program or b""
        argv = hexed(program) + ", " + hexed(r.argument)
        calls = []  # (t, pid, body, began)
        for c in self.reads:
            if c[5] == 4:
                body = (
                    f"read({c[3]}, {hexed(pieces[id(c)].to_bytes(4, 'little', signed=True))}"
                    ", 4) = 4"
                )
            elif c[5] == 0:
                body = f'read({c[3]}, "", 4) = 0'
            else:
                name = errno_name(-c[5])
                body = f"read({c[3]}, 0x0, 4) = -1 {name}"
            calls.append((c[2], c[0], body, c[1]))
        for w, line in tied.values():
            calls.append((w[2], w[0], f"write(1, {hexed(line)}, {len(line)}) = {len(line)}", w[1]))
        for w in self.piece_writes:
            if id(w) in self.written:
                data = self.written[id(w)].to_bytes(4, "little", signed=True)
                calls.append((w[2], w[0], f"write({w[3]}, {hexed(data)}, 4) = 4", w[1]))
        sent: dict[
            int, tuple[float, int, int, int]
        ] = {}  # pid: its send whose call has not yet returned
        exits: dict = {}
        last_signal: dict = {}
        pending: dict = {}  # (target, sig): the sender whose send made it pending
        first_exec = None
        for t, pid, kind, value in r.events:
            if kind == "generate":
                sig, target, result, code = value
                if result == 0:
                    pending.pop((target, sig), None)  # last made pending, last in order
                    pending[(target, sig)] = pid
                # A process's own send (SI_USER); the kernel's, such as
                # SIGCHLD, have codes of their own.
                if pid in self.run and target in self.run and code == 0:
                    if pid in sent:
                        calls += send_calls(*sent.pop(pid), "kill")
                    sent[pid] = (t, pid, target, sig)
                elif pid == r.recorder and sig == SIGUSR1 and target in self.run:
                    self.notes.append(("wake", (t, target)))
                continue
            if pid not in self.run:
                continue
            if kind == "exec" and first_exec is None:
                first_exec = t
                calls.append((t, pid, f"execve({hexed(program)}, [{argv}], 0x0) = 0", t))
                # The pipe's ends, as its reads and writes name them.
                calls.append(
                    (
                        t,
                        pid,
                        f"pipe2([{most(c[3] for c in self.reads)}, "
                        f"{most(w[3] for w in self.piece_writes)}], 0) = 0",
                        t,
                    )
                )
            elif kind == "fork":
                calls.append((t, pid, f"clone(child_stack=NULL) = {value}", t))
            elif kind in ("->kill", "->pidfd_send_signal"):
                # The call that returns names the send it made, if any.
                if pid in sent:
                    calls += send_calls(*sent.pop(pid), kind[2:])
                elif value < 0 and -value < RESTART:
                    calls.append((t, pid, f"{kind[2:]}(0, SIGUSR1) = -1 {errno_name(-value)}", t))
            elif kind == "deliver":
                sender = pending.pop((pid, value), None)
                last_signal[pid] = value
                if value == SIGCHLD:
                    continue
                who = f", si_pid={sender}" if sender is not None else ""
                calls.append(
                    (
                        t,
                        pid,
                        f"--- {signal_name(value)} {{si_signo={signal_name(value)}" f"{who}}} ---",
                        t,
                    )
                )
            elif kind in ("sys_pause", "sys_ppoll", "sys_rt_sigsuspend"):
                calls.append((t, pid, "pause() = ?", t))
            elif kind == "sys_rt_sigprocmask":
                how = value[0] if value else -1
                mask = "[USR1]" if how == SIG_BLOCK else "[]"
                word = {0: "SIG_BLOCK", 1: "SIG_UNBLOCK", 2: "SIG_SETMASK"}.get(how)
                if word:
                    calls.append((t, pid, f"rt_sigprocmask({word}, {mask}, NULL, 8) = 0", t))
            elif kind == "sys_exit_group":
                exits[pid] = (value[0] if value else 0) & 0xFF
            elif kind == "gone":
                if pid in exits:
                    calls.append((t, pid, f"+++ exited with {exits.pop(pid)} +++", t))
                else:
                    sig = signal_name(last_signal.get(pid, int(signal.SIGKILL)))
                    calls.append((t, pid, f"+++ killed by {sig} +++", t))
        for left in sent.values():
            calls += send_calls(*left, "kill")
        calls.sort(key=lambda c: c[0])
        self.calls = [(pid, t, body, began, 0) for t, pid, body, began in calls]

    def kernel_notes(self) -> None:
        r = self.r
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
        for t, pid, kind, value in r.events:
            if (
                kind == "generate"
                and value[0] == SIGUSR1
                and value[1] in self.run
                and (pid in self.run or pid == r.recorder)
            ):
                self.notes.append(("ksend", (t, pid, value[1], value[2] == ALREADY_PENDING)))
            elif kind == "deliver" and value == SIGUSR1 and pid in self.run:
                self.notes.append(("karrive", (t, pid)))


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
    calls, found = Calls(record).build()
    run = Parser(calls, found).run()
    if run is not None:
        run.errors = [line.decode(errors="replace").rstrip("\n") for line in record.err]
        run.recorder = "kernel"
        run.lost = record.lost
    return run
