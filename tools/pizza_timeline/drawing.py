"""Draws a run as a timeline: one lane per process, time across.

Each kind of mark is drawn in one call, so that the drawing time follows
the number of kinds, not the number of events.
"""

from . import events as ev

LANE_CAP = 32
DPI = 100
# Red, purple, brown, grey and their pale twins are kept for ends and signals.
SKIPPED_COLOURS = (6, 7, 8, 9, 10, 11, 14, 15)
BURST_GAP = 0.2	# seconds of quiet that end the opening burst
BURST_MIN = 5	# marks in it that make it worth an inset


def pizza_colours(plt):
    colours = plt.get_cmap("tab20").colors
    return [c for i, c in enumerate(colours) if i not in SKIPPED_COLOURS]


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


def draw(run, out, fmt, window=(None, None)):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    procs = list(run.processes.values())
    shown = procs[:LANE_CAP]
    lanes = {p.pid: i for i, p in enumerate(shown)}
    lo = 0.0 if window[0] is None else window[0]
    hi = run.span if window[1] is None else window[1]
    span = max(hi - lo, 0.5)
    burst = opening_burst(run, lanes, span) if lo <= 0 else None
    # Wide enough that a second keeps about half an inch at any length.
    width = min(max(11.0, 3.0 + 0.5 * span), 160.0) + (3.5 if burst else 0)
    lanes_high = 0.4 * max(len(shown), 1)
    fig = plt.figure(figsize=(width, 1.0), dpi=DPI)	# height once the legend is known
    box = dict(left=1.2 / width, right=1 - 0.3 / width, wspace=0.05)
    if burst:
        grid = fig.add_gridspec(1, 2, width_ratios=(width - 5.0, 3.0), **box)
        ax = fig.add_subplot(grid[0])
        inset = fig.add_subplot(grid[1], sharey=ax)
    else:
        grid = fig.add_gridspec(1, 1, **box)
        ax, inset = fig.add_subplot(grid[0]), None
    colours = pizza_colours(plt)
    kinds = set()
    for axes in (ax, inset):
        if axes is not None:
            kinds |= draw_marks(axes, run, lanes, colours, span if axes is ax else burst,
                                labelled=axes is ax)
    ax.axvline(run.span, color="0.5", ls=":", lw=0.8)
    ax.set_yticks(range(len(shown)), [p.who for p in shown], fontsize=8)
    ax.set_ylim(len(shown) - 0.5, -0.8)
    ax.set_xlim(lo - span * 0.01, hi + span * 0.02)
    ax.set_xlabel("seconds since the run's start", fontsize=8)
    ax.tick_params(axis="x", labelsize=8)
    for side in ("top", "right", "left"):
        ax.spines[side].set_visible(False)
    title = f"{run.title}: {run.span:.1f} s, {len(procs)} processes"
    ax.set_title(title, fontsize=10, loc="left")
    if len(procs) > LANE_CAP:
        ax.text(1, 1.01, f"first {LANE_CAP} of {len(procs)} processes drawn",
                transform=ax.transAxes, ha="right", va="bottom", fontsize=8, color="tab:red")
    if inset is not None:
        inset.set_xlim(-burst * 0.05, burst * 1.1)
        inset.tick_params(axis="y", left=False, labelleft=False)
        inset.tick_params(axis="x", labelsize=7)
        inset.set_xlabel("first moments, magnified (s)", fontsize=8)
        inset.set_facecolor("0.97")
        ax.axvspan(-burst * 0.05, burst * 1.1, color="0.85", zorder=0)

    handles = legend_handles(kinds, Line2D, Patch)
    pizzas = sorted({e.pizza for e in run.events if isinstance(e, ev.Order)})
    key = [Patch(color=colours[p % len(colours)], label=f"pizza {p}")
           for p in pizzas[:len(colours)]]
    if len(pizzas) > len(colours):
        key.append(Patch(color="white", label=f"colours repeat after pizza {len(colours) - 1};"
                         " each order bar has its number"))
    entries = handles + key
    columns = max(1, min(len(entries), int((width - 1.0) / 2.3)))
    rows = -(-len(entries) // columns)
    top, axis, legend = 0.45, 0.55, 0.2 * rows + 0.1
    height = top + lanes_high + axis + legend
    fig.set_size_inches(width, height)
    grid.update(top=1 - top / height, bottom=(axis + legend) / height)
    fig.legend(handles=entries, loc="lower center", ncol=columns, fontsize=7, frameon=False,
               bbox_to_anchor=(0.5, 0.02 / height))
    fig.savefig(out, format=fmt)
    plt.close(fig)


# How each kind of point is drawn: one scatter call a kind, whatever the run's length.
POINTS = {
    "unreported": dict(s=60, marker="D", facecolor="none", edgecolor="tab:red", lw=0.9, zorder=3),
    "empty": dict(s=36, facecolor="none", edgecolor="0.25", lw=0.9, zorder=3),
    "read_trace": dict(s=16, marker="|", color="tab:olive", lw=1, zorder=3),
    "merged": dict(s=22, marker="d", color="tab:orange", lw=0, zorder=3),
    "lost": dict(s=14, marker="x", color="0.4", lw=0.8, zorder=3),
    "wake": dict(s=20, marker="v", color="tab:purple", lw=0, zorder=3),
    "wake_merged": dict(s=20, marker="v", facecolor="none", edgecolor="tab:purple", lw=0.7,
                        zorder=3),
    "signal": dict(s=10, marker="v", color="black", lw=0, zorder=3),
    "outside": dict(s=20, marker="v", color="tab:brown", lw=0, zorder=3),
    "exit": dict(s=30, marker="s", color="black", zorder=5),
    "killed": dict(s=90, marker="X", color="tab:red", zorder=5),
    "ended": dict(s=60, marker="X", color="0.6", zorder=5),
}


def draw_marks(ax, run, lanes, colours, span, labelled=True):
    """Draws every mark of the run on ax; the kinds drawn, for the legend."""
    tint = lambda pizza: colours[pizza % len(colours)] if pizza is not None else (0.6, 0.6, 0.6)
    takes, points = Marks(), {kind: Marks() for kind in POINTS}
    digits = {}
    bars = []	# (y, start, width, pizza)
    arrows = []
    labels = []
    for e in run.events:
        y = lanes.get(e.pid)
        if y is None:
            continue
        if isinstance(e, ev.Take):
            takes.add(e.t, y, tint(e.pizza))
            digits.setdefault(e.piece, Marks()).add(e.t, y)
        elif isinstance(e, ev.Unreported):
            points["unreported"].add(e.t, y)
        elif isinstance(e, ev.Empty):
            points["empty"].add(e.t, y)
        elif isinstance(e, ev.ReadTrace):
            points["read_trace"].add(e.t, y - 0.24)
        elif isinstance(e, ev.Delivered):
            bars.append((y, e.ordered, e.t - e.ordered, e.pizza))
        elif isinstance(e, ev.Notice):
            if e.merged:
                points["merged"].add(e.t, y + 0.26)
            elif e.arrived is not None and e.to in lanes:
                arrows.append((e.t, y - 0.15, e.arrived, lanes[e.to] + 0.15))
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
            labels.append((e.t, y, f"exit {e.status}", "black"))
        elif isinstance(e, ev.Ended) or (isinstance(e, ev.Killed) and e.by_recorder):
            points["ended"].add(e.t, y)
        elif isinstance(e, ev.Killed):
            points["killed"].add(e.t, y)
            labels.append((e.t, y, f" killed by {e.signal}", "tab:red"))

    for i in range(len(lanes)):
        ax.axhline(i, color="0.9", lw=0.8, zorder=0)
    kinds = set()
    if bars:
        kinds.add("order")
        least = span / 250	# an order takes microseconds: keep it visible
        ys, starts, widths, pizzas = zip(*bars)
        ax.barh([y + 0.25 for y in ys], [max(w, least) for w in widths], left=starts,
                height=0.14, color=[tint(p) for p in pizzas], zorder=2)
        if labelled and len(bars) <= 300:
            for y, start, _, pizza in bars:
                ax.text(start, y + 0.42, str(pizza), fontsize=5.5, ha="left", va="center",
                        color="0.25", zorder=2)
    if takes:
        kinds.add("take")
        ax.scatter(takes.x, takes.y, s=80, c=takes.c, alpha=0.45, lw=0, zorder=3)
        for piece, m in digits.items():
            text = str(piece) if 0 <= piece <= 99 else "?"
            ax.scatter(m.x, m.y, s=22 * len(text), marker=f"${text}$", color="black",
                       lw=0, zorder=4)
    if arrows:
        kinds.add("notice")
        x0, y0, x1, y1 = zip(*arrows)
        ax.quiver(x0, y0, [b - a for a, b in zip(x0, x1)], [b - a for a, b in zip(y0, y1)],
                  angles="xy", scale_units="xy", scale=1, color="0.4", alpha=0.55,
                  width=0.0012, headwidth=5, headlength=6, headaxislength=5, zorder=1)
    for kind, style in POINTS.items():
        if points[kind]:
            kinds.add(kind)
            ax.scatter(points[kind].x, points[kind].y, **style)
    for t, y, text, colour in labels if labelled else []:
        ax.text(t, y - 0.3, text, fontsize=7, ha="left", va="bottom", color=colour, zorder=5)
    return kinds


def legend_handles(kinds, Line2D, Patch):
    table = [
        ("take", lambda: Line2D([], [], ls="", marker="o", ms=8, color="tab:blue", alpha=0.45,
                                label="take: its piece, coloured by pizza")),
        ("unreported", lambda: Line2D([], [], ls="", marker="D", ms=6, mfc="none",
                                      mec="tab:red", label="read, not reported")),
        ("empty", lambda: Line2D([], [], ls="", marker="o", ms=5, mfc="none", mec="0.25",
                                 label="empty read")),
        ("read_trace", lambda: Line2D([], [], ls="", marker="|", ms=6, color="tab:olive",
                                      label="nbRead line")),
        ("order", lambda: Patch(color="tab:blue", label="order: ordered! to delivered!")),
        ("notice", lambda: Line2D([], [], color="0.4", lw=0.8, marker=">", ms=3,
                                  label="notice to its target")),
        ("merged", lambda: Line2D([], [], ls="", marker="d", ms=5, color="tab:orange",
                                  label="notice merged into a pending one")),
        ("lost", lambda: Line2D([], [], ls="", marker="x", ms=4, color="0.4",
                                label="notice failed, target gone")),
        ("wake", lambda: Line2D([], [], ls="", marker="v", ms=5, color="tab:purple",
                                label="wake from the recorder")),
        ("wake_merged", lambda: Line2D([], [], ls="", marker="v", ms=5, mfc="none",
                                       mec="tab:purple", label="wake merged into a pending one")),
        ("signal", lambda: Line2D([], [], ls="", marker="v", ms=4, color="black",
                                  label="signal received")),
        ("outside", lambda: Line2D([], [], ls="", marker="v", ms=5, color="tab:brown",
                                   label="signal from outside the run")),
        ("killed", lambda: Line2D([], [], ls="", marker="X", ms=8, color="tab:red",
                                  label="killed by a signal")),
        ("ended", lambda: Line2D([], [], ls="", marker="X", ms=8, color="0.6",
                                 label="ended by the recorder")),
        ("exit", lambda: Line2D([], [], ls="", marker="s", ms=6, color="black", label="exit")),
    ]
    return [make() for kind, make in table if kind in kinds]
