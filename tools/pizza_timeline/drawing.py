"""Draws a run as a timeline: one lane per process, time across.

Each kind of mark is drawn in one call, so that the drawing time follows
the number of kinds, not the number of events. Every mark's look is
given once, in MARKS, and the legend is built from it.
"""

import textwrap
from collections.abc import Iterator
from dataclasses import dataclass
from functools import cache

from . import events as ev
from .caveats import settings, stillness

LANE_CAP = 32
DPI = 100
BURST_GAP = 0.2  # seconds of quiet that end the opening burst
BURST_MIN = 5  # marks in it that make it worth an inset
# Pizzas whose pieces are out at once are told apart by colour and shape
# together: consecutive pizzas never share a look, and a look comes back
# only after len(COLOURS) * len(SHAPES) pizzas. Red, purple, brown, grey
# and black are kept for ends and signals; no colour is a paler twin of
# another, and takes are drawn as opaque as their key.
COLOURS = ("#3c8dde", "#f59b23", "#4cb04c", "#e377c2", "#b5b512", "#17becf")
SHAPES = ("o", "s", "h")
WAVE_GAP = 0.1  # seconds between notices to one target that end a wave
BUNDLE = 10  # arrows in a wave that are drawn as a bundle with their count
LABELS_MAX = 300  # text marks beyond which the picture would be a smear


@dataclass
class Mark:
    """How one kind of mark is drawn, and what the legend calls it."""

    label: str
    style: dict
    shape: str = "point"  # point, bar, arrow or span


MARKS = {
    "take": Mark(
        "take: its piece; colour and shape tell the pizza",
        dict(s=80, marker="o", color="0.55", lw=0, zorder=3),
    ),
    "unreported": Mark(
        "read, not reported",
        dict(s=60, marker="D", facecolor="none", edgecolor="tab:red", lw=0.9, zorder=3),
    ),
    "empty": Mark(
        "empty read", dict(s=36, marker="o", facecolor="none", edgecolor="0.25", lw=0.9, zorder=3)
    ),
    "read_piece": Mark(
        "nbRead line of a read that got a piece",
        dict(s=16, marker="|", color="tab:olive", lw=1, zorder=3),
    ),
    "read_none": Mark(
        "nbRead line of a read that got none",
        dict(s=16, marker="|", color="tab:red", lw=1, zorder=3),
    ),
    "order": Mark(
        "order: ordered! to delivered!", dict(height=0.14, color="0.55", zorder=2), "bar"
    ),
    "blocked": Mark(
        "SIGUSR1 held back: notices wait",
        dict(height=0.5, color="tab:red", alpha=0.12, lw=0, zorder=0),
        "bar",
    ),
    "notice": Mark("notice to its target", dict(color="0.4", alpha=0.55, lw=0.8), "arrow"),
    "bundle": Mark(
        "a wave of notices to one target, with its count",
        dict(color="0.4", alpha=0.25, lw=0.5),
        "arrow",
    ),
    "merged": Mark(
        "notice merged into a pending one",
        dict(s=22, marker="d", color="tab:orange", lw=0, zorder=3),
    ),
    "lost": Mark(
        "notice failed, target gone", dict(s=14, marker="x", color="0.4", lw=0.8, zorder=3)
    ),
    "wake": Mark(
        "wake from the recorder", dict(s=20, marker="v", color="tab:purple", lw=0, zorder=3)
    ),
    "wake_merged": Mark(
        "wake merged into a pending one",
        dict(s=20, marker="v", facecolor="none", edgecolor="tab:purple", lw=0.7, zorder=3),
    ),
    "signal": Mark("signal received", dict(s=10, marker="v", color="black", lw=0, zorder=3)),
    "outside": Mark(
        "signal from outside the run", dict(s=20, marker="v", color="tab:brown", lw=0, zorder=3)
    ),
    "killed": Mark("killed by a signal", dict(s=90, marker="X", color="tab:red", zorder=5)),
    "ended": Mark("ended by the recorder", dict(s=60, marker="X", color="0.6", zorder=5)),
    "exit": Mark("exit", dict(s=30, marker="s", color="black", zorder=5)),
}


def look(pizza: int | None) -> tuple[str, str]:
    """(colour, shape) of a pizza's takes and orders."""
    if pizza is None:
        return "0.6", "o"
    return COLOURS[pizza % len(COLOURS)], SHAPES[pizza // len(COLOURS) % len(SHAPES)]


@cache
def glyphs(text: str):
    """text as a marker: the font's outlines of its characters, centred.
    Taken from the font itself, so that no setting for math or TeX, nor
    a $ in text, changes what is drawn."""
    from matplotlib.font_manager import FontProperties
    from matplotlib.path import Path
    from matplotlib.textpath import TextToPath

    vertices, codes = TextToPath().get_text_path(FontProperties(), text)
    path = Path(vertices, codes)
    return Path(path.vertices - path.get_extents().get_points().mean(axis=0), codes)


def legend_handle(mark, Line2D, Patch):
    """The legend's sample of a mark, drawn from its own style."""
    style = mark.style
    if mark.shape == "bar":
        return Patch(color=style["color"], alpha=style.get("alpha"), label=mark.label)
    if mark.shape == "arrow":
        return Line2D(
            [],
            [],
            color=style["color"],
            alpha=style["alpha"],
            lw=style["lw"],
            marker=">",
            ms=3,
            label=mark.label,
        )
    colour = style.get("color")
    return Line2D(
        [],
        [],
        ls="",
        marker=style.get("marker", "o"),
        ms=style["s"] ** 0.5,
        mfc=style.get("facecolor", colour),
        mec=style.get("edgecolor", colour),
        mew=style.get("lw", 1.0) or 0.0,
        label=mark.label,
    )


def opening_burst(run, lanes, span):
    """The end of the marks crowded at the start, if they are worth an inset."""
    times = sorted(e.t for e in run.events if e.pid in lanes)
    if len(times) < BURST_MIN:
        return None
    end = times[0]
    count = 0
    for t in times:
        if t - end > BURST_GAP:
            break
        end, count = t, count + 1
    if count >= BURST_MIN and end - times[0] < span / 100:
        return max(end - times[0], 1e-4)
    return None


class Marks:
    """Collects the marks of one kind, then draws them in one call."""

    def __init__(self):
        self.x, self.y, self.c = [], [], []

    def add(self, x, y, c=None):
        self.x.append(x)
        self.y.append(y)
        self.c.append(c)

    def __bool__(self):
        return bool(self.x)


def chosen_lanes(procs: list, students: set[int] | None) -> tuple[list, str | None]:
    """The processes to draw and, if some are left out, a line that says so."""
    if students is None:
        shown = procs[:LANE_CAP]
    else:
        wanted = {f"student {n}" for n in students}
        shown = [p for p in procs if p.who == "coordinator" or p.who in wanted]
    if len(shown) == len(procs):
        return shown, None
    drawn = [p.who for p in shown if p.who.startswith("student ")]
    numbers = [int(w.split()[1]) for w in drawn]
    which = f"students {spans(numbers)}" if numbers else "no student"
    return shown, (
        f"{which} drawn of the run's {len(procs)} processes; " "choose others with --students"
    )


def spans(numbers: list[int]) -> str:
    """0-3,7 for [0, 1, 2, 3, 7]."""
    out, start = [], None
    for i, n in enumerate(numbers):
        if start is None:
            start = n
        if i + 1 == len(numbers) or numbers[i + 1] != n + 1:
            out.append(str(start) if start == n else f"{start}-{n}")
            start = None
    return ",".join(out)


def draw(
    run, out, fmt: str, window: tuple = (None, None), students: set[int] | None = None
) -> None:
    from . import plotting

    plotting.load()
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    procs = list(run.processes.values())
    shown, left_out = chosen_lanes(procs, students)
    lanes = {p.pid: i for i, p in enumerate(shown)}
    lo = 0.0 if window[0] is None else window[0]
    hi = run.span if window[1] is None else window[1]
    span = max(hi - lo, 0.5)
    burst = opening_burst(run, lanes, span) if lo <= 0 else None
    # Wide enough that a second keeps about half an inch at any length.
    width = min(max(11.0, 3.0 + 0.5 * span), 160.0) + (3.5 if burst else 0)
    lanes_high = 0.4 * max(len(shown), 1)
    fig = plt.figure(figsize=(width, 1.0), dpi=DPI)  # height once the legend is known
    box = dict(left=1.2 / width, right=1 - 0.3 / width, wspace=0.05)
    if burst:
        grid = fig.add_gridspec(1, 2, width_ratios=(width - 5.0, 3.0), **box)
        ax = fig.add_subplot(grid[0])
        inset = fig.add_subplot(grid[1], sharey=ax)
    else:
        grid = fig.add_gridspec(1, 1, **box)
        ax, inset = fig.add_subplot(grid[0]), None
    kinds = set()
    for axes in (ax, inset):
        if axes is not None:
            kinds |= draw_marks(
                axes, run, lanes, span if axes is ax else burst, labelled=axes is ax
            )
    ax.axvline(run.span, color="0.5", ls=":", lw=0.8)
    # Names come from the run: plain text, never mathtext.
    ax.set_yticks(range(len(shown)), [p.who for p in shown], fontsize=8, parse_math=False)
    ax.set_ylim(len(shown) - 0.5, -0.8)
    ax.set_xlim(lo - span * 0.01, hi + span * 0.02)
    ax.set_xlabel("seconds since the run's start", fontsize=8)
    ax.tick_params(axis="x", labelsize=8)
    for side in ("top", "right", "left"):
        ax.spines[side].set_visible(False)
    title = f"{run.title}: {run.span:.1f} s, {len(procs)} processes, recorded by " + (
        "the kernel" if run.recorder == "kernel" else "strace"
    )
    # Under the title, in lines as wide as the picture: about 12 characters
    # of 10 points to an inch.
    built = textwrap.wrap(settings(run), max(40, int((width - 1.5) * 12)))
    ax.set_title("\n".join([title, *built]), fontsize=10, loc="left", parse_math=False)
    notes = [n for n in (left_out, stillness(run)) if n]
    if notes:
        ax.text(
            1,
            1.01,
            "\n".join(notes),
            transform=ax.transAxes,
            ha="right",
            va="bottom",
            fontsize=8,
            color="tab:red",
            parse_math=False,
        )
    if inset is not None:
        inset.set_xlim(-burst * 0.05, burst * 1.1)
        inset.tick_params(axis="y", left=False, labelleft=False)
        inset.tick_params(axis="x", labelsize=7)
        inset.set_xlabel("first moments, magnified (s)", fontsize=8)
        inset.set_facecolor("0.97")
        ax.axvspan(-burst * 0.05, burst * 1.1, color="0.85", zorder=0)

    entries = [
        legend_handle(mark, Line2D, Patch) for kind, mark in MARKS.items() if kind in kinds
    ] + pizza_key(run, Line2D, Patch)
    columns = max(1, min(len(entries), int((width - 1.0) / 2.3)))
    rows = -(-len(entries) // columns)
    top, axis, legend = 0.45 + 0.15 * len(notes) + 0.2 * len(built), 0.55, 0.2 * rows + 0.1
    height = top + lanes_high + axis + legend
    fig.set_size_inches(width, height)
    grid.update(top=1 - top / height, bottom=(axis + legend) / height)
    fig.legend(
        handles=entries,
        loc="lower center",
        ncol=columns,
        fontsize=7,
        frameon=False,
        bbox_to_anchor=(0.5, 0.02 / height),
    )
    fig.savefig(out, format=fmt)
    plt.close(fig)


def pizza_key(run, Line2D, Patch) -> list:
    """The pizzas' looks, as the takes are drawn; each look once."""
    pizzas = sorted({e.pizza for e in run.events if isinstance(e, ev.Order)})
    looks = len(COLOURS) * len(SHAPES)
    take = MARKS["take"].style
    key = []
    for p in pizzas[:looks]:
        colour, shape = look(p)
        key.append(
            Line2D(
                [],
                [],
                ls="",
                marker=shape,
                ms=take["s"] ** 0.5 * 0.6,
                mfc=colour,
                mec=colour,
                label=f"pizza {p}",
            )
        )
    if len(pizzas) > looks:
        key.append(
            Patch(
                color="white",
                label=f"looks repeat after pizza {looks - 1};" " each order bar has its number",
            )
        )
    return key


class Drawn:
    """The marks of one picture, collected by kind before they are drawn."""

    def __init__(self):
        self.points = {kind: Marks() for kind, m in MARKS.items() if m.shape == "point"}
        self.takes = {}  # shape: Marks, coloured by pizza
        self.digits = {}  # piece: Marks
        self.bars: dict[str, list] = {
            "order": [],
            "blocked": [],
        }  # (y, start, width, colour, label)
        self.arrows = {}  # target lane: [(x0, y0, x1, y1)]
        self.labels = []  # (t, y, text, colour)
        self.values = []  # (t, y, text): the nbRead results


def collect(run, lanes: dict) -> Drawn:
    drawn = Drawn()
    points = drawn.points
    for e in run.events:
        y = lanes.get(e.pid)
        if y is None:
            continue
        if isinstance(e, ev.Take):
            colour, shape = look(e.pizza)
            drawn.takes.setdefault(shape, Marks()).add(e.t, y, colour)
            drawn.digits.setdefault(e.piece, Marks()).add(e.t, y)
        elif isinstance(e, ev.Unreported):
            points["unreported"].add(e.t, y)
        elif isinstance(e, ev.Empty):
            points["empty"].add(e.t, y)
        elif isinstance(e, ev.ReadTrace):
            points["read_piece" if e.result > 0 else "read_none"].add(e.t, y - 0.24)
            drawn.values.append((e.t, y - 0.3, str(e.result)))
        elif isinstance(e, ev.Delivered):
            drawn.bars["order"].append(
                (y + 0.25, e.ordered, e.t - e.ordered, look(e.pizza)[0], str(e.pizza))
            )
        elif isinstance(e, ev.Blocked):
            drawn.bars["blocked"].append((y, e.t, e.until - e.t, None, None))
        elif isinstance(e, ev.Notice):
            if e.merged:
                points["merged"].add(e.t, y + 0.26)
            elif e.arrived is not None and e.to in lanes:
                drawn.arrows.setdefault(lanes[e.to], []).append(
                    (e.t, y - 0.15, e.arrived, lanes[e.to] + 0.15)
                )
            elif e.error is not None or e.to not in run.processes:
                points["lost"].add(e.t, y + 0.26)
        elif isinstance(e, ev.Wake):
            points["wake_merged" if e.merged else "wake"].add(e.t, y - 0.32)
        elif isinstance(e, ev.Signal):
            if e.source == "outside":
                points["outside"].add(e.t, y - 0.32)
            elif e.source == "run":
                points["signal"].add(e.t, y - 0.32)
        elif isinstance(e, ev.Exit):
            points["exit"].add(e.t, y)
            drawn.labels.append((e.t, y, f"exit {e.status}", "black"))
        elif isinstance(e, ev.Ended) or (isinstance(e, ev.Killed) and e.by_recorder):
            points["ended"].add(e.t, y)
        elif isinstance(e, ev.Killed):
            points["killed"].add(e.t, y)
            drawn.labels.append((e.t, y, f" killed by {e.signal}", "tab:red"))
    return drawn


def waves(arrows: list) -> Iterator[list]:
    """Arrows to one target split where the sends pause for WAVE_GAP."""
    arrows = sorted(arrows)
    group: list = []
    for a in arrows:
        if group and a[0] - group[-1][0] > WAVE_GAP:
            yield group
            group = []
        group.append(a)
    if group:
        yield group


def draw_marks(ax, run, lanes: dict, span: float, labelled: bool = True) -> set[str]:
    """Draws every mark of the run on ax; the kinds drawn, for the legend."""
    drawn = collect(run, lanes)
    for i in range(len(lanes)):
        ax.axhline(i, color="0.9", lw=0.8, zorder=0)
    kinds = set()
    least = span / 250  # an order takes microseconds: keep it visible
    for kind, bars in drawn.bars.items():
        if not bars:
            continue
        kinds.add(kind)
        style = dict(MARKS[kind].style)
        ys, starts, widths, colours, _ = zip(*bars)
        if kind == "order":
            style["color"] = list(colours)
        ax.barh(ys, [max(w, least) for w in widths], left=starts, **style)
    if labelled and len(drawn.bars["order"]) <= LABELS_MAX:
        for y, start, _, _, label in drawn.bars["order"]:
            ax.text(
                start, y + 0.17, label, fontsize=5.5, ha="left", va="center", color="0.25", zorder=2
            )
    if drawn.takes:
        kinds.add("take")
        style = dict(MARKS["take"].style)
        style.pop("color")
        for shape, m in drawn.takes.items():
            ax.scatter(m.x, m.y, c=m.c, gid="take", **dict(style, marker=shape))
        for piece, m in drawn.digits.items():
            text = str(piece) if 0 <= piece <= 99 else "?"
            ax.scatter(
                m.x,
                m.y,
                s=22 * len(text),
                marker=glyphs(text),
                color="black",
                lw=0,
                zorder=4,
                gid=f"piece {text}",
            )
    draw_arrows(ax, drawn.arrows, kinds, labelled)
    for kind, points in drawn.points.items():
        if points:
            kinds.add(kind)
            ax.scatter(points.x, points.y, gid=kind, **MARKS[kind].style)
    if labelled and len(drawn.values) <= LABELS_MAX:
        for t, y, text in drawn.values:
            ax.text(t, y, text, fontsize=5, ha="center", va="bottom", color="0.3", zorder=3)
    for t, y, text, colour in drawn.labels if labelled else []:
        ax.text(t, y - 0.3, text, fontsize=7, ha="left", va="bottom", color=colour, zorder=5)
    return kinds


def draw_arrows(ax, by_target: dict, kinds: set[str], labelled: bool) -> None:
    """Single arrows as they are; a wave of many to one target as a thin
    bundle with its count, so that it does not fuse into one bar."""
    single, bundled = [], []
    for target, arrows in by_target.items():
        for wave in waves(arrows):
            if len(wave) < BUNDLE:
                single += wave
                continue
            bundled += wave
            if labelled:
                last = max(a[2] for a in wave)
                ax.text(
                    last,
                    target + 0.42,
                    f"{len(wave)} notices",
                    fontsize=6,
                    ha="left",
                    va="center",
                    color="0.2",
                    zorder=5,
                )
    for kind, arrows, head in (("notice", single, 5), ("bundle", bundled, 3)):
        if not arrows:
            continue
        kinds.add(kind)
        style = MARKS[kind].style
        x0, y0, x1, y1 = zip(*arrows)
        ax.quiver(
            x0,
            y0,
            [b - a for a, b in zip(x0, x1)],
            [b - a for a, b in zip(y0, y1)],
            angles="xy",
            scale_units="xy",
            scale=1,
            color=style["color"],
            alpha=style["alpha"],
            width=0.0012 * style["lw"] / 0.8,
            headwidth=head,
            headlength=head + 1,
            headaxislength=head,
            zorder=1,
        )
