#!/usr/bin/python3
"""The kernel's binary pages read back into its text lines, on pages
written here: every kind of record a page holds, a 32-bit kernel's
layout, the syscalls' own way of printing, and pages that do not read."""

import struct
import sys
import unittest

import support
from support import load_package

ORDER = "<" if sys.byteorder == "little" else ">"
HEADER_64 = (
    b"\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
    b"\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
    b"\tfield: char overwrite;\toffset:8;\tsize:1;\tsigned:0;\n"
    b"\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n"
)
HEADER_32 = (
    b"\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
    b"\tfield: local_t commit;\toffset:8;\tsize:4;\tsigned:1;\n"
    b"\tfield: char data;\toffset:12;\tsize:4084;\tsigned:0;\n"
)
COMMON = (
    b"\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    b"\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    b"\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    b"\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
)
FORMATS = {
    "signal/signal_generate": b"name: signal_generate\nID: 7\nformat:\n"
    + COMMON
    + b"\tfield:int sig;\toffset:8;\tsize:4;\tsigned:1;\n"
    b"\tfield:int errno;\toffset:12;\tsize:4;\tsigned:1;\n"
    b"\tfield:int code;\toffset:16;\tsize:4;\tsigned:1;\n"
    b"\tfield:char comm[16];\toffset:20;\tsize:16;\tsigned:0;\n"
    b"\tfield:pid_t pid;\toffset:36;\tsize:4;\tsigned:1;\n"
    b"\tfield:int group;\toffset:40;\tsize:4;\tsigned:1;\n"
    b"\tfield:int result;\toffset:44;\tsize:4;\tsigned:1;\n\n"
    b'print fmt: "sig=%d errno=%d code=%d comm=%s pid=%d grp=%d res=%d", REC->sig, '
    b"REC->errno, REC->code, REC->comm, REC->pid, REC->group, REC->result\n",
    "sched/sched_process_exec": b"name: sched_process_exec\nID: 8\nformat:\n"
    + COMMON
    + b"\tfield:__data_loc char[] filename;\toffset:8;\tsize:4;\tsigned:0;\n"
    b"\tfield:pid_t pid;\toffset:12;\tsize:4;\tsigned:1;\n"
    b"\tfield:pid_t old_pid;\toffset:16;\tsize:4;\tsigned:1;\n\n"
    b'print fmt: "filename=%s pid=%d old_pid=%d", __get_str(filename), REC->pid, '
    b"REC->old_pid\n",
    "sched/sched_process_exit": b"name: sched_process_exit\nID: 9\nformat:\n"
    + COMMON
    + b"\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
    b"\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n"
    b"\tfield:bool group_dead;\toffset:28;\tsize:1;\tsigned:0;\n\n"
    b'print fmt: "comm=%s pid=%d dead=%s mask=%x", REC->comm, REC->pid, '
    b'REC->group_dead ? "true" : "false", REC->pid\n',
    "syscalls/sys_enter_write": b"name: sys_enter_write\nID: 10\nformat:\n"
    + COMMON
    + b"\tfield:int __syscall_nr;\toffset:8;\tsize:4;\tsigned:1;\n"
    b"\tfield:unsigned int fd;\toffset:16;\tsize:8;\tsigned:0;\n"
    b"\tfield:const char * buf;\toffset:24;\tsize:8;\tsigned:0;\n"
    b"\tfield:size_t count;\toffset:32;\tsize:8;\tsigned:0;\n"
    b"\tfield:__data_loc char[] __buf_val;\toffset:40;\tsize:4;\tsigned:0;\n\n"
    b'print fmt: "fd: 0x%08lx, buf: 0x%08lx (%s), count: 0x%08lx", ((unsigned long)(REC->fd)), '
    b"((unsigned long)(REC->buf)), __print_dynamic_array(__buf_val, 1), "
    b"((unsigned long)(REC->count))\n",
    "syscalls/sys_exit_read": b"name: sys_exit_read\nID: 11\nformat:\n"
    + COMMON
    + b"\tfield:int __syscall_nr;\toffset:8;\tsize:4;\tsigned:1;\n"
    b"\tfield:long ret;\toffset:16;\tsize:8;\tsigned:1;\n\n"
    b'print fmt: "0x%lx", REC->ret\n',
}


def record(kind, pid, *fields):
    """An event's record: its common fields, then (offset, bytes) pieces."""
    data = bytearray(struct.pack(ORDER + "HBBi", kind, 0, 0, pid))
    for offset, piece in fields:
        data[len(data) :] = bytes(max(0, offset + len(piece) - len(data)))
        data[offset : offset + len(piece)] = piece
    return bytes(data)


def word(type_len, delta):
    if ORDER == "<":
        return struct.pack("<I", type_len | delta << 5)
    return struct.pack(">I", type_len << 27 | delta)


def entry(delta, data, long=False):
    """A data record as the ring buffer lays it: its length in words in
    the header, or in a word of its own when long."""
    data += bytes(-len(data) % 4)
    if long or len(data) > 28 * 4:
        return word(0, delta) + struct.pack(ORDER + "I", len(data) + 4) + data
    return word(len(data) // 4, delta) + data


def page(stamp, body, commit_size=8, size=4096, flags=0):
    head = struct.pack(ORDER + "Q", stamp)
    head += struct.pack(ORDER + ("Q" if commit_size == 8 else "I"), len(body) | flags)
    return (head + body).ljust(size, b"\0")


def generate(pid, target, result):
    return record(
        7,
        pid,
        (8, struct.pack(ORDER + "iii", 10, 0, 0)),
        (20, b"pizza2\0".ljust(16, b"\0")),
        (36, struct.pack(ORDER + "iii", target, 1, result)),
    )


def execed(pid, name):
    loc = struct.pack(ORDER + "I", len(name) + 1 << 16 | 20)
    return record(8, pid, (8, loc + struct.pack(ORDER + "ii", pid, pid)), (20, name + b"\0"))


def write(pid, fd, data, count):
    loc = struct.pack(ORDER + "I", len(data) << 16 | 44)
    return record(
        10, pid, (8, struct.pack(ORDER + "i", 1)), (16, struct.pack(ORDER + "QQQ", fd, 0xAB, count))
    ) + (loc + data)


def returned(pid, value):
    return record(11, pid, (16, struct.pack(ORDER + "q", value)))


def exited(pid, dead):
    return record(
        9, pid, (8, b"pizza2".ljust(16, b"\0")), (24, struct.pack(ORDER + "iB", pid, dead))
    )


class Pages(unittest.TestCase):
    stdlib_only = True

    @classmethod
    def setUpClass(cls):
        load_package()
        from pizza_timeline import kernel_pages

        cls.k = kernel_pages

    def lines(self, pages, header=HEADER_64, formats=None):
        k = self.k
        decoded = k.Lines(k.Formats(header, formats or FORMATS))
        return b"".join(decoded.merged(pages)).decode().splitlines()

    def test_every_kind_of_record_in_time_order(self):
        ns = 1_000_000_000
        body = (
            entry(5, generate(40, 41, 0))
            # A time extend: the delta past 27 bits.
            + word(30, (3 * ns) & (1 << 27) - 1)
            + struct.pack(ORDER + "I", 3 * ns >> 27)
            + entry(0, execed(40, b"/b/pizza2"))
            # A discarded event: its delta still counts.
            + word(29, 1000)
            + struct.pack(ORDER + "I", 12)  # its length, this word on
            + bytes(8)
            + entry(500, returned(40, -11), long=True)
            # An absolute time, from which the deltas go on.
            + word(31, (20 * ns) & (1 << 27) - 1)
            + struct.pack(ORDER + "I", 20 * ns >> 27)
            + entry(1499, exited(40, 1))
            + word(29, 0)  # the page's end: nothing after it is read
            + entry(7, generate(40, 41, 2))
        )
        other = entry(0, generate(41, 40, 2))
        got = self.lines([(2, [page(100 * ns, body)]), (0, [page(101 * ns, other)])])
        self.assertEqual(
            got,
            [
                "           <...>-40      [002]    100.000000: signal_generate: sig=10 errno=0 "
                "code=0 comm=pizza2 pid=41 grp=1 res=0",
                "           <...>-41      [000]    101.000000: signal_generate: sig=10 errno=0 "
                "code=0 comm=pizza2 pid=40 grp=1 res=2",
                "          pizza2-40      [002]    103.000000: sched_process_exec: "
                "filename=/b/pizza2 pid=40 old_pid=40",
                "          pizza2-40      [002]    103.000002: sys_read -> 0xfffffffffffffff5",
                "          pizza2-40      [002]     20.000001: sched_process_exit: comm=pizza2 "
                "pid=40 dead=true mask=28",
            ],
        )

    def test_a_syscalls_arguments_as_the_kernel_prints_them(self):
        body = b"".join(
            entry(1, write(40, fd, data, count))
            for fd, data, count in [
                (1, b"student 3 takes piece 9\n", 24),
                (10, b"\x01\n", 2),
                (9, b"\x00a", 0x44),
            ]
        )
        got = [line.split(": ", 1)[1] for line in self.lines([(0, [page(0, body)])])]
        self.assertEqual(
            got,
            [
                "sys_write(fd: 1, buf: 0xab (73:74:75:64:65:6e:74:20:33:20:74:61:6b:65:73:20:"
                '70:69:65:63:65:20:39:0a) "student 3 takes piece 9.", count: 0x18)',
                "sys_write(fd: 0xa, buf: 0xab (01:0a), count: 2)",
                'sys_write(fd: 9, buf: 0xab (00:61, ...) ".a"..., count: 0x44)',
            ],
        )

    def test_a_32_bit_kernels_page(self):
        ns = 1_000_000_000
        body = entry(3, returned(40, -11))
        got = self.lines([(1, [page(7 * ns, body, commit_size=4)])], header=HEADER_32)
        self.assertEqual(
            got, ["           <...>-40      [001]      7.000000: sys_read -> 0xfffffff5"]
        )

    def test_the_kernels_word_of_lost_events_is_counted(self):
        k = self.k
        decoded = k.Lines(k.Formats(HEADER_64, FORMATS))
        body = entry(3, returned(40, 4))
        told = k.MISSED_EVENTS | k.MISSED_STORED
        lost = page(0, body, flags=told)[:44] + struct.pack(ORDER + "Q", 17)
        untold = page(0, body, flags=k.MISSED_EVENTS)
        self.assertEqual(len(list(decoded.merged([(0, [lost.ljust(4096, b"\0"), untold])]))), 2)
        self.assertEqual(decoded.missed, 18)

    def test_what_does_not_read_is_named(self):
        k = self.k
        good = entry(1, returned(40, 4))
        for why, header, formats, pages in [
            ("header_page names no commit", HEADER_64.replace(b"commit", b"x"), FORMATS, []),
            ("no ID", HEADER_64, {"a/b": FORMATS["syscalls/sys_exit_read"][:20]}, []),
            ("does not read", HEADER_64, {"a/b": b"ID: 3\n"}, []),
            ("shorter than its header", HEADER_64, FORMATS, [b"\0" * 15]),
            ("more than it has", HEADER_64, FORMATS, [page(0, good)[:30]]),
            ("runs past its end", HEADER_64, FORMATS, [page(0, good[:-4])]),
            ("last record is cut", HEADER_64, FORMATS, [page(0, word(0, 0))]),
            ("shorter than itself", HEADER_64, FORMATS, [page(0, word(0, 0) + bytes(4))]),
            (
                "shorter than its format",
                HEADER_64,
                FORMATS,
                [page(0, entry(1, returned(40, 4)[:12]))],
            ),
        ]:
            with self.subTest(why):
                with self.assertRaisesRegex(k.PageError, why):
                    self.lines([(0, pages)], header=header, formats=formats)

    def test_an_event_of_no_known_kind_is_passed_over(self):
        body = entry(1, record(99, 40)) + entry(1, returned(40, 4))
        self.assertEqual(len(self.lines([(0, [page(0, body)])])), 1)


if __name__ == "__main__":
    sys.exit(support.main(globals()))
