#!/usr/bin/python3
"""Tests that nothing of a run outlives the tool, whatever ends it."""

import os
import shutil
import signal
import sys

import support
from support import (
    Recording,
    Tool,
    alive,
    built,
    command_name,
    our_zombies,
    ours,
    png_header,
    wait_until,
)


class Containment(Recording):
    """Nothing of a run outlives the tool, whatever ends it."""

    def running(self, tool, count):
        """Waits for the run's processes: the coordinator and its students."""

        def members():
            if tool.process.poll() is not None:  # said now, not after a wait in vain
                tool.wait()
                self.fail(f"the tool ended first, with {tool.process.returncode}: {tool.err}")
            pids = [p for p in tool.run_members() if self.is_run(p)]
            return pids if len(pids) >= count else None

        return wait_until(members)

    @staticmethod
    def is_run(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            return False
        return os.path.basename(argv[0]).startswith((b"pizza", b"sleep", b"strace"))

    def assert_all_gone(self, pids):
        wait_until(lambda: not [p for p in pids if alive(p)] or None, 20)

    # Each recorder, and how many of the run's it shows: strace is one.
    RECORDERS = (("strace", 1), ("kernel", 0))

    def skip_without(self, recorder):
        if recorder == "kernel" and (why := support.kernel_cannot_record()):
            self.skipTest(f"no kernel recorder here: {why}")

    def test_kill_9_of_the_tool_ends_the_run_and_leaves_no_file(self):
        for recorder, tracer in self.RECORDERS:
            with self.subTest(recorder):
                self.skip_without(recorder)
                tmp = os.path.join(self.folder, recorder)
                os.mkdir(tmp)
                tool = self.start(
                    "-s",
                    "60",
                    "--recorder",
                    recorder,
                    built("pizza2"),
                    "4",
                    env={**os.environ, "TMPDIR": tmp},
                )
                self.running(tool, tracer + 5)  # the coordinator, four students
                self.assertTrue(tool.trace_so_far())
                pids = tool.run_members()  # and whatever holds them
                tool.killed()
                self.assert_all_gone(pids)
                self.assertEqual(os.listdir(tmp), [])

    def test_a_program_that_leaves_its_session_is_ended_too(self):
        script = self.script(
            "escaper", "echo 'pizza ordered!'\nsetsid sleep 300 &\nexec sleep 300\n"
        )
        for recorder, tracer in self.RECORDERS:
            with self.subTest(recorder):
                self.skip_without(recorder)
                tool = self.start("-s", "60", "--recorder", recorder, script, "1")
                self.running(tool, tracer + 2)
                pids = tool.run_members()
                tool.killed()
                self.assert_all_gone(pids)

    def test_kill_9_of_strace_is_reported(self):
        tool = self.start("-s", "60", "--recorder", "strace", built("pizza2"), "3")
        pids = self.running(tool, 5)
        strace = next(p for p in pids if command_name(p) == "strace")
        os.kill(strace, signal.SIGKILL)
        self.assertEqual(tool.wait(), 1, tool.err)
        self.assertIn("the recorder died", tool.err)
        self.assert_all_gone(pids)
        # What was recorded is drawn and summed up all the same.
        png_header(self.picture)
        self.assertIn("pizzas ordered: ", tool.out)

    def test_without_namespaces_a_process_group_and_one_line_saying_so(self):
        # No unshare on the path: the tool falls back, says so once, and
        # still ends everything when strace is killed under it.
        path = os.path.join(self.folder, "bin")
        os.mkdir(path)
        os.symlink(shutil.which("strace"), os.path.join(path, "strace"))
        tool = Tool(
            self,
            "-s",
            "60",
            "-o",
            os.path.join(self.folder, "run.png"),
            "--recorder",
            "strace",
            built("pizza2"),
            "3",
            env={**os.environ, "PATH": path},
        )
        pids = self.running(tool, 5)
        strace = next(p for p in pids if command_name(p) == "strace")
        os.kill(strace, signal.SIGKILL)
        self.assertEqual(tool.wait(), 1, tool.err)
        lines = tool.err.splitlines()
        self.assertEqual(sum("user namespaces are off" in line for line in lines), 1, tool.err)
        self.assertIn("the recorder died", lines[-1])
        self.assert_all_gone(pids)
        self.assertEqual(ours(), [])
        # The run's orphans came to the tool, which reaped them all.
        self.assertEqual(our_zombies(), [])


if __name__ == "__main__":
    sys.exit(support.main(globals()))
