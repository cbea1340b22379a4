"""What the picture and the summary say beyond the marks: why nothing
moves, whose view the merges and arrivals are, and what the recorder
itself changes in the run it shows."""

from . import events as ev

# As bench/timeline.py measures it (pizza2 with 300 students, 20 s, bare
# and recorded, both seen through the kernel's record): waves 2.4 to 3.2
# times as long, merges 0.4 to 0.8 times as frequent, from run to run.
EFFECT = ("the recorder slows the run it shows: a wave of takes spreads over two to "
          "four times as long as bare, and fewer notices merge, about half as many")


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
    notes = [whose_view(run), EFFECT]
    still = stillness(run)
    return ([still] if still else []) + notes
