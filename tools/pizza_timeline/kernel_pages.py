"""The kernel's binary record (each CPU's trace_pipe_raw: ring-buffer
pages) read back into the lines its text pipe would have given, so that
a kept trace reads the same whichever the tool copied.

The pages cost the kernel nothing to hand over, where the text pipe
formats every event in the reader's time while the run goes on. Their
layout is read from the instance itself (events/header_page, each
event's format), never assumed: a field's offset, size and sign, the
page's commit word (a long), the machine's own byte order.

Any bytes may come: a page or format that does not read raises
PageError, which names what is wrong.
"""

import heapq
import re
import struct
import sys
from collections.abc import Callable, Iterable, Iterator
from functools import partial
from typing import IO

PADDING, TIME_EXTEND, TIME_STAMP = 29, 30, 31
DATA_MAX = 28  # type_len up to this: the record's length in words
DELTA_BITS = 27
MISSED_EVENTS, MISSED_STORED = 1 << 31, 1 << 30
ABSOLUTE_BITS = 59  # an absolute time stamp keeps the lower bits only
FIELD = re.compile(rb"\s*field:\s*(.+?);\s*offset:(\d+);\s*size:(\d+);\s*signed:(\d);")
ID = re.compile(rb"ID: (\d+)\s*$", re.M)
PRINT = re.compile(rb'print fmt: "((?:[^"\\]|\\.)*)"(.*)$', re.M | re.S)
CONVERSION = re.compile(rb"%([-0 #+]*)(\d{0,3})(hh|h|ll|l|z)?([diuxXsc%])")
ORDER = "<" if sys.byteorder == "little" else ">"


class PageError(ValueError):
    pass


class Field:
    def __init__(self, decl: bytes, offset: int, size: int, signed: bool):
        words = decl.split()
        self.name = words[-1].split(b"[")[0].decode("ascii", "replace") if words else ""
        self.loc = decl.startswith(b"__data_loc") or decl.startswith(b"__rel_loc")
        self.relative = decl.startswith(b"__rel_loc")
        # A string or a buffer, not a number.
        self.text = any(w.startswith(b"char") for w in words) and b"[" in decl
        self.offset, self.size, self.signed = offset, size, signed


def fields_of(text: bytes) -> list[Field]:
    found = []
    for m in FIELD.finditer(text):
        found.append(Field(m.group(1), int(m.group(2)), int(m.group(3)), m.group(4) == b"1"))
    return found


class Layout:
    """A page's layout, from the instance's events/header_page."""

    def __init__(self, header_page: bytes):
        named = {f.name: f for f in fields_of(header_page)}
        try:
            stamp, commit, data = named["timestamp"], named["commit"], named["data"]
        except KeyError as e:
            raise PageError(f"header_page names no {e.args[0]} field") from None
        if stamp.size != 8 or commit.size not in (4, 8) or data.offset < commit.offset:
            raise PageError("header_page gives a layout of no known kind")
        self.stamp = struct.Struct(ORDER + "Q").unpack_from
        self.stamp_at = stamp.offset
        self.commit = struct.Struct(ORDER + ("I" if commit.size == 4 else "Q")).unpack_from
        self.commit_at = commit.offset
        self.long = commit.size  # a local_t is the kernel's long
        self.data = data.offset
        self.size = data.offset + data.size  # a page as the pipe hands it over
        if not 0 < self.size <= 1 << 24:
            raise PageError("header_page gives a page of no sensible size")


def value_of(record: bytes, f: Field):
    """A field's value: an int, or bytes for a string or a dynamic array."""
    if f.loc:
        (where,) = struct.unpack_from(ORDER + "I", record, f.offset)
        start, length = where & 0xFFFF, where >> 16
        if f.relative:
            start += f.offset + f.size
        return record[start : start + length]
    if f.text:
        return record[f.offset : f.offset + f.size].split(b"\0", 1)[0]
    if f.size not in (1, 2, 4, 8):
        return 0
    return int.from_bytes(record[f.offset : f.offset + f.size], sys.byteorder, signed=f.signed)


def number_of(record: bytes, field: Field) -> int:
    value = value_of(record, field)
    return value if isinstance(value, int) else 0


def string_of(record: bytes, field: Field) -> bytes:
    value = value_of(record, field)
    return value.split(b"\0", 1)[0] if isinstance(value, bytes) else b"?"


def arguments(text: bytes) -> list[bytes]:
    """The print format's arguments, split at their top-level commas."""
    out, depth, quoted, start = [], 0, False, 0
    for i, c in enumerate(text):
        if quoted:
            quoted = c != 0x22 or text[i - 1] == 0x5C
        elif c == 0x22:
            quoted = True
        elif c in b"([":
            depth += 1
        elif c in b")]":
            depth -= 1
        elif c == 0x2C and depth == 0:
            out.append(text[start:i].strip())
            start = i + 1
    out.append(text[start:].strip())
    return [a for a in out if a]


ARG_FIELD = re.compile(rb"\(*(?:\(([\w ]+)\))?\(?REC->(\w+)\)*")
ARG_STRING = re.compile(rb"__get_(?:rel_)?str\((\w+)\)")
ARG_CHOICE = re.compile(rb'REC->(\w+) \? "([^"]*)" : "([^"]*)"')


def getter(arg: bytes, fields: dict[str, Field]) -> Callable[[bytes], object]:
    """What one argument of a print format gives of a record; a "?" for
    a kind of argument no event here needs."""
    if (m := ARG_CHOICE.fullmatch(arg)) and (f := fields.get(m.group(1).decode())):
        return choice(f, m.group(2), m.group(3))
    if (m := ARG_STRING.fullmatch(arg)) and (f := fields.get(m.group(1).decode())):
        return partial(string_of, field=f)
    if (m := ARG_FIELD.fullmatch(arg)) and (f := fields.get(m.group(2).decode())):
        return partial(value_of, f=f)
    return lambda r: b"?"


def choice(f: Field, yes: bytes, no: bytes) -> Callable[[bytes], bytes]:
    return lambda r: yes if value_of(r, f) else no


def printer(fmt: bytes, args: list, long: int) -> Callable[[bytes], bytes]:
    """The print format as a function of a record, as the kernel prints it."""
    pieces: list = []
    at, n = 0, 0
    for m in CONVERSION.finditer(fmt):
        pieces.append(fmt[at : m.start()].replace(b"\\n", b"\n").replace(b'\\"', b'"'))
        at = m.end()
        flags, width, length, kind = m.groups()
        if kind == b"%":
            pieces.append(b"%")
            continue
        get = args[n] if n < len(args) else (lambda r: b"?")
        n += 1
        bits = long * 8 if length in (b"l", b"z") else 64 if length == b"ll" else 32
        pieces.append((get, b"%" + flags + width + (b"d" if kind == b"i" else kind), bits))
    pieces.append(fmt[at:])

    def show(record: bytes) -> bytes:
        out = []
        for p in pieces:
            if isinstance(p, bytes):
                out.append(p)
                continue
            get, form, bits = p
            v = get(record)
            if isinstance(v, bytes):
                out.append(v if form.endswith(b"s") else b"?")
            elif form.endswith(b"s") or form.endswith(b"c"):
                out.append(b"?")
            elif form[-1:] in b"uxX":
                out.append(form % (int(v) & ((1 << bits) - 1)))
            else:
                out.append(form % int(v))
        return b"".join(out)

    return show


def shown_bytes(data: bytes, count: int) -> bytes:
    """A user buffer a syscall's event copied, as the kernel shows it:
    its bytes in hex, then, if one is printable, as text with a dot for
    each that is not."""
    cut = len(data) < count
    out = b" (" + b":".join(b"%02x" % b for b in data) + (b", ...)" if cut else b")")
    if any(0x20 <= b < 0x7F for b in data):
        text = bytes(b if 0x20 <= b < 0x7F else 0x2E for b in data)
        out += b' "' + text + (b'"...' if cut else b'"')
    return out


class Event:
    """One kind of event: its number, and its record as the text pipe shows it."""

    def __init__(self, name: str, text: bytes, long: int):
        m = ID.search(text)
        if not m:
            raise PageError(f"the format of {name} gives no ID")
        self.id = int(m.group(1))
        self.name = name.rsplit("/", 1)[-1]
        self.fields = fields_of(text)
        named = {f.name: f for f in self.fields}
        self.pid = named.get("common_pid")
        if (
            self.pid is None
            or not self.fields
            or self.fields[0].size not in (1, 2, 4)
            or any(f.offset + f.size > 1 << 16 or f.loc and f.size != 4 for f in self.fields)
        ):
            raise PageError(f"the format of {name} does not read")
        self.need = max(f.offset + f.size for f in self.fields)
        if self.name.startswith("sys_enter_"):
            self.body = self.enter(named)
        elif self.name.startswith("sys_exit_"):
            self.body = self.exit(named, long)
        else:
            p = PRINT.search(text)
            if not p:
                raise PageError(f"the format of {name} gives no print format")
            args = [getter(a, named) for a in arguments(p.group(2))]
            show = printer(p.group(1), args, long)
            head = self.name.encode() + b": "
            self.body = lambda r: head + show(r)
        self.parent = named.get("parent_pid")
        self.child = (named.get("child_pid"), named.get("child_comm"))
        self.exec = named.get("filename") if self.name == "sched_process_exec" else None
        self.comm = named.get("comm") if self.name == "sched_process_exit" else None

    def enter(self, named: dict) -> Callable[[bytes], bytes]:
        """A call's entry, as the kernel prints a syscall's: its arguments
        in their order, small ones in decimal, and any user buffer it
        copied after its address."""
        args = [f for f in self.fields if not f.loc and f.offset >= 8 and f.name != "__syscall_nr"]
        buffers = {f: named.get(f"__{f.name}_val") for f in args}
        count = named.get("count")
        head = b"sys_" + self.name[len("sys_enter_") :].encode() + b"("

        def show(r: bytes) -> bytes:
            out = []
            for f in args:
                v = number_of(r, f) & (1 << (8 * f.size)) - 1
                text = f.name.encode() + (b": %d" % v if v < 10 else b": 0x%x" % v)
                if (b := buffers[f]) is not None:
                    data = value_of(r, b)
                    if isinstance(data, bytes):
                        text += shown_bytes(data, number_of(r, count) if count else len(data))
                out.append(text)
            return head + b", ".join(out) + b")"

        return show

    def exit(self, named: dict, long: int) -> Callable[[bytes], bytes]:
        ret = named.get("ret")
        head = b"sys_" + self.name[len("sys_exit_") :].encode() + b" -> "

        def show(r: bytes) -> bytes:
            v = number_of(r, ret) if ret else 0
            return head + b"0x%x" % (v & ((1 << (8 * long)) - 1))

        return show


class Formats:
    """What the pages need of the instance: read when it is made."""

    def __init__(self, header_page: bytes, formats: dict[str, bytes]):
        self.layout = Layout(header_page)
        self.events: dict[int, Event] = {}
        for name, text in formats.items():
            event = Event(name, text, self.layout.long)
            self.events[event.id] = event
        sizes = {e.fields[0].size for e in self.events.values()}
        if len(sizes) > 1:
            raise PageError("the formats give events' numbers of different sizes")
        self.kind_size = sizes.pop() if sizes else 2
        self.kind = struct.Struct(ORDER + {1: "B", 2: "H", 4: "I"}[self.kind_size]).unpack_from


def records(page: bytes, layout: Layout) -> Iterator[tuple[int, bytes]]:
    """(time in ns, record) of each event in one page, in order."""
    if len(page) < layout.data:
        raise PageError(f"a page of {len(page)} bytes, shorter than its header")
    (t,) = layout.stamp(page, layout.stamp_at)
    (commit,) = layout.commit(page, layout.commit_at)
    end = layout.data + (commit & ~(MISSED_EVENTS | MISSED_STORED))
    if end > len(page):
        raise PageError(f"a page says it holds {end - layout.data} bytes, more than it has")
    at = layout.data
    word = struct.Struct(ORDER + "I").unpack_from
    little = ORDER == "<"
    while at + 4 <= end:
        (head,) = word(page, at)
        if little:
            kind, delta = head & 0x1F, head >> 5
        else:
            kind, delta = head >> DELTA_BITS, head & ((1 << DELTA_BITS) - 1)
        if kind > DATA_MAX or kind == 0:
            if at + 8 > end:
                raise PageError("a page's last record is cut")
            (array,) = word(page, at + 4)
        if kind == PADDING:
            if delta == 0:  # the rest of the page is empty
                return
            t += delta
            at += 4 + array
        elif kind == TIME_EXTEND:
            t += (array << DELTA_BITS) + delta
            at += 8
        elif kind == TIME_STAMP:
            stamp = (array << DELTA_BITS) + delta
            high = t & ~((1 << ABSOLUTE_BITS) - 1)
            t = stamp | high
            if high and t < high:
                t += 1 << ABSOLUTE_BITS
            at += 8
        else:
            t += delta
            if kind == 0:
                if array < 4:
                    raise PageError("a page's record has a length shorter than itself")
                start, size = at + 8, array - 4
                at += 4 + array
            else:
                start, size = at + 4, kind * 4
                at += 4 + size
            if start + size > end:
                raise PageError("a page's last record runs past its end")
            yield t, page[start : start + size]
    if at > end:
        raise PageError("a page's padding runs past its end")


def missed(page: bytes, layout: Layout) -> int:
    """The events the kernel lost before this page, where it says: -1 if it
    lost some but not how many."""
    if len(page) < layout.data:
        return 0
    (commit,) = layout.commit(page, layout.commit_at)
    if not commit & MISSED_EVENTS:
        return 0
    if commit & MISSED_STORED:
        at = layout.data + (commit & ~(MISSED_EVENTS | MISSED_STORED))
        if at + layout.long <= len(page):
            return int.from_bytes(page[at : at + layout.long], sys.byteorder)
    return -1


class Lines:
    """The text lines of every CPU's pages, in time order."""

    def __init__(self, formats: Formats):
        self.formats = formats
        self.comms: dict[int, bytes] = {}
        self.missed = 0

    def of_cpu(self, cpu: int, pages: Iterable[bytes]) -> Iterator[tuple[int, int, bytes]]:
        """(time, cpu, record) of one CPU's pages."""
        layout = self.formats.layout
        for page in pages:
            lost = missed(page, layout)
            self.missed += max(lost, 1) if lost else 0
            for t, record in records(page, layout):
                yield t, cpu, record

    def line(self, t: int, cpu: int, record: bytes) -> bytes | None:
        """One record's line, or None for an event of no kind we know."""
        if len(record) < self.formats.kind_size:
            raise PageError("a record too short for its event's number")
        (kind,) = self.formats.kind(record, 0)
        event = self.formats.events.get(kind)
        if event is None:
            return None
        if len(record) < event.need:
            raise PageError(f"a {event.name} record shorter than its format")
        assert event.pid is not None
        pid = number_of(record, event.pid)
        body = event.body(record)
        self.learn(event, record, pid)
        comm = self.comms.get(pid, b"<...>")
        us = (t + 500) // 1000  # to the nearest microsecond, as the kernel does
        return b"%16s-%-7d [%03d]  %5d.%06d: %s\n" % (
            comm,
            pid,
            cpu,
            us // 10**6,
            us % 10**6,
            body,
        )

    def learn(self, event: Event, record: bytes, pid: int) -> None:
        """Each process's name, as the kernel's own table would give it."""
        child, child_comm = event.child
        if child is not None and child_comm is not None:
            self.comms[number_of(record, child)] = string_of(record, child_comm)[:15]
        elif event.exec is not None:
            self.comms[pid] = string_of(record, event.exec).rsplit(b"/", 1)[-1][:15]
        elif event.comm is not None:
            self.comms[pid] = string_of(record, event.comm)[:15]

    def merged(self, cpus: Iterable[tuple[int, Iterable[bytes]]]) -> Iterator[bytes]:
        """Every CPU's lines, merged by their time."""
        streams = [self.of_cpu(cpu, pages) for cpu, pages in cpus]
        for t, cpu, record in heapq.merge(*streams, key=lambda e: e[0]):
            line = self.line(t, cpu, record)
            if line is not None:
                yield line


def pages_of(f: IO[bytes], size: int) -> Iterator[bytes]:
    """A file's pages of size bytes, the last one as long as it is."""
    while page := f.read(size):
        yield page
