"""pizza-timeline: records a pizza run, reads the record into events, and
draws or exports them.

Recording: strace_recorder and kernel_recorder, with what they share in
recorder; kernel_pages reads the kernel's binary record back into text.
Reading: trace (over strace_lines and notes), with pairing. Showing:
drawing, export, summary and caveats. The events and the run
they make up are in events; cli parses and runs, places checks and
writes the outputs.
"""

NAME = "pizza-timeline"
