"""The run's events as JSON Lines, and in the Trace Event Format that
Perfetto's UI and Chromium's about:tracing open."""

import json

from . import events as ev

MICRO = 1e6
# The recorder's own track, for its wakes: pid 0 is how the namespace
# names every sender outside it, the recorder's own signals included.
RECORDER = 0
# Marks at one instant still need a slice for a flow arrow to bind to.
TICK = 1.0


def write_events(run, f):
    for e in run.events:
        f.write(json.dumps(e.as_dict()) + "\n")


def trace_events(run):
    out = []
    for i, p in enumerate(run.processes.values()):
        out.append(
            {"ph": "M", "name": "process_name", "pid": p.pid, "tid": p.pid, "args": {"name": p.who}}
        )
        out.append(
            {
                "ph": "M",
                "name": "process_sort_index",
                "pid": p.pid,
                "tid": p.pid,
                "args": {"sort_index": i},
            }
        )
        out.append(
            {"ph": "M", "name": "thread_name", "pid": p.pid, "tid": p.pid, "args": {"name": p.who}}
        )
    if run.of(ev.Wake):
        out.append(
            {
                "ph": "M",
                "name": "process_name",
                "pid": RECORDER,
                "tid": RECORDER,
                "args": {"name": "the recorder"},
            }
        )
        out.append(
            {
                "ph": "M",
                "name": "process_sort_index",
                "pid": RECORDER,
                "tid": RECORDER,
                "args": {"sort_index": -1},
            }
        )

    def us(t: float) -> float:
        return round(t * MICRO, 3)

    end = run.span

    def slice_(e, name, dur, cat, args):
        out.append(
            {
                "ph": "X",
                "name": name,
                "cat": cat,
                "pid": e.pid,
                "tid": e.pid,
                "ts": us(e.t),
                "dur": max(dur, TICK),
                "args": args,
            }
        )

    def instant(e, name, cat, args):
        out.append(
            {
                "ph": "i",
                "s": "t",
                "name": name,
                "cat": cat,
                "pid": e.pid,
                "tid": e.pid,
                "ts": us(e.t),
                "args": args,
            }
        )

    flow = 0
    for e in run.events:
        args = {k: v for k, v in e.as_dict().items() if k not in ("t", "pid", "who", "event")}
        if isinstance(e, ev.Take):
            stop = run.next_read(e.pid, e.t)
            stop = end if stop is None else stop
            slice_(e, f"meal: piece {e.piece}", us(stop - e.t), "take", args)
        elif isinstance(e, ev.Delivered):
            out.append(
                {
                    "ph": "X",
                    "name": f"order of pizza {e.pizza}",
                    "cat": "order",
                    "pid": e.pid,
                    "tid": e.pid,
                    "ts": us(e.ordered),
                    "dur": max(us(e.t - e.ordered), TICK),
                    "args": args,
                }
            )
        elif isinstance(e, (ev.Notice, ev.Wake)):
            notice = isinstance(e, ev.Notice)
            sender = e.pid if notice else RECORDER
            target = e.to if isinstance(e, ev.Notice) else e.pid
            name = "notice" if notice else "wake from the recorder"
            if e.merged:
                name += " (merged into a pending one)"
            out.append(
                {
                    "ph": "X",
                    "name": name,
                    "cat": "signal",
                    "pid": sender,
                    "tid": sender,
                    "ts": us(e.t),
                    "dur": TICK,
                    "args": args,
                }
            )
            if e.arrived is None or target not in run.processes:
                continue
            flow += 1
            out.append(
                {
                    "ph": "s",
                    "id": flow,
                    "name": name,
                    "cat": "signal",
                    "pid": sender,
                    "tid": sender,
                    "ts": us(e.t),
                }
            )
            out.append(
                {
                    "ph": "X",
                    "name": f"{getattr(e, 'signal', 'SIGUSR1')} arrives",
                    "cat": "signal",
                    "pid": target,
                    "tid": target,
                    "ts": us(e.arrived),
                    "dur": TICK,
                    "args": {"from": sender},
                }
            )
            out.append(
                {
                    "ph": "f",
                    "bp": "e",
                    "id": flow,
                    "name": name,
                    "cat": "signal",
                    "pid": target,
                    "tid": target,
                    "ts": us(e.arrived),
                }
            )
        elif isinstance(e, ev.Blocked):
            slice_(e, "SIGUSR1 held back", us(e.until - e.t), "signal", args)
        elif isinstance(e, ev.Empty):
            instant(e, "empty read", "read", args)
        elif isinstance(e, ev.Unreported):
            instant(e, f"read piece {e.piece}, not reported", "read", args)
        elif isinstance(e, ev.ReadTrace):
            instant(e, f"nbRead : {e.result}", "read", args)
        elif isinstance(e, ev.Signal) and e.source != "run":
            instant(e, f"{e.signal} from the {e.source}", "signal", args)
        elif isinstance(e, (ev.Exit, ev.Killed, ev.Ended)):
            names = {ev.Exit: "exit", ev.Killed: "killed", ev.Ended: "ended by the recorder"}
            instant(e, names[type(e)], "end", args)
    return {"traceEvents": out, "displayTimeUnit": "ms", "otherData": {"run": run.title}}


def write_trace_events(run, f):
    json.dump(trace_events(run), f)
