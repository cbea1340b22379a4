"""What the picture and the summary say beyond the marks: why nothing
moves, whose view the merges and arrivals are, and what the recorder
itself changes in the run it shows."""

from . import events as ev

# What each recorder changes in the run it shows, as bench/timeline.py
# measures it against bare runs through a kernel record of its own; for
# strace, only the programs the bench runs have figures.
KERNEL_EFFECT = (
    "recorded by the kernel's tracepoints alone, nothing stopped: in pizza2 300, "
    "a wave of takes spreads over 0.95 to 1.15 times as long as bare, and 0.9 to "
    "1.1 times as many notices merge, as bare runs differ from one another"
)
STRACE_EFFECT = {
    "pizza1": (
        "recorded under strace, which stops each call it records: in pizza1 20 "
        "--wake 1, notices merge 10 to 100 times as often as bare, where few merge"
    ),
    "pizza2": (
        "recorded under strace, which stops each call it records: in pizza2 300, "
        "a wave of takes spreads over 3.1 to 3.8 times as long as bare, and 0.4 "
        "times as many notices merge"
    ),
}
STRACE = "recorded under strace, which stops each call it records"


def recorder_effect(run) -> str:
    if run.recorder == "kernel":
        return KERNEL_EFFECT
    return STRACE_EFFECT.get(run.program, STRACE)


def stillness(run) -> str | None:
    """Why nothing moves, when the students wait for a wake that never came."""
    if run.of(ev.Take) or run.of(ev.Wake) or not run.paused:
        return None
    return (
        "no take: each student waits in pause() for a SIGUSR1 before it reads, and "
        "none came; wake them with --wake MS"
    )


def settings(run) -> str:
    """What sets the run's build apart, as the trace shows it, in the words
    of pizza1(1): the lesson of the picture, read from the run itself."""
    coordinator = next(iter(run.processes.values()))
    said = []
    if run.paused:
        said.append("students wait for a signal before each take")
    notices = [e for e in run.of(ev.Notice) if e.to == coordinator.pid]
    if isinstance(coordinator.end, ev.Killed) and coordinator.end.signal == "SIGUSR1":
        said.append("the coordinator does not catch SIGUSR1: the first notice ends it")
    elif notices:
        said.append("students tell the coordinator with SIGUSR1, which it catches and ignores")
    elif run.of(ev.Take):
        said.append("no signals")
    orders = [e for e in run.of(ev.Order) if e.pid != coordinator.pid]
    if orders and run.of(ev.Empty):
        said.append("a student orders when it finds the pipe empty")
    elif orders:
        said.append("whoever takes piece 8 orders the next pizza")
    if run.of(ev.ReadTrace):
        said.append("each read is traced")
    if (
        isinstance(coordinator.end, ev.Exit)
        and coordinator.end.status == 0
        and any(
            p.end is None or p.end.t > coordinator.end.t
            for p in run.processes.values()
            if p is not coordinator
        )
    ):
        said.append("the coordinator returns once the students exist")
    meal = eating(run)
    if meal is not None and not run.paused and not run.of(ev.Wake):  # wakes cut meals short
        said.append(f"students eat for {meal} s per piece")
    return "; ".join(said)


def eating(run) -> int | None:
    """The whole seconds between a student's takes, most often seen."""
    last: dict[int, float] = {}
    gaps: dict[int, int] = {}
    for e in run.of(ev.Take):
        if e.pid in last:
            gap = round(e.t - last[e.pid])
            gaps[gap] = gaps.get(gap, 0) + 1
        last[e.pid] = e.t
    return max(gaps, key=lambda g: (gaps[g], -g)) if gaps else None


def whose_view(run) -> str:
    if run.kernel:
        return "merges and arrivals: the kernel's record"
    if run.kernel_refused:
        return (
            "merges and arrivals: strace's view, a little late; the kernel's record in "
            f"the trace disagrees with its lines, and is not used: {run.kernel_refused}"
        )
    return "merges and arrivals: strace's view (no kernel record), a little late"


def caveats(run) -> list[str]:
    """The lines the summary ends with."""
    notes = [whose_view(run), recorder_effect(run)]
    if run.lost:
        notes.insert(0, f"the kernel's record lost {run.lost} events: the picture has holes")
    still = stillness(run)
    return ([still] if still else []) + notes
