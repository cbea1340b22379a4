"""The few lines on standard output that sum up a run."""

from . import events as ev
from .caveats import caveats
from .events import Run, printable


def describe_end(end: ev.Event | None) -> str:
    if end is None:
        return "still running when the trace ends"
    if isinstance(end, ev.Exit):
        return f"exited with status {end.status} at {end.t:.2f} s"
    if isinstance(end, ev.Ended) or (isinstance(end, ev.Killed) and end.by_recorder):
        return f"ended by the recorder at {end.t:.2f} s"
    assert isinstance(end, ev.Killed), end
    return f"killed by {end.signal} at {end.t:.2f} s"


def summary(run: Run) -> str:
    return "\n".join(printable(line) for line in summary_lines(run))


def summary_lines(run: Run) -> list[str]:
    procs = run.processes
    lines = [f"{run.title}: {len(procs)} processes, {run.span:.1f} s recorded"]
    width = max((len(p.who) for p in procs.values()), default=0)
    for p in procs.values():
        takes = "" if p.who == "coordinator" else f"  {p.takes:3d} takes"
        lines.append(f"  {p.who:<{width}}  pid {p.pid:<7d}{takes}  {describe_end(p.end)}")
    orders = run.of(ev.Order)
    by: dict[str, int] = {}
    for e in orders:
        by[e.who] = by.get(e.who, 0) + 1
    detail = ", ".join(f"{who} {k}" for who, k in by.items())
    lines.append(f"pizzas ordered: {len(orders)}" + (f" ({detail})" if detail else ""))
    lines.append(f"takes: {len(run.of(ev.Take))}")
    unreported = run.of(ev.Unreported)
    if unreported:
        whys: dict[str, int] = {}
        for e in unreported:
            whys[e.why] = whys.get(e.why, 0) + 1
        lines.append("read, not reported: " + ", ".join(f"{k} {why}" for why, k in whys.items()))
    lines.append(f"empty reads: {len(run.of(ev.Empty))}")
    lines.append(notice_line(run))
    wakes = run.of(ev.Wake)
    if wakes:
        arrived = sum(1 for w in wakes if w.arrived is not None)
        merged = sum(1 for w in wakes if w.merged)
        lines.append(
            f"wakes from the recorder: {len(wakes)}; {arrived} arrived, "
            f"merged into a pending wake: {merged}"
        )
    outside = [e for e in run.of(ev.Signal) if e.source == "outside"]
    if outside:
        lines.append(f"signals from outside the run: {len(outside)}")
    return lines + caveats(run)


def notice_line(run: Run) -> str:
    procs = run.processes
    notices = run.of(ev.Notice)
    where: dict[str, int] = {}
    failed = escaped = unseen = merged = 0
    for e in notices:
        if e.error is not None:
            failed += 1
        elif e.to not in procs:
            escaped += 1
        elif e.merged:
            merged += 1
        elif e.arrived is not None:
            who = procs[e.to].who
            where[who] = where.get(who, 0) + 1
        else:
            unseen += 1
    parts = [
        f"{k} at the {who}" if who == "coordinator" else f"{k} at {who}" for who, k in where.items()
    ]
    parts.append(f"merged into a pending notice: {merged}")
    if unseen:
        parts.append(f"{unseen} sent but not seen arriving")
    if failed:
        parts.append(f"{failed} failed, target gone")
    return (
        f"notices sent: {len(notices)}; "
        + ", ".join(parts)
        + f"; reached a process outside the run: {escaped}"
    )
