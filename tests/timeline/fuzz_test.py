#!/usr/bin/python3
"""Fuzzes the trace reader: mutated fixtures and generated traces, each
read, summed up and exported. Any exception but the reader's own error
on a line, a case that hangs, or memory beyond a bound fails."""

import importlib
import io
import json
import os
import resource
import signal
import struct
import sys
import unittest
from types import ModuleType
from typing import Any

import pages_test
import support
from support import FIXTURES, fixture, load_package, traces

try:
    from hypothesis import HealthCheck, Phase, given, settings, strategies as st

    HYPOTHESIS = True
except ImportError:  # the runner skips the class, saying why
    HYPOTHESIS = False

# Seconds of CPU time, which a loaded machine does not stretch as it
# stretches the clock: far above any case, so only a hang reaches it.
CASE_SECONDS = 10
MEMORY = 2 << 30  # bytes of address space beyond what the imports took
PIDS = ("5", "6", "7", "8", "16593", "16594", "0", "4294967295", "99999999999")
CALLS = (
    "execve",
    "clone",
    "clone3",
    "fork",
    "vfork",
    "pipe",
    "pipe2",
    "pidfd_open",
    "read",
    "write",
    "kill",
    "pidfd_send_signal",
    "exit_group",
    "x",
)
WORDS = (
    "3",
    "4",
    "-1",
    "abc",
    "0x10",
    "0x",
    "",
    "NULL",
    "SIGUSR1",
    "SIGTERM",
    "[3, 4]",
    '"\\x01\\x00\\x00\\x00"',
    '"\\x70\\x69\\x7a\\x7a\\x61\\x20\\x6f\\x72\\x64\\x65\\x72' '\\x65\\x64\\x21\\x0a"',
    '"\\x73\\x74\\x75\\x64\\x65\\x6e\\x74\\x20\\x30\\x20\\x74'
    '\\x61\\x6b\\x65\\x73\\x20\\x70\\x69\\x65\\x63\\x65\\x20\\x31\\x0a"',
    '"\\xzz"',
    "99999999999999999999999",
    "nan",
    "1e999",
    "child_stack=NULL",
    "flags=SIGCHLD",
    "\x1b]0;t\x07\x1b[2J",
    "\x7f\x85\x9b",
    "9" * 400,
    "a" * 300,
)
RESULTS = (
    "0",
    "4",
    "-1",
    "7",
    "8",
    "16594",
    "?",
    "0x0",
    "00",
    "-0x7fffffffffffffff",
    "99999999999999999999999",
    "1 EAGAIN",
    "-1 ESRCH (No such process)",
)


def fixtures() -> list[bytes]:
    """Every trace kept, of good runs and failed ones."""
    failed = os.path.join(FIXTURES, "failed")
    paths = [fixture(name) for name in traces()]
    paths += [os.path.join(failed, name) for name in sorted(os.listdir(failed))]
    found = []
    for path in paths:
        with open(path, "rb") as f:
            found.append(f.read())
    return found


FIXTURE_DATA = fixtures()


if HYPOTHESIS:
    word = st.sampled_from(WORDS) | st.text(max_size=12)
    timestamp = st.sampled_from(
        (
            "1797621267.466909",
            "1797621267.1",
            "0.0",
            "9999999999.999999",
            "1797610715.5",
            "999999999999.5",
            "1797621267." + "9" * 400,
        )
    )

    # Named functions, not lambdas: Hypothesis reads a lambda's source again
    # for each case it describes, which took most of this test's time.
    def call_line(pid, t, name, args, result, tail):
        return f"{pid} {t} {name}({', '.join(args)}{tail}) = {result}"

    def other_line(pid, t, body):
        return f"{pid} {t} {body}"

    def note_line(kind, words):
        return f"#pizza-timeline {kind} {' '.join(words)}"

    call = st.builds(
        call_line,
        st.sampled_from(PIDS),
        timestamp,
        st.sampled_from(CALLS),
        st.lists(word, max_size=5),
        st.sampled_from(RESULTS),
        st.sampled_from(("", " <unfinished ...>")),
    )
    other = st.builds(
        other_line,
        st.sampled_from(PIDS),
        timestamp,
        st.sampled_from(
            (
                "--- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=6} ---",
                "--- SIGUSR1 {si_pid=abc} ---",
                "--- SIGTERM {si_pid=0} ---",
                "+++ exited with 0 +++",
                "+++ exited with 999 +++",
                "+++ killed by SIGTERM +++",
                '<... read resumed>"\\x02\\x00\\x00' '\\x00", 4) = 4',
                "<... write resumed>) = 24",
                "<... clone resumed>, child_tidptr=0x7f) = 6",
            )
        ),
    )
    note = st.builds(
        note_line,
        st.sampled_from(("recorder", "wake", "ended", "other")),
        st.lists(
            st.sampled_from(
                (
                    "0",
                    "6",
                    "nan",
                    "inf",
                    "-1",
                    "1797621268.7",
                    "abc",
                    "1e400",
                    "1e308",
                    "9" * 400,
                    "\x1b[2J\x9b",
                )
            ),
            max_size=3,
        ),
    )
    line = call | other | note | st.text(max_size=40)

    # The kernel recorder's record: the instance's text and the tool's notes.
    def kernel_line(comm, pid, t, body):
        return f"  {comm}-{pid}  [001] d..1.  {t}: {body}"

    def kernel_note(kind, words):
        return f"#pizza-timeline {kind} {' '.join(words)}"

    KERNEL_PIDS = ("5", "6", "7", "8", "0", "4294967295", "99999999999")
    kernel_body = st.sampled_from(
        (
            "sys_read(fd: 3, buf: 0x1, count: 4)",
            "sys_read -> 0x4",
            "sys_read -> 0x0",
            "sys_read -> 0xfffffffffffffffc",
            "sys_read -> 0xfffffffffffffe00",
            'sys_write(fd: 1, buf: 0x1 (73:74) "st", count: 0x18)',
            "sys_write -> 0x18",
            "sys_write(fd: 4, buf: 0x1, count: 4)",
            "sys_write -> 0x4",
            "sys_write -> 0xf",
            "sys_kill(pid: 6, sig: 10)",
            "sys_kill -> 0xfffffffffffffffd",
            "sys_pidfd_send_signal(pidfd: 3, sig: 10, info: 0, flags: 0)",
            "sys_pidfd_send_signal -> 0x0",
            "sys_exit_group(error_code: 0x1)",
            "sys_pause()",
            "sys_rt_sigprocmask(how: 0, nset: 0x1, oset: 0x2, sigsetsize: 8)",
            "sys_rt_sigprocmask(how: 2, nset: 0x1, oset: 0, sigsetsize: 8)",
            "sched_process_fork: comm=pizza2 pid=6 child_comm=pizza2 child_pid=7",
            "sched_process_fork: comm=pizza2 pid=7 child_comm=pizza2 child_pid=6",
            "sched_process_exec: filename=/p pid=7 old_pid=7",
            "sched_process_exit: comm=pizza2 pid=7 prio=120 group_dead=true",
            "signal_generate: sig=10 errno=0 code=0 comm=pizza2 pid=6 grp=1 res=0",
            "signal_generate: sig=10 errno=0 code=0 comm=pizza2 pid=6 grp=1 res=2",
            "signal_generate: sig=15 errno=0 code=0 comm=pizza2 pid=7 grp=1 res=0",
            "signal_generate: sig=99999 errno=0 code=0 comm=x pid=7 grp=1 res=9",
            "signal_deliver: sig=10 errno=0 code=0 sa_handler=1 sa_flags=0",
            "signal_deliver: sig=9 errno=0 code=0 sa_handler=0 sa_flags=0",
            "sys_read -> ",
            "sys_generate(sig: 10)",
            "sys_fork()",
            "sys_group -> 0x1",
            "sys_exit_read(fd: 3)",
        )
    ) | st.text(max_size=30)
    kernel_stamp = st.sampled_from(("2069.987128", "2069.1", "0.0", "99999999999.999999"))
    kernel_event = st.builds(
        kernel_line,
        st.sampled_from(("pizza2", "x-y", "", "a" * 20)),
        st.sampled_from(KERNEL_PIDS),
        kernel_stamp,
        kernel_body,
    )
    kernel_notes = st.builds(
        kernel_note,
        st.sampled_from(("kout", "kerr", "klost", "krecord", "ended")),
        st.lists(
            st.sampled_from(
                (
                    "70697a7a61206f726465726564210a",
                    "73747564656e7420302074616b657320706965636520310a",
                    "7a",
                    "zz",
                    "-",
                    "5",
                    "1e400",
                    "2069.9",
                )
            ),
            max_size=4,
        ),
    )
    kernel_record_line = kernel_event | kernel_notes | st.text(max_size=40)
    # The same cases each run; a failing one is shown as found, unshrunk:
    # shrinking a hang would take a deadline a step.
    SETTINGS: dict[str, Any] = dict(
        deadline=None,
        derandomize=True,
        database=None,
        phases=(Phase.explicit, Phase.generate),
        suppress_health_check=list(HealthCheck),
    )
    # An edit of a fixture's lines: (where, what): delete, copy, or insert.
    edit = st.tuples(
        st.integers(0, 10**6), st.sampled_from(("delete", "copy", "swap", "cut")) | line
    )


def edited(trace: bytes, edits: list) -> bytes:
    lines = trace.split(b"\n")
    for where, what in edits:
        i = where % (len(lines) + 1)
        if what == "delete" and i < len(lines):
            del lines[i]
        elif what == "copy" and i < len(lines):
            lines.insert(where % (len(lines) + 1), lines[i])
        elif what == "swap" and i + 1 < len(lines):
            lines[i], lines[i + 1] = lines[i + 1], lines[i]
        elif what == "cut" and i < len(lines):
            lines[i] = lines[i][: where % (len(lines[i]) + 1)]
        elif what not in ("delete", "copy", "swap", "cut"):
            lines.insert(i, what.encode("utf-8", "surrogateescape"))
    return b"\n".join(lines)


class Endless(io.RawIOBase):
    """head, then x for ever."""

    def __init__(self, head: bytes):
        self.head = head

    def readable(self):
        return True

    def readinto(self, buffer):
        n = len(buffer)
        chunk, self.head = self.head[:n], self.head[n:]
        buffer[:n] = chunk + b"x" * (n - len(chunk))
        return n


def kernel_pages() -> bytes:
    """Two pages of every kind of record the kernel writes."""
    p = pages_test
    body = b"".join(
        [
            p.entry(5, p.generate(40, 41, 2)),
            p.entry(9, p.execed(40, b"/b/pizza2")),
            p.word(30, 7) + struct.pack(p.ORDER + "I", 3),
            p.entry(1, p.write(40, 1, b"student 3 takes piece 9\n", 24), long=True),
            p.word(29, 9) + struct.pack(p.ORDER + "I", 8) + bytes(4),
            p.entry(1, p.returned(40, -11)),
            p.word(31, 5) + struct.pack(p.ORDER + "I", 1),
            p.entry(1, p.exited(40, 1)),
        ]
    )
    return p.page(10**9, body) + p.page(2 * 10**9, body, flags=1 << 31)


PAGES = kernel_pages()


class Timeout(Exception):
    pass


def on_guard(signum, frame):
    raise Timeout(f"a case took over {CASE_SECONDS} s of CPU time: a hang")


def guard(seconds: float) -> None:
    """Ends a case after seconds of our CPU time; 0 lifts the guard."""
    signal.setitimer(signal.ITIMER_PROF, seconds)


class Fuzz(unittest.TestCase):
    """Every trace read gives a run, none, or the reader's error; never
    anything else, within a deadline and a memory bound."""

    modules = ("hypothesis",)
    pkg: ModuleType

    @classmethod
    def setUpClass(cls):
        cls.pkg = load_package()
        for module in ("drawing", "export", "summary", "kernel_pages", "matplotlib"):
            importlib.import_module(
                module if module.startswith("matplotlib") else "pizza_timeline." + module
            )
        cls.fixtures = FIXTURE_DATA
        # The bound is over what the imports hold, which differs from one
        # machine's libraries to another's (thread pools reserve a lot).
        with open("/proc/self/status") as f:
            held = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (held + MEMORY, held + MEMORY))
        signal.signal(signal.SIGPROF, on_guard)

    def read(self, data: bytes) -> None:
        pkg = self.pkg
        guard(CASE_SECONDS)
        try:
            run = pkg.trace.read_trace(io.BytesIO(data))
        except pkg.trace.TraceError as e:
            # One short line, for a terminal to show and not obey.
            self.assertRegex(str(e), r"^line \d+: ")
            self.assertNotRegex(str(e), "[\x00-\x1f\x7f-\x9f]")
            self.assertLess(len(str(e)), 200, str(e)[:200])
            return
        finally:
            guard(0)
        if run is None:
            return
        # Times a picture can be drawn with, within what a run lasts.
        self.assertLess(run.span, pkg.strace_lines.MAX_SPAN * 2)
        for event in run.events:
            self.assertLess(abs(event.t), pkg.strace_lines.MAX_SPAN * 2, event)
        guard(CASE_SECONDS)
        try:
            pkg.summary.summary(run)
            out = io.StringIO()
            pkg.export.write_events(run, out)
            for text in out.getvalue().splitlines():
                json.loads(text)
            pkg.export.write_trace_events(run, io.StringIO())
        finally:
            guard(0)

    if HYPOTHESIS:

        @settings(max_examples=2000, **SETTINGS)
        @given(st.integers(0, len(FIXTURE_DATA) - 1), st.lists(edit, min_size=1, max_size=8))
        def test_edited_fixtures(self, which, edits):
            self.read(edited(self.fixtures[which], edits))

        @settings(max_examples=800, **SETTINGS)
        @given(st.lists(line, max_size=30), st.binary(max_size=64))
        def test_generated_traces(self, lines, noise):
            head = '5 1797621267.464153 execve("\\x2f\\x70", ["\\x70", "\\x33"], 0x0) = 0'
            self.read("\n".join([head, *lines]).encode("utf-8", "surrogateescape") + noise)

        @settings(max_examples=800, **SETTINGS)
        @given(st.lists(kernel_record_line, max_size=30), st.binary(max_size=64))
        def test_generated_kernel_records(self, lines, noise):
            head = [
                "#pizza-timeline krecord 5 6 2f70 33",
                kernel_line(
                    "p", 6, "2069.0", "sched_process_fork: comm=p pid=6 " "child_comm=p child_pid=7"
                ),
                kernel_line("p", 7, "2069.1", "sched_process_exec: filename=/p pid=7 " "old_pid=7"),
            ]
            self.read("\n".join([*head, *lines]).encode("utf-8", "surrogateescape") + noise)

        @settings(max_examples=300, **SETTINGS)
        @given(st.binary(max_size=4096))
        def test_bytes(self, data):
            self.read(data)

        @settings(max_examples=40, **SETTINGS)
        @given(st.integers(0, len(FIXTURE_DATA) - 1), st.lists(edit, min_size=1, max_size=8))
        def test_edited_fixtures_draw_or_are_refused_in_a_line(self, which, edits):
            # Drawn as the tool draws: what matplotlib refuses of the values
            # is a ValueError or an OverflowError, which the tool says in a line.
            try:
                run = self.pkg.trace.read_trace(io.BytesIO(edited(self.fixtures[which], edits)))
            except self.pkg.trace.TraceError:
                return
            if run is None:
                return
            import matplotlib

            guard(CASE_SECONDS * 3)
            try:
                with matplotlib.rc_context({"text.parse_math": False}):
                    self.pkg.drawing.draw(run, io.BytesIO(), "png", (None, None))
            except (ValueError, OverflowError):
                pass
            finally:
                guard(0)

    def read_pages(self, header: bytes, formats: dict, pages: list) -> None:
        """The kernel's pages read back, or refused in a line."""
        k = self.pkg.kernel_pages
        guard(CASE_SECONDS)
        try:
            for line in k.Lines(k.Formats(header, formats)).merged([(0, pages), (1, pages)]):
                self.assertTrue(line.endswith(b"\n"))
        except k.PageError as e:
            self.assertNotRegex(str(e), "[\x00-\x1f\x7f-\x9f]")
            self.assertLess(len(str(e)), 200, str(e)[:200])
        finally:
            guard(0)

    if HYPOTHESIS:

        @settings(max_examples=1500, **SETTINGS)
        @given(st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255)), max_size=12))
        def test_edited_kernel_pages(self, edits):
            pages = bytearray(PAGES)
            for where, value in edits:
                pages[where % len(pages)] = value
            size = len(PAGES) // 2
            self.read_pages(pages_test.HEADER_64, pages_test.FORMATS, [pages[:size], pages[size:]])

        @settings(max_examples=600, **SETTINGS)
        @given(
            st.sampled_from(sorted(pages_test.FORMATS)),
            st.lists(st.tuples(st.integers(0, 10**6), st.binary(max_size=3)), max_size=6),
            st.binary(max_size=300),
        )
        def test_edited_kernel_formats(self, which, edits, tail):
            # A header or a format of any bytes, and pages of any too.
            texts = dict(pages_test.FORMATS)
            header = pages_test.HEADER_64
            for where, value in edits:
                text = texts[which]
                at = where % (len(text) + 1)
                texts[which] = text[:at] + value + text[at + len(value) :]
                at = where % (len(header) + 1)
                header = header[:at] + value[:1] + header[at + 1 :] if where % 3 == 0 else header
            self.read_pages(header, texts, [PAGES[:4096], tail])

    def test_a_line_without_end_is_refused_unheld(self):
        # A line that never ends: refused once longer than any of strace,
        # well within the memory bound.
        data = io.BufferedReader(Endless(self.fixtures[0][:200] + b"\n7 1.0 "))
        guard(CASE_SECONDS)
        try:
            with self.assertRaises(self.pkg.trace.TraceError) as caught:
                self.pkg.trace.read_trace(data)
        finally:
            guard(0)
        self.assertRegex(str(caught.exception), r"^line 2: longer than")


if __name__ == "__main__":
    sys.exit(support.main(globals()))
