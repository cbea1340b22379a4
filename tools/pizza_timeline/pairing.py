"""Pairs each delivered signal with the send that made it pending, and
tells which sends found it pending already: from the kernel's record
where the trace holds one, else from the trace's order."""

from collections.abc import Callable
from heapq import merge

from . import events as ev
from .notes import in_time_order


def pair_signals(
    events: list,
    recorder: int | None,
    returned: dict,
    kernel: tuple | None = None,
    rel: Callable[[float], float] | None = None,
) -> None:
    """Pairs each delivered signal with the send that made it pending, and
    marks the sends that found it pending: from the kernel's record where
    there is one, else from the trace's order.

    A standard signal is pending at most once per target: a send that finds
    it pending merges into it, and the delivery belongs to the send that
    made it pending.
    """
    if kernel is not None:
        assert rel is not None, "a kernel record without its clock"
        pair_by_kernel(events, kernel, rel)
    streams: dict[tuple, tuple[list, list]] = {}  # (target, signal): ([send], [delivery])
    for e in events:
        if kernel is not None and getattr(e, "signal", "SIGUSR1") == "SIGUSR1":
            continue
        if isinstance(e, ev.Notice) and e.error is None and e.to is not None:
            streams.setdefault((e.to, e.signal), ([], []))[0].append(e)
        elif isinstance(e, ev.Wake):
            streams.setdefault((e.pid, "SIGUSR1"), ([], []))[0].append(e)
        elif isinstance(e, ev.Signal):
            streams.setdefault((e.pid, e.signal), ([], []))[1].append(e)

    def sender(send):
        return recorder if isinstance(send, ev.Wake) else send.pid

    def done(send):
        return returned.get(id(send), send.t)

    for sends, deliveries in streams.values():
        pair_stream(sorted(sends, key=lambda e: e.t), deliveries, sender, done)


def pair_stream(sends: list, deliveries: list, sender: Callable, done: Callable) -> None:
    """The kernel's rule, as far as the trace's order tells it.

    A send takes effect between its call (t) and its return (done). The
    tracee is stopped at each delivery until strace has written its line,
    so the k-th delivery was taken from the kernel after line k-1 and by
    line k: its cause returned after line k-2 and was called before line
    k. The cause is the first send after the last delivery was taken; of a
    sender's candidates, one called after line k-1 is preferred, since a
    signal made pending before it would have been delivered at once.
    Every other send that returned before line k-1 found it pending.
    """
    unpaired, i = [], 0
    before_last = last = float("-inf")
    for d in deliveries:
        while i < len(sends) and sends[i].t < d.t:
            unpaired.append(sends[i])
            i += 1
        mine = [u for u in unpaired if sender(u) == d.sender and done(u) > before_last]
        cause = next((u for u in mine if u.t > last), mine[0] if mine else None)
        if cause is not None:
            cause.arrived = d.t
            unpaired.remove(cause)
        for u in [u for u in unpaired if done(u) <= last]:
            u.merged = True
            unpaired.remove(u)
        before_last, last = last, d.t
    # Left at the end: those that returned before the last delivery merged
    # into it; of the others, the first made the signal pending for good
    # (it stayed blocked, or its target ended first), and the rest merged.
    left = [u for u in unpaired if done(u) > last] + sends[i:]
    for u in unpaired:
        if done(u) <= last:
            u.merged = True
    for u in left[1:]:
        u.merged = True


# How far the kernel's time of a send may lie outside its call's place in
# the trace: the two clocks are tied to microseconds, and strace stamps a
# call before the kernel runs it.
SLACK = 0.001


def disagreement(
    events: list, view: tuple, rel: Callable[[float], float], bound: Callable[[ev.Event], float]
) -> str | None:
    """What the kernel's record says that the trace's own lines do not, if
    anything: a send between the run and a process the trace does not tie
    to it, a
    count of sends that differs, or a send the kernel made outside the
    call the trace shows for it. bound(e) is when e's call had ended at
    the latest: the sender's next line.

    One sender's calls come one after the other: the k-th send of a stream
    in the trace is the k-th in the record. The record may hold one send
    more at the end, made while its call was cut off.
    """
    inner, record = view
    who = {pid: i for pid, i in inner.items()}
    who[record.recorder] = "recorder"
    kernel: dict[tuple, list[float]] = {}
    # The times of one stream are in order, whatever the order of ties.
    for t, sender, target, _ in in_time_order(record.sends):
        if target not in inner and sender not in who:
            continue  # between the recorder's own helpers
        if target not in inner or sender not in who:
            return "it holds sends between the run and processes the trace does not show"
        kernel.setdefault((who[sender], inner[target]), []).append(rel(t))
    traced: dict[tuple, list] = {}
    for e in events:
        if isinstance(e, ev.Notice) and e.error is None and e.signal == "SIGUSR1":
            traced.setdefault((e.pid, e.to), []).append(e)
        elif isinstance(e, ev.Wake):
            traced.setdefault(("recorder", e.pid), []).append(e)
    for key in list(kernel) + [key for key in traced if key not in kernel]:
        times, sends = kernel.get(key, []), sorted(traced.get(key, []), key=lambda e: e.t)
        if not len(sends) <= len(times) <= len(sends) + 1:
            return f"it counts {len(times)} sends where the trace shows {len(sends)}"
        for t, e in zip(times, sends):
            if not e.t - SLACK <= t <= bound(e) + SLACK:
                return f"its send at {t:.6f} s lies outside the call the trace shows for it"
    return None


def pair_by_kernel(events: list, view: tuple, rel: Callable[[float], float]) -> None:
    """Sets each SIGUSR1 send's time, merge and arrival from the kernel's
    record, and each delivery's time.

    The k-th send from one process to another in the trace is the k-th
    the kernel generated between them: one sender's calls come one after
    the other, in both records alike.
    """
    inner, record = view
    who = {pid: i for pid, i in inner.items()}
    who[record.recorder] = "recorder"
    streams: dict[tuple, list[list]] = {}
    arrivals: dict[int, list[float]] = {}
    # target: the sends that made the signal pending there, oldest first.
    # The kernel takes a signal from the pending set before a tracer's
    # stop and traces its delivery after it: in between, the next send
    # finds nothing pending and makes it pending again.
    pending: dict[int, list[list]] = {}
    # In time order, a send before an arrival of the same time.
    timeline = merge(
        ((0, item) for item in in_time_order(record.sends)),
        ((1, item) for item in in_time_order(record.arrivals)),
        key=lambda kind_item: kind_item[1][0],
    )
    for is_arrival, item in timeline:
        if is_arrival:
            t, pid = item
            if pid not in inner:
                continue
            arrivals.setdefault(inner[pid], []).append(t)
            causes = pending.get(pid)
            if causes:
                cause = causes.pop(0)
                cause[2] = t
            continue
        t, sender, target, merged = item
        if target not in inner or sender not in who:
            continue
        send = [t, merged, None]  # time, merged, arrived
        streams.setdefault((who[sender], inner[target]), []).append(send)
        if not merged:
            pending.setdefault(target, []).append(send)
    ours: dict[tuple, list[ev.Sent]] = {}
    for e in events:
        if isinstance(e, ev.Notice) and e.error is None and e.signal == "SIGUSR1":
            ours.setdefault((e.pid, e.to), []).append(e)
        elif isinstance(e, ev.Wake):
            ours.setdefault(("recorder", e.pid), []).append(e)
    for key, sends in ours.items():
        for e, (t, merged, arrived) in zip(sends, streams.get(key, [])):
            e.t = rel(t)
            e.merged = True if merged else None
            e.arrived = None if arrived is None else rel(arrived)
    delivered: dict[int, list[ev.Signal]] = {}
    for e in events:
        if isinstance(e, ev.Signal) and e.signal == "SIGUSR1":
            delivered.setdefault(e.pid, []).append(e)
    for pid, signals in delivered.items():
        for e, t in zip(signals, arrivals.get(pid, [])):
            e.t = rel(t)
    events.sort(key=lambda e: e.t)
