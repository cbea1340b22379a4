#!/usr/bin/python3
"""pizza-timeline's notices and wakes against a kernel record of the
test's own: a second tracing instance, and its own map of pids from /proc.
Skipped (77) where tracefs cannot be written."""

import collections
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

import support
from support import Tool, built, wait_until

TRACEFS = "/sys/kernel/tracing"
SLACK = 0.0005  # seconds a time may be off the kernel's
LINE = re.compile(rb" *.{0,16}?-(\d+) +\[\d+\] +(?:\S+ +)?(\d+\.\d+): (signal_\w+): (.*)", re.S)
READ = re.compile(rb" *.{0,16}?-(\d+) +\[\d+\] +(?:\S+ +)?(\d+\.\d+): sys_read -> 0x4", re.S)
EXEC = re.compile(rb" *.{0,16}?-(\d+) +\[\d+\] +(?:\S+ +)?(\d+\.\d+): sched_process_exec: .*", re.S)
TAKE_SLACK = 0.0001  # seconds a take may be off the kernel's return of its read
GENERATE = re.compile(rb"sig=10 .* pid=(\d+) grp=\d+ res=(\d+)", re.S)


class Instance:
    """A tracing instance of the test's own, apart from the tool's."""

    def __init__(self):
        self.root = os.path.join(TRACEFS, "instances", f"timeline-test-{os.getpid()}")
        os.mkdir(self.root)
        for name, value in [
            ("trace_clock", "mono"),
            ("buffer_size_kb", "8192"),
            ("events/signal/signal_generate/filter", "sig == 10"),
            ("events/signal/signal_deliver/filter", "sig == 10"),
            ("events/signal/signal_generate/enable", "1"),
            ("events/signal/signal_deliver/enable", "1"),
            # Reads of a piece, for the times of takes.
            ("events/syscalls/sys_exit_read/filter", "ret == 4"),
            ("events/syscalls/sys_exit_read/enable", "1"),
        ]:
            with open(os.path.join(self.root, name), "w") as f:
                f.write(value)
        self.pipe = os.open(os.path.join(self.root, "trace_pipe"), os.O_RDONLY | os.O_NONBLOCK)
        self.data = []

    def drain(self):
        while True:
            try:
                chunk = os.read(self.pipe, 1 << 16)
            except BlockingIOError:
                return
            if not chunk:
                return
            self.data.append(chunk)

    def close(self):
        with open(os.path.join(self.root, "tracing_on"), "w") as f:
            f.write("0")
        self.drain()
        self.lost = 0
        for cpu in os.listdir(os.path.join(self.root, "per_cpu")):
            with open(os.path.join(self.root, "per_cpu", cpu, "stats")) as f:
                self.lost += sum(
                    int(line.split(":")[1])
                    for line in f
                    if line.split(":")[0] in ("overrun", "dropped events")
                )
        os.close(self.pipe)
        os.rmdir(self.root)

    def records(self):
        """(sends, arrivals): (t, sender, target, merged) and (t, pid)."""
        return signal_records(b"".join(self.data).split(b"\n"))

    def reads(self):
        """pid: times its reads of 4 bytes returned."""
        found = {}
        for line in b"".join(self.data).split(b"\n"):
            if m := READ.fullmatch(line):
                found.setdefault(int(m.group(1)), []).append(float(m.group(2)))
        return found


def signal_records(lines):
    """(sends, arrivals) of SIGUSR1 in lines of a tracing instance's text."""
    sends, arrivals = [], []
    for line in lines:
        m = LINE.fullmatch(line)
        if not m:
            continue
        pid, t, event, body = int(m.group(1)), float(m.group(2)), m.group(3), m.group(4)
        if event == b"signal_generate" and (g := GENERATE.fullmatch(body)):
            sends.append((t, pid, int(g.group(1)), g.group(2) == b"2"))
        elif event == b"signal_deliver":
            arrivals.append((t, pid))
    return sends, arrivals


def clock_offset():
    """The epoch's time less CLOCK_MONOTONIC, from the tightest of a few
    readings: one reading may be cut in two by the scheduler."""
    best = None
    for _ in range(50):
        before = time.monotonic()
        wall = time.time()
        after = time.monotonic()
        if best is None or after - before < best[0]:
            best = (after - before, wall - (before + after) / 2)
    return best[1]


def global_state():
    """What the tool must leave as it was: the global instance's settings.
    (Other instances come and go with the tests that run beside this one.)"""
    state = {}
    for name in (
        "tracing_on",
        "set_event",
        "current_tracer",
        "trace_clock",
        "buffer_size_kb",
        "events/signal/signal_generate/filter",
    ):
        with open(os.path.join(TRACEFS, name)) as f:
            state[name] = f.read()
    return state


def tools_instance(pid):
    return os.path.exists(os.path.join(TRACEFS, "instances", f"pizza-timeline-{pid}"))


def namespace_pids(top):
    """Kernel pid: innermost pid of every process below top, read here
    apart from the tool's own walk, as bytes: any name may be there. A
    process being reaped can read as pid 0 there: it is left out."""
    parents, inner = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status", "rb") as f:
                status = f.read()
        except OSError:
            continue
        fields = dict(line.split(b":\t", 1) for line in status.splitlines() if b":\t" in line)
        if b"PPid" in fields and b"NSpid" in fields:
            parents[int(entry)] = int(fields[b"PPid"])
            inner[int(entry)] = int(fields[b"NSpid"].split()[-1])
    below, todo = {}, [top]
    while todo:
        parent = todo.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in below:
                below[pid] = inner[pid]
                todo.append(pid)
    return {pid: nspid for pid, nspid in below.items() if nspid}


def kernel_pairing(sends, arrivals, inner, recorder):
    """(sender, target) in the trace's pids: [(sent, merged, arrived)], by
    the kernel's rule: a pending signal is delivered to its maker, and
    deliveries come in the order the signal was made pending (it is taken
    before strace's stop, and traced as delivered after it)."""
    timeline = sorted(
        [(t, 0, (s, d, m)) for t, s, d, m in sends] + [(t, 1, (pid,)) for t, pid in arrivals]
    )
    pending, streams = {}, {}
    names = dict(inner)
    names[recorder] = "recorder"
    for t, is_arrival, item in timeline:
        if is_arrival:
            causes = pending.get(item[0])
            if causes:
                cause = causes.pop(0)
                cause[2] = t
            continue
        sender, target, merged = item
        if target not in inner or sender not in names:
            continue
        send = [t, merged, None]
        streams.setdefault((names[sender], inner[target]), []).append(send)
        if not merged:
            pending.setdefault(target, []).append(send)
    return streams


def records_apart(sends, arrivals, trace, offset, kernel):
    """Times of this test's record whose event the tool's own record (its
    notes in the trace) stamped more than SLACK apart. Each instance stamps
    an event on its own, and a paused virtual CPU can part the two stamps:
    there the tool is judged by its own record, which it must follow."""
    support.load_package()
    from pizza_timeline import notes  # the notes' one reader

    theirs = {}
    if kernel:  # the tool's record is the kernel's own text
        with open(trace, "rb") as f:
            kept_sends, kept_arrivals = signal_records(f.read().split(b"\n"))
        for t, s, d, _ in kept_sends:
            theirs.setdefault((s, d), []).append(t)
        for t, pid in kept_arrivals:
            theirs.setdefault(pid, []).append(t)
    with open(trace, errors="replace") as f:
        for kind, values in filter(None, map(notes.parse, (line.rstrip("\n") for line in f))):
            if kind == "ksend":
                theirs.setdefault(values[1:3], []).append(values[0])
            elif kind == "karrive":
                theirs.setdefault(values[1], []).append(values[0])
    ours = {}
    for t, s, d, _ in sends:
        ours.setdefault((s, d), []).append(t)
    for t, pid in arrivals:
        ours.setdefault(pid, []).append(t)
    return {
        t
        for key, times in ours.items()
        for t, other in zip(times, theirs.get(key, []))
        if abs(t + offset - other) > SLACK
    }


def hold_instance(test, path):
    """Makes the instance at path and holds it as a live tool does, its
    pipe open: then no tool, of any namespace, can remove it."""
    os.mkdir(path)
    pipe = os.open(os.path.join(path, "trace_pipe"), os.O_RDONLY | os.O_NONBLOCK)
    test.addCleanup(os.rmdir, path)
    test.addCleanup(os.close, pipe)


def start_in_a_namespace_of_its_own(test):
    """The tool's KernelRecord.start() in a PID namespace of its own: what
    it printed of why it has no record there."""
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); "
        "from pizza_timeline.kernel_recorder import KernelRecord; "
        "record, why = KernelRecord.start(); print(why); record and record.close()"
    )
    try:
        done = subprocess.run(
            ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", code]
            + [os.path.dirname(os.path.realpath(support.TOOL))],
            capture_output=True,
            text=True,
            timeout=60,
        )
    finally:
        support.end_everything()
    if done.returncode != 0 and "unshare" in done.stderr:
        test.skipTest(f"no PID namespace of our own: {done.stderr.strip()}")
    return done


def kernel_names_our_pids():
    """Whether tracefs names pids as our /proc does: not inside a PID
    namespace of its own, where the kernel's record names other pids. Our
    own SIGUSR1, ignored and sent by tgkill (code -6), tells who the kernel
    says we are."""
    instance = Instance()
    ours = re.compile(
        rb".*: signal_generate: sig=10 errno=0 code=-6 comm=.{0,16} " rb"pid=(\d+) grp=\d+ res=1",
        re.S,
    )
    try:
        old = signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        signal.signal(signal.SIGUSR1, old)

        def seen():
            instance.drain()
            lines = b"".join(instance.data).split(b"\n")
            return os.getpid() in [int(m.group(1)) for m in map(ours.fullmatch, lines) if m]

        # In another namespace our pid never comes: the wait ends in vain.
        wait_until(seen, 2)
        return True
    except AssertionError:
        return False
    finally:
        instance.close()


class KernelView(unittest.TestCase):
    """Every notice and wake as the kernel saw it: none paired with the
    wrong arrival, none merged that the kernel delivered, times close."""

    needs = ("strace", "unshare")

    @classmethod
    def setUpClass(cls):
        if not kernel_names_our_pids():
            raise unittest.SkipTest(
                "tracefs names the pids of another PID namespace: "
                "no kernel record can be had here"
            )

    def compare(self, seconds, *run):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        events, trace = os.path.join(folder, "e.jsonl"), os.path.join(folder, "t.strace")
        before = global_state()
        instance = Instance()
        try:
            tool = Tool(
                self,
                "-s",
                str(seconds),
                "-o",
                os.path.join(folder, "p.png"),
                "--events",
                events,
                "--keep-trace",
                trace,
                *run,
            )
            inner = {}
            while tool.process.poll() is None:
                instance.drain()
                # Each as first read, alive: no pid comes back within a test.
                for pid, nspid in namespace_pids(tool.process.pid).items():
                    inner.setdefault(pid, nspid)
                time.sleep(0.1)  # a walk of /proc now and then; no timing is judged
            status = tool.wait()
            offset = clock_offset()
        finally:
            instance.close()
        self.assertEqual(status, 0, tool.err)
        self.assertEqual(instance.lost, 0, "the test's own record is not whole")
        self.assertFalse(tools_instance(tool.process.pid))
        self.assertEqual(global_state(), before)
        kernel = support.kernel_recorded(trace)
        if kernel:  # its pids are the kernel's, its times the kernel's clock
            inner = {pid: pid for pid in inner}
        with open(trace, "rb") as f:
            if kernel:
                t0 = next(float(m.group(2)) for m in map(EXEC.fullmatch, f) if m) + offset
            else:
                t0 = next(
                    float(line.split()[1])
                    for line in f
                    if b" execve(" in line and line.rstrip().endswith(b"= 0")
                )
        recorded_by_kernel = kernel
        sends, arrivals = instance.records()
        kernel = kernel_pairing(sends, arrivals, inner, tool.process.pid)
        unsure = records_apart(
            sends, arrivals, trace, offset if not recorded_by_kernel else 0, recorded_by_kernel
        )
        ours, delivered = {}, []
        with open(events) as f:
            for e in map(json.loads, f):
                if e["event"] == "signal" and e["signal"] == "SIGUSR1":
                    delivered.append(e)
                if e["event"] == "notice" and "error" not in e:
                    ours.setdefault((e["pid"], e["to"]), []).append(e)
                elif e["event"] == "wake":
                    ours.setdefault(("recorder", e["pid"]), []).append(e)

        def rel(t):
            return t + offset - t0

        # Which arrival a pairing names: the k-th the trace shows at a
        # target is the k-th the kernel made there.
        shown, made = {}, {}
        for e in delivered:
            shown.setdefault(e["pid"], []).append(e["t"])
        for t, pid in arrivals:
            if pid in inner:
                made.setdefault(inner[pid], []).append(rel(t))

        def which(times, t):
            return min(range(len(times)), key=lambda i: abs(times[i] - t), default=None)

        wrong = merged_wrongly = off = compared = 0
        # Senders to the run's processes that this test's walk never named.
        unnamed = {
            s for _, s, d, _ in sends if d in inner and s not in inner and s != tool.process.pid
        }

        def told(sender):
            # Which record is short: the kernel's pids the walk named the
            # sender by, and where the kernel says their sends went.
            pids = sorted(k for k, v in inner.items() if v == sender)
            went = collections.Counter(inner.get(d, d) for _, s, d, _ in sends if s in pids)
            return f"the walk named it by {pids}, whose sends went to {dict(went)}"

        for (sender, target), sent in ours.items():
            truth = kernel.get((sender, target), [])
            # The kernel may see a last send that strace never saw return.
            self.assertIn(
                len(truth) - len(sent),
                (0, 1),
                f"{sender} to {target}: {len(sent)} sends in the trace, "
                f"{len(truth)} in the kernel's record; {told(sender)}; "
                f"senders not named: {sorted(unnamed)}",
            )
            for e, (t, merged, arrived) in zip(sent, truth):
                compared += 1
                merged_wrongly += bool(e.get("merged")) and not merged
                if bool(e.get("merged")) != merged or (arrived is None) != ("arrived" not in e):
                    wrong += 1
                elif arrived is not None:
                    wrong += which(shown.get(target, []), e["arrived"]) != which(
                        made.get(target, []), rel(arrived)
                    )
                    off += abs(rel(arrived) - e["arrived"]) > SLACK and arrived not in unsure
                off += abs(rel(t) - e["t"]) > SLACK and t not in unsure
        takes = [e for e in map(json.loads, open(events)) if e["event"] == "take"]
        self.assertEqual(
            len(takes),
            len(support.take_lines(trace)),
            "the takes are not the take lines the run wrote",
        )
        reads = instance.reads()
        late = 0
        if recorded_by_kernel:  # strace stamps a take late by its own lag
            # As for the signals, a paused virtual CPU can part the two
            # records' stamps of one read: a take may follow the tool's own.
            with open(trace, "rb") as f:
                kept = {}
                for line in f.read().split(b"\n"):
                    if m := READ.fullmatch(line):
                        kept.setdefault(int(m.group(1)), []).append(float(m.group(2)))

            def near(times, t):
                return min((abs(u - t) for u in times), default=1) <= TAKE_SLACK

            late = sum(
                1
                for e in takes
                if not near([rel(t) for t in reads.get(e["pid"], [])], e["t"])
                and not near([rel(u) for u in kept.get(e["pid"], [])], e["t"])
            )
        print(
            f"{' '.join(run)}: {len(takes)} takes, {late} more than 0.1 ms off; "
            f"{compared} sends compared, {wrong} paired wrongly, "
            f"{merged_wrongly} merged wrongly, {off} times more than 0.5 ms off; "
            f"{len(unsure)} events stamped apart by the two records",
            file=sys.stderr,
        )
        self.assertEqual((wrong, merged_wrongly, off, late), (0, 0, 0, 0))
        return compared

    def compare_enough(self, seconds, *run):
        """compare, with longer runs while there are too few sends to
        judge: a loaded machine can spend a short run starting it."""
        while (compared := self.compare(seconds, *run)) <= 20 and seconds < 40:
            seconds *= 2
        self.assertGreater(compared, 20)

    def test_the_tools_instance_goes_with_it_even_on_sigterm(self):
        before = global_state()
        tool = Tool(
            self,
            "-s",
            "60",
            "-o",
            os.path.join(tempfile.gettempdir(), "unused.png"),
            built("pizza2"),
            "3",
        )
        wait_until(lambda: tools_instance(tool.process.pid))
        tool.signal(signal.SIGTERM)
        self.assertEqual(tool.wait(), 143, tool.err)
        self.assertFalse(tools_instance(tool.process.pid))
        self.assertEqual(global_state(), before)

    def test_pizza1_woken_every_millisecond(self):
        self.compare_enough(5, "--wake", "1", built("pizza1"), "20")

    def test_pizza2_with_300_students(self):
        self.compare_enough(10, built("pizza2"), "300")

    def test_pizza1_woken_every_millisecond_under_strace(self):
        self.compare_enough(5, "--recorder", "strace", "--wake", "1", built("pizza1"), "20")

    def test_pizza2_with_300_students_under_strace(self):
        self.compare_enough(10, "--recorder", "strace", built("pizza2"), "300")


class TracingInstance(unittest.TestCase):
    """The tool's own instance: a record that dropped events leaves no
    notes, so that the trace's view stands rather than a record with
    holes; and an instance that a killed tool left goes with the next."""

    stdlib_only = True

    @classmethod
    def setUpClass(cls):
        # The tool itself takes no record there, and says why.
        if not kernel_names_our_pids():
            raise unittest.SkipTest(
                "tracefs names the pids of another PID namespace: "
                "the tool takes no kernel record here"
            )

    def test_a_full_buffer_is_told_and_its_record_not_used(self):
        support.load_package()
        from pizza_timeline.kernel_recorder import KernelRecord

        record, why = KernelRecord.start()
        self.assertIsNone(why)
        self.addCleanup(record.close)
        record.set("buffer_size_kb", "4")
        record.follow(os.getpid(), 0)
        old = signal.signal(signal.SIGUSR1, lambda *_: None)
        self.addCleanup(signal.signal, signal.SIGUSR1, old)
        for _ in range(5000):  # far more than 4 kB hold, and nobody drains them
            os.kill(os.getpid(), signal.SIGUSR1)
        record.close()
        self.assertGreater(record.lost, 0)
        self.assertEqual(record.notes(), [])
        self.assertFalse(tools_instance(os.getpid()))

    def test_an_instance_left_by_a_killed_tool_goes_with_the_next(self):
        support.load_package()
        from pizza_timeline.kernel_recorder import KernelRecord

        while True:
            gone = subprocess.Popen(["true"])
            gone.wait()  # its pid now names no process, as a kill -9 leaves it
            try:
                os.mkdir(os.path.join(TRACEFS, "instances", f"pizza-timeline-{gone.pid}"))
                break
            except FileExistsError:  # a tool of another PID namespace's
                continue
        self.addCleanup(
            lambda: tools_instance(gone.pid)
            and os.rmdir(os.path.join(TRACEFS, "instances", f"pizza-timeline-{gone.pid}"))
        )
        record, why = KernelRecord.start()
        self.assertIsNone(why)
        record.close()
        self.assertFalse(tools_instance(gone.pid))

    def test_a_recording_that_fails_to_start_leaves_no_instance(self):
        support.load_package()
        from pizza_timeline import strace_recorder

        def refused(*args):
            raise OSError(11, "refused")

        saved = strace_recorder.Recording
        strace_recorder.Recording = refused
        self.addCleanup(setattr, strace_recorder, "Recording", saved)
        with self.assertRaises(OSError):
            strace_recorder.record(
                built("pizza2"), "1", 1.0, None, lambda: False, lambda left: None, lambda line: None
            )
        self.assertFalse(tools_instance(os.getpid()))

    def test_a_tool_whose_pid_names_an_instance_makes_its_own(self):
        # Every namespace's first process is pid 1: a tool there meets the
        # name another namespace's tool took, and must still get its answer.
        taken = os.path.join(TRACEFS, "instances", "pizza-timeline-1")
        try:
            hold_instance(self, taken)
            held = True
        except FileExistsError:  # another tool's, as the test wants
            held = False
        done = start_in_a_namespace_of_its_own(self)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(
            done.stdout, "tracefs counts the pids of another PID namespace than ours\n"
        )
        # Another tool's goes when that tool ends; ours stays.
        self.assertTrue(not held or os.path.isdir(taken))


class KernelPages(unittest.TestCase):
    """The pages of the tool's instance, read back, are the kernel's own
    text of the same events, line for line but for the process names
    the kernel keeps apart."""

    stdlib_only = True

    @classmethod
    def setUpClass(cls):
        if not kernel_names_our_pids():
            raise unittest.SkipTest(
                "tracefs names the pids of another PID namespace: "
                "the tool takes no kernel record here"
            )

    def test_read_back_as_the_kernel_prints_them(self):
        support.load_package()
        from pizza_timeline import kernel_recorder
        from pizza_timeline.kernel_pages import Lines

        calls_seen = support.kernel_cannot_record() is None
        instance = kernel_recorder.Instance.made(os.path.join(TRACEFS, "instances"))
        self.addCleanup(instance.remove)
        if instance.formats is None:  # opened for a run only
            instance.open_pages()
        instance.set("options/irq-info", "0")  # the kernel's flags are its own
        kernel_recorder.arm(instance, os.getpid(), os.getpid())
        # Writes of any bytes, long and short, a send, and a run's calls.
        subprocess.run(
            ["sh", "-c", "printf 'a\\001\\377\\n'; printf '%070d' 0; printf '\\n'; kill -USR1 $$"],
            stdout=subprocess.DEVNULL,
        )
        run = subprocess.Popen([built("pizza2"), "3"], stdout=subprocess.PIPE)
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        assert run.stdout is not None
        wait_until(lambda: b"takes" in run.stdout.readline(), 30)
        run.kill()
        instance.stop()
        with open(os.path.join(instance.root, "trace"), "rb") as f:
            text = [line for line in f if not line.startswith(b"#")]
        assert instance.formats is not None
        size = instance.formats.layout.size
        cpus = []
        for cpu, fd in instance.pages:
            pages = []
            while True:
                try:
                    page = os.read(fd, size)
                except BlockingIOError:
                    break
                if not page:
                    break
                pages.append(page)
            cpus.append((cpu, pages))
        read = list(Lines(instance.formats).merged(cpus))

        def apart(lines):
            """Each line without its process name, the CPUs' order aside."""
            found = []
            for line in lines:
                head, rest = line.split(b" [", 1)
                found.append((rest.split(b"]", 1)[1], head.rsplit(b"-", 1)[1]))
            return sorted(found)

        self.assertEqual(apart(read), apart(text))
        kinds = [b"sched_process_fork", b"sched_process_exec", b"signal_generate"]
        if calls_seen:  # a 64-bit kernel traces no call of a 32-bit run
            kinds.append(b"sys_write(")
        for kind in kinds:
            self.assertIn(kind, b"".join(read))


class StartRefused(unittest.TestCase):
    """A start that fails while tracefs works leaves no instance behind,
    and one that finds the kernel's pids are not ours removes none."""

    stdlib_only = True

    def setUp(self):
        support.load_package()
        import pizza_timeline.kernel_recorder

        self.recorder = pizza_timeline.kernel_recorder

    def test_a_failed_start_leaves_no_instance(self):
        # The instance is made, then an event tracefs does not have
        # refuses; or tracefs refuses a call once the instance is made and
        # on; or the kernel turns out to name other pids.
        broken = dict(self.recorder.EVENTS, **{"signal/no_such_event": None})

        def refused(self):
            raise OSError(errno.EBUSY, os.strerror(errno.EBUSY))

        for what, name, value in (
            ("an event refused", "EVENTS", broken),
            ("a call refused once on", "KernelRecord.names_our_pids", refused),
            ("pids not ours", "KernelRecord.names_our_pids", lambda self: False),
        ):
            with self.subTest(what), unittest.mock.patch(
                f"pizza_timeline.kernel_recorder.{name}", value
            ):
                record, why = self.recorder.KernelRecord.start()
                self.assertIsNone(record)
                self.assertIsNotNone(why)
                self.assertFalse(tools_instance(os.getpid()))

    def test_in_another_pid_namespace_a_live_tools_instance_is_kept(self):
        # Named after this process: alive, but not in the namespace of the
        # recorder below, where no /proc entry tells so.
        # Idle, as a dead tool's would be: only the check tells them apart.
        if not kernel_names_our_pids():
            self.skipTest(
                "inside a PID namespace, tools outside rightly take an instance "
                "named after our pid for a dead tool's"
            )
        mine = os.path.join(TRACEFS, "instances", f"pizza-timeline-{os.getpid()}")
        os.mkdir(mine)
        self.addCleanup(lambda: tools_instance(os.getpid()) and os.rmdir(mine))
        done = start_in_a_namespace_of_its_own(self)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("another PID namespace", done.stdout)
        self.assertTrue(tools_instance(os.getpid()))


class KeptTrace(unittest.TestCase):
    """A kept trace holds the kernel's record of the run alone: a stranger
    that signals itself all along is in none of its notes."""

    needs = ("strace", "unshare")

    def test_a_strangers_signals_are_left_out(self):
        if why := support.kernel_cannot_record():
            self.skipTest(f"the kernel recorder cannot be had here: {why}")
        support.load_package()
        from pizza_timeline import notes

        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        trace = os.path.join(folder, "t.strace")
        stranger = subprocess.Popen(
            [
                sys.executable,
                "-c",
                "import os, signal, time\n"
                "signal.signal(signal.SIGUSR1, signal.SIG_IGN)\n"
                "while True:\n"
                "    os.kill(os.getpid(), signal.SIGUSR1)\n"
                "    time.sleep(0.001)\n",
            ]
        )
        kernel = os.path.join(folder, "t.ktrace")
        try:
            # Under strace, the kernel's record is in the notes; by the
            # kernel, it is the trace, whose lines are the run's alone.
            for recorder, kept in (("strace", trace), ("kernel", kernel)):
                tool = Tool(
                    self,
                    *("-s", "2", "-o", os.path.join(folder, "p.png")),
                    *("--recorder", recorder, "--keep-trace", kept),
                    *(built("pizza2"), "3"),
                )
                self.assertEqual(tool.wait(), 0, tool.err)
        finally:
            stranger.kill()
            stranger.wait()
        with open(kernel, "rb") as f:
            sends, arrivals = signal_records(f.read().split(b"\n"))
        self.assertTrue(sends, "no send in the kernel recorder's trace")
        self.assertEqual(
            [s for s in sends if stranger.pid in s[1:3]]
            + [a for a in arrivals if a[1] == stranger.pid],
            [],
        )
        with open(trace, errors="replace") as f:
            found = [n for n in map(notes.parse, (line.rstrip("\n") for line in f)) if n]
        run = {v[0] for kind, v in found if kind == "kexec"} | {
            pid for kind, v in found if kind == "kfork" for pid in v
        }
        sends = [v for kind, v in found if kind == "ksend"]
        arrivals = [v for kind, v in found if kind == "karrive"]
        self.assertTrue(sends, "no send in the kernel's record")
        strays = [v for v in sends if v[2] not in run] + [v for v in arrivals if v[1] not in run]
        self.assertEqual(len(strays), 0, f"stranger {stranger.pid}; first: {strays[:3]}")


class WithoutKernel(unittest.TestCase):
    """Where tracefs cannot be had, the tool says why once and stays with
    strace's view: tracefs hidden under an empty mount, run by a user who
    may not write it, or in a PID namespace of its own."""

    needs = ("strace", "unshare", "mount", "setpriv")

    def test_said_once_why_and_the_summary_says_whose_view(self):
        hide = " && ".join(
            f"{{ ! test -d {d} || mount -t tmpfs none {d}; }}"
            for d in (TRACEFS, "/sys/kernel/debug/tracing")
        )
        uid = 40000 + os.getpid() % 20000
        for place, prefix, why in (
            (
                "hidden",
                (
                    "unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "sh",
                    "-c",
                    hide + ' && exec "$@"',
                    "sh",
                ),
                "tracefs is not mounted",
            ),
            (
                "another user",
                ("setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"),
                "tracefs is not ours to write",
            ),
            (
                "a PID namespace",
                ("unshare", "--pid", "--fork", "--mount-proc"),
                "tracefs counts the pids of another PID namespace than ours",
            ),
        ):
            with self.subTest(place):
                folder = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, folder, True)
                os.chmod(folder, 0o777)
                if (
                    subprocess.run(
                        [*prefix, "test", "-r", support.TOOL, "-a", "-x", built("pizza2")]
                    ).returncode
                    != 0
                ):
                    self.skipTest(f"{place} cannot reach the tool: a folder above it is closed")
                tool = Tool(
                    self,
                    "-s",
                    "2",
                    "-o",
                    os.path.join(folder, "p.png"),
                    built("pizza2"),
                    "3",
                    prefix=prefix,
                )
                self.assertEqual(tool.wait(), 0, tool.err)
                said = [line for line in tool.err.splitlines() if "kernel" in line]
                self.assertEqual(
                    said,
                    [
                        f"pizza-timeline: no kernel record ({why}): "
                        "merges and arrow times are strace's view"
                    ],
                )
                self.assertIn(
                    "merges and arrivals: strace's view (no kernel record), " "a little late",
                    tool.out.splitlines(),
                )


if __name__ == "__main__":
    if sys.argv[1:] != ["--list"] and not os.access(os.path.join(TRACEFS, "instances"), os.W_OK):
        print(
            f"skipped: {TRACEFS}/instances cannot be written here (root, or a tracefs "
            "the user may write)"
        )
        sys.exit(support.SKIPPED)
    sys.exit(support.main(globals()))
