"""pizza-timeline: records a pizza run under strace, reads the trace into
events, and draws or exports them. The three jobs live in recorder, trace
and drawing/export; cli ties them together."""

NAME = "pizza-timeline"
