"""What the picture and the summary say beyond the marks: why nothing
moves, whose view the merges and arrivals are, and what the recorder
itself changes in the run it shows."""

from . import events as ev

# Measured by bench/timeline.py (pizza2 with 300 students, 20 s, bare and
# recorded, both seen through the kernel's record).
EFFECT = ("the recorder slows the run it shows: a wave of takes spreads over about "
          "{spread} times as long as bare, and {merges} times as many notices merge")
SPREAD, MERGES = "3", "0.6 to 0.8"


def stillness(run) -> str | None:
    """Why nothing moves, when the students wait for a wake that never came."""
    if run.of(ev.Take) or run.of(ev.Wake) or not run.paused:
        return None
    return ("no take: each student waits in pause() for a SIGUSR1 before it reads, and "
            "none came; wake them with --wake MS")


def whose_view(run) -> str:
    if run.kernel:
        return "merges and arrivals: the kernel's record"
    return "merges and arrivals: strace's view (no kernel record), a little late"


def caveats(run) -> list[str]:
    """The lines the summary ends with."""
    notes = [whose_view(run), EFFECT.format(spread=SPREAD, merges=MERGES)]
    still = stillness(run)
    return ([still] if still else []) + notes
