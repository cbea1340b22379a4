#!/usr/bin/python3
"""Tests of the tool run through sudo: it does all it does as the user
who called sudo, and only a keeper of its tracing instance stays root,
doing nothing else. sudo is played by what it hands the tool, root and
its variables SUDO_UID, SUDO_GID and SUDO_USER, naming OTHER."""

import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import support
from support import OTHER, alive, as_other, built, fixture, stat_fields, wait_until

TRACEFS = "/sys/kernel/tracing"
TRACE = "pizza4-3.strace"


def sudo_variables(uid=str(OTHER)):
    try:
        name = pwd.getpwuid(OTHER).pw_name
    except KeyError:
        name = str(OTHER)
    return {"SUDO_UID": uid, "SUDO_GID": str(OTHER), "SUDO_USER": name}


def session(sid):
    """The live processes of session sid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(entry)
            if fields and int(fields[3]) == sid and fields[0] != b"Z":
                found.append(int(entry))
    return found


def ids(pid):
    """(uids, gids, groups) of pid as sets, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except OSError:
        return None
    return tuple(set(map(int, fields[k].split())) for k in ("Uid", "Gid", "Groups"))


def instances_of(pid):
    try:
        names = os.listdir(os.path.join(TRACEFS, "instances"))
    except OSError:
        return []
    mine = f"pizza-timeline-{pid}"
    return [n for n in names if n == mine or n.startswith(mine + "-")]


class ThroughSudo(unittest.TestCase):
    needs = ("strace", "unshare", "setpriv")

    def setUp(self):
        as_other(self)  # skips where another user cannot be played
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.chown(self.folder, OTHER, OTHER)
        for path in (built("pizza2"), support.TOOL):
            if subprocess.run([*as_other(self), "test", "-r", path, "-a", "-x", path]).returncode:
                self.skipTest(f"{path} is not for {OTHER} to run, as the caller must")
        cache = os.path.join(self.folder, "cache")
        os.mkdir(cache, 0o700)
        os.chown(cache, OTHER, OTHER)
        self.env = dict(os.environ, MPLCONFIGDIR=cache, **sudo_variables())

    def outputs(self):
        return {
            name: os.path.join(self.folder, name) for name in ("run.png", "run.jsonl", "run.trace")
        }

    def start(self, *args):
        o = self.outputs()
        return support.Tool(
            self,
            "-s",
            "100",
            "-o",
            o["run.png"],
            "--events",
            o["run.jsonl"],
            "--keep-trace",
            o["run.trace"],
            *args,
            built("pizza2"),
            "3",
            env=self.env,
        )

    def running(self, tool):
        """Once the run's four processes are there: the session's processes
        as (the caller's, root's)."""
        wait_until(
            lambda: tool.process.poll() is not None
            or sum(support.command_name(p) == "pizza2" for p in session(tool.process.pid)) >= 4
        )
        if tool.process.poll() is not None:
            tool.wait()
            self.fail(f"the tool ended first, with {tool.process.returncode}: {tool.err}")
        callers, roots = [], []
        for pid in session(tool.process.pid):
            found = ids(pid)
            if found is None:
                continue
            uids, gids, groups = found
            if 0 in uids | gids | groups:
                roots.append(pid)
            else:
                self.assertEqual((uids, gids), ({OTHER}, {OTHER}), pid)
                self.assertLessEqual(groups, {OTHER}, pid)
                callers.append(pid)
        self.assertIn(tool.process.pid, callers)
        return callers, roots

    def assert_keeper(self, roots):
        """One root process, holding nothing but its end of a socket."""
        self.assertEqual(len(roots), 1, roots)
        fds = os.listdir(f"/proc/{roots[0]}/fd")
        self.assertEqual(fds, ["0"])
        self.assertTrue(os.readlink(f"/proc/{roots[0]}/fd/0").startswith("socket:"))

    def test_the_kernels_run_is_the_callers_and_its_keeper_ends_with_it(self):
        if why := support.kernel_cannot_record():
            self.skipTest(f"the kernel recorder cannot be had here: {why}")
        namespace = [*as_other(self), "unshare", "--user", "--pid", "--fork", "true"]
        if subprocess.run(namespace, stderr=subprocess.DEVNULL).returncode:
            self.skipTest(f"user namespaces are off here for {OTHER}, whose run needs one")
        for ending in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(ending=ending.name):
                tool = self.start("--recorder", "kernel")
                _, roots = self.running(tool)
                self.assert_keeper(roots)
                keeper = roots[0]
                self.assertTrue(instances_of(tool.process.pid))
                # What root opened stays the tool's: the caller's other
                # processes may not reach its descriptors.
                look = [*as_other(self), "ls", f"/proc/{tool.process.pid}/fd"]
                reached = subprocess.run(look, capture_output=True).returncode == 0
                self.assertFalse(reached, "another process of the caller's lists them")
                if ending == signal.SIGKILL:
                    tool.killed()
                    # The keeper ends once it has removed the instance
                    # (the next tool would sweep it, but later).
                    wait_until(lambda: not alive(keeper))
                    self.assertEqual(instances_of(tool.process.pid), [])
                    continue
                tool.signal(ending)
                self.assertEqual(tool.wait(), 0, tool.err)
                # Removed before the tool ends.
                self.assertEqual(instances_of(tool.process.pid), [])
                wait_until(lambda: not alive(keeper))
                for path in self.outputs().values():
                    self.assertEqual(os.stat(path).st_uid, OTHER, path)
                    os.unlink(path)

    def test_strace_and_a_kept_trace_need_no_root(self):
        cases = (["--recorder", "strace"], ["--from-trace", fixture(TRACE)])
        for args in cases:
            with self.subTest(args[0]):
                if args[0] == "--from-trace":
                    status, _, err = support.run_tool(
                        self, *args, "-o", self.outputs()["run.png"], env=self.env
                    )
                    self.assertEqual(status, 0, err)
                    made = [self.outputs()["run.png"]]
                else:
                    tool = self.start(*args)
                    self.assertEqual(self.running(tool)[1], [])
                    tool.signal(signal.SIGINT)
                    self.assertEqual(tool.wait(), 0, tool.err)
                    made = list(self.outputs().values())
                for path in made:
                    self.assertEqual(os.stat(path).st_uid, OTHER, path)
                    os.unlink(path)


class DropRefused(unittest.TestCase):
    """Where the tool cannot become the caller, it goes no further. A user
    namespace plays the root that cannot: there, root maps to the user
    that made it and no other, and it may not set its groups."""

    needs = ("unshare",)

    def test_a_drop_that_fails_is_one_line_and_nothing_done(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        namespace = ["unshare", "--user", "--map-root-user", "--"]
        if subprocess.run([*namespace, "true"], stderr=subprocess.DEVNULL).returncode:
            self.skipTest("user namespaces are off here")
        picture = os.path.join(folder, "run.png")
        for uid, said in (
            (str(OTHER), f"(uid {OTHER}), who called sudo: setgroups: Operation not permitted"),
            ("1x", "SUDO_UID='1x' is not a user id"),
        ):
            with self.subTest(uid):
                status, out, err = support.run_tool(
                    self,
                    "--from-trace",
                    fixture(TRACE),
                    "-o",
                    picture,
                    prefix=namespace,
                    env=dict(os.environ, **sudo_variables(uid)),
                )
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("pizza-timeline: "), err)
                self.assertIn(said, err)
                self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    sys.exit(support.main(globals()))
