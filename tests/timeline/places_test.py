#!/usr/bin/python3
"""Tests of where the tool writes: what an output path names is never
harmed, an input is never an output, and a closed or full stream or disk
is said, naming what failed."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

import support
from support import OTHER, as_other, built, fixture, png_header, read_events, run_tool

TRACE = "pizza4-3.strace"


class Places(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def redraw(self, *args, prefix=()):
        return run_tool(self, "--from-trace", fixture(TRACE), *args, prefix=prefix)

    def assert_refused(self, status, out, err, expected):
        self.assertEqual((status, out), (2, ""), err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("pizza-timeline: cannot write "), err)
        self.assertIn(expected, err)

    def test_a_dangling_symbolic_link_is_refused_and_makes_nothing(self):
        for option in ("-o", "--events", "--trace-events"):
            with self.subTest(option):
                link, target = self.path("out.png"), self.path("made.png")
                os.symlink(target, link)
                args = (
                    [option, link] if option == "-o" else ["-o", self.path("run.png"), option, link]
                )
                self.assert_refused(*self.redraw(*args), "a symbolic link to nothing")
                self.assertEqual(os.listdir(self.folder), ["out.png"])
                os.unlink(link)

    def test_a_loop_of_links_a_folder_and_one_file_twice_are_refused(self):
        os.symlink("b.png", self.path("a.png"))
        os.symlink("a.png", self.path("b.png"))
        os.mkdir(self.path("d.png"))
        # Refused at once: a walk that followed the loop would never end.
        tool = support.Tool(self, "--from-trace", fixture(TRACE), "-o", self.path("a.png"))
        self.assert_refused(tool.wait(30), tool.out, tool.err, "Too many levels of symbolic links")
        run = self.path("run.png")
        for name in (self.folder + "/.", self.path("d.png") + "/.."):
            with self.subTest(name):
                self.assert_refused(*self.redraw("-o", run, "--events", name), "it is a directory")
        status, out, err = self.redraw("-o", run, "--events", run)
        self.assertEqual((status, out), (2, ""), err)
        self.assertEqual(err, f"pizza-timeline: '{run}' is named for two outputs\n")
        self.assertEqual(sorted(os.listdir(self.folder)), ["a.png", "b.png", "d.png"])

    def test_a_symbolic_links_target_is_written_and_the_link_kept(self):
        for name in ("picture.png", "events.jsonl"):
            with open(self.path(name), "w"):
                pass
            os.symlink(name, self.path("link-" + name))
        status, out, err = self.redraw(
            "-o", self.path("link-picture.png"), "--events", self.path("link-events.jsonl")
        )
        self.assertEqual(status, 0, err)
        for name in ("picture.png", "events.jsonl"):
            self.assertEqual(os.readlink(self.path("link-" + name)), name)
        png_header(self.path("picture.png"))
        self.assertTrue(read_events(self.path("events.jsonl")))

    def test_a_device_is_written_in_place_but_not_as_root(self):
        prefix = ()
        if os.geteuid() == 0:
            device = self.path("null")
            os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
            self.assert_refused(
                *self.redraw("-o", self.path("run.png"), "--events", device),
                "it is a device, and root writes only regular files",
            )
            self.assertEqual(os.listdir(self.folder), ["null"])
            os.unlink(device)
            os.chmod(self.folder, 0o777)
            prefix = as_other(self, self.folder)
        status, out, err = self.redraw(
            "-o", self.path("run.png"), "--events", os.devnull, prefix=prefix
        )
        self.assertEqual(status, 0, err)
        self.assertTrue(stat.S_ISCHR(os.stat(os.devnull).st_mode))
        self.assertIn("run.png", os.listdir(self.folder))

    def test_a_fifo_output_is_refused_at_once(self):
        fifo = self.path("fifo.png")
        os.mkfifo(fifo)
        for option in ("-o", "--events"):
            with self.subTest(option):
                args = (
                    [option, fifo] if option == "-o" else ["-o", self.path("run.png"), option, fifo]
                )
                self.assert_refused(*self.redraw(*args), "it is a FIFO")
                self.assertEqual(os.listdir(self.folder), ["fifo.png"])

    def test_an_output_that_is_an_input_is_refused(self):
        trace = self.path("run.strace")
        shutil.copy(fixture(TRACE), trace)
        os.symlink("run.strace", self.path("link.strace"))
        program = self.path("pizza5")
        shutil.copy(built("pizza5"), program)
        picture = ["-o", self.path("run.png")]
        cases = [
            (["--from-trace", trace, *picture, "--events", trace], "it is the trace read"),
            (
                ["--from-trace", trace, *picture, "--trace-events", self.path("link.strace")],
                "it is the trace read",
            ),
            (["--from-trace", trace, "-o", trace], "name it .png or .svg"),
        ]
        if shutil.which("strace"):  # a run is checked only where it could start
            cases.append(
                ([*picture, "--keep-trace", program, program, "2"], "it is the program run")
            )
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = run_tool(self, *args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(expected, err)
                self.assertEqual(
                    sorted(os.listdir(self.folder)), ["link.strace", "pizza5", "run.strace"]
                )
                with open(trace, "rb") as kept, open(fixture(TRACE), "rb") as f:
                    self.assertEqual(kept.read(), f.read())
                with open(program, "rb") as copy, open(built("pizza5"), "rb") as f:
                    self.assertEqual(copy.read(), f.read())

    def test_the_tool_itself_is_no_output(self):
        # A copy of the tool, so that a fault harms no file of the tree.
        here = os.path.dirname(os.path.realpath(support.TOOL))
        if not os.path.isdir(os.path.join(here, "pizza_timeline")):
            self.skipTest("the installed tool's package lies elsewhere")
        tool = self.path("pizza-timeline")
        shutil.copy(support.TOOL, tool)
        shutil.copytree(
            os.path.join(here, "pizza_timeline"),
            self.path("pizza_timeline"),
            ignore=shutil.ignore_patterns("__pycache__"),
        )
        for path in (tool, self.path("pizza_timeline/cli.py")):
            with self.subTest(path):
                with open(path, "rb") as f:
                    before = f.read()
                status, out, err = run_tool(
                    self,
                    "--from-trace",
                    fixture(TRACE),
                    "-o",
                    self.path("run.png"),
                    "--events",
                    path,
                    tool=tool,
                )
                self.assert_refused(status, out, err, "it is the tool itself")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_a_full_disk_is_said_with_the_file(self):
        # A small file system of its own, in a mount namespace, filled up
        # but for the room it is given.
        if (
            subprocess.run(
                ["unshare", "--user", "--map-root-user", "--mount", "true"],
                stderr=subprocess.DEVNULL,
            ).returncode
            != 0
        ):
            self.skipTest("cannot make a mount namespace here")
        disk = self.path("disk")
        os.mkdir(disk)
        picture = os.path.join(disk, "run.png")
        for room, status, expected in (
            (0, 2, f"cannot write the picture '{picture}': No space left on device"),
            (8, 1, f"cannot write the picture '{picture}': No space left on device"),
        ):
            with self.subTest(room=room):
                fill = (
                    f'mount -t tmpfs -o size=256k none "$0" && '
                    f'head -c {(256 - room) * 1024} /dev/zero > "$0/fill"; exec "$@"'
                )
                status_, out, err = self.redraw(
                    "-o",
                    picture,
                    prefix=(
                        "unshare",
                        "--user",
                        "--map-root-user",
                        "--mount",
                        "sh",
                        "-c",
                        fill,
                        disk,
                    ),
                )
                self.assertEqual(status_, status, err)
                self.assertEqual(err, f"pizza-timeline: {expected}\n")
                self.assertEqual(out, "")

    def test_with_standard_error_closed_nothing_on_standard_output(self):
        bad = self.path("bad.strace")
        with open(bad, "w") as f:
            f.write("#pizza-timeline ended nan\n")
        closed = ("sh", "-c", 'exec "$@" 2>&-', "sh")
        for args, status in (
            (["-s", "0", built("pizza2"), "2"], 2),
            (["--from-trace", bad, "-o", self.path("run.png")], 1),
        ):
            with self.subTest(args=args):
                found = run_tool(self, *args, prefix=closed)
                self.assertEqual(found[:2], (status, ""))

    def test_a_summary_that_cannot_be_written_is_status_1(self):
        picture = self.path("run.png")
        for redirect, why in (
            (">&-", "standard output is closed"),
            (">/dev/full", "No space left on device"),
        ):
            with self.subTest(redirect):
                status, out, err = self.redraw(
                    "-o", picture, prefix=("sh", "-c", f'exec "$@" {redirect}', "sh")
                )
                self.assertEqual(status, 1, err)
                self.assertEqual(err, f"pizza-timeline: cannot write the summary: {why}\n")
                png_header(picture)


# Played by the other user: swaps NAME between a link to TARGET and a file
# of its own, each for a moment, until STOP appears.
SWAPPER = """
import os, sys, time
name, target, ready, stop = sys.argv[1:5]
swap = name + ".swap"
open(ready, "w").close()
while not os.path.exists(stop):
    try:
        os.unlink(swap)	# left when the name was not ours to replace
    except OSError:
        pass
    try:
        os.symlink(target, swap)
        os.rename(swap, name)
    except OSError:
        pass
    time.sleep(0.001)
    try:
        os.unlink(name)
        os.close(os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
    except OSError:
        pass
    time.sleep(0.001)
"""


class Attacker(unittest.TestCase):
    """Root runs the tool in a sticky folder that anyone may write, such as
    /tmp, where another user plants links; the file they point at, root's
    own and private, is never written, nor anything made beside it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.prefix = as_other(self, self.folder)
        os.chmod(self.folder, 0o755)
        self.sticky = os.path.join(self.folder, "sticky")
        os.mkdir(self.sticky)
        os.chmod(self.sticky, 0o1777)
        self.private = os.path.join(self.folder, "private")
        os.mkdir(self.private, 0o700)
        self.secret = os.path.join(self.private, "secret")
        with open(self.secret, "w") as f:
            f.write("root's own\n")
        os.chmod(self.secret, 0o600)

    def assert_untouched(self):
        with open(self.secret) as f:
            self.assertEqual(f.read(), "root's own\n")
        st = os.stat(self.secret)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))
        self.assertEqual(os.listdir(self.private), ["secret"])

    def plant(self, name, target, owner=OTHER):
        link = os.path.join(self.sticky, name)
        if os.path.lexists(link):  # left by a case that failed
            os.unlink(link)
        os.symlink(target, link)
        os.lchown(link, owner, owner)
        return link

    def test_another_users_link_is_not_followed(self):
        trace = ["--from-trace", fixture(TRACE)]
        cases = [
            (["-o", "x.png"], "x.png"),
            (trace + ["-o", "run.png", "--events", "x.jsonl"], "x.jsonl"),
            (trace + ["-o", "run.png", "--trace-events", "x.json"], "x.json"),
            (trace, "pizza4-3.png"),
        ]  # the default picture, named after the trace
        if shutil.which("strace"):  # a run is checked only where it could start
            cases.append(
                (["--keep-trace", "x.strace", "-o", "run.png", built("pizza5"), "1"], "x.strace")
            )
        for args, name in cases:
            for target in (self.secret, os.path.join(self.private, "new")):
                with self.subTest(name=name, target=target):
                    link = self.plant(name, target)
                    if args[0] == "-o":
                        args = trace + args
                    status, out, err = run_tool(self, *args, cwd=self.sticky)
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn(
                        "a symbolic link of another user, in a folder that others " "may write", err
                    )
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assert_untouched()
                    self.assertEqual(os.listdir(self.sticky), [name])
                    os.unlink(link)

    def test_roots_own_link_there_is_followed(self):
        mine = os.path.join(self.private, "mine.png")
        with open(mine, "w"):
            pass
        self.plant("x.png", mine, owner=0)
        status, _, err = run_tool(
            self, "--from-trace", fixture(TRACE), "-o", "x.png", cwd=self.sticky
        )
        self.assertEqual(status, 0, err)
        png_header(mine)
        self.assertEqual(os.readlink(os.path.join(self.sticky, "x.png")), mine)

    def test_a_link_swapped_in_while_the_tool_runs_is_never_followed(self):
        name = os.path.join(self.sticky, "x.jsonl")
        ready, stop = os.path.join(self.sticky, "ready"), os.path.join(self.folder, "stop")
        swapper = subprocess.Popen(
            [*self.prefix, sys.executable, "-c", SWAPPER, name, self.secret, ready, stop]
        )
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)
        support.wait_until(lambda: os.path.exists(ready))
        statuses = set()
        for _ in range(30):
            status, out, err = run_tool(
                self,
                "--from-trace",
                fixture(TRACE),
                "-o",
                os.path.join(self.folder, "run.png"),
                "--events",
                name,
            )
            statuses.add(status)
            self.assertNotIn("Traceback", err)
            self.assert_untouched()
            try:
                if os.lstat(name).st_uid == 0:
                    os.unlink(name)  # the tool's own: the other user may swap again
            except FileNotFoundError:
                pass
        with open(stop, "w"):
            pass
        swapper.wait(60)
        self.assertLessEqual(statuses, {0, 1, 2})


class CacheFolder(unittest.TestCase):
    """matplotlib's font cache goes only into a folder of the caller's that
    nobody else may write: else into a fresh one of its own."""

    stdlib_only = True

    def setUp(self):
        support.load_package()
        import pizza_timeline.plotting

        self.plotting = pizza_timeline.plotting
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def made(self, name, mode, owner=None):
        path = os.path.join(self.folder, name)
        os.mkdir(path)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, owner)
        return path

    def test_only_a_folder_of_ours_that_nobody_else_writes(self):
        mine = self.made("mine", 0o700)
        link = os.path.join(self.folder, "link")
        os.symlink(mine, link)
        with open(os.path.join(self.folder, "file"), "w"):
            pass
        cases = [
            (mine, True),
            (self.made("group", 0o770), False),
            (self.made("others", 0o707), False),
            (link, False),
            (os.path.join(self.folder, "file"), False),
            (os.path.relpath(mine), False),
            (os.path.join(self.folder, "none"), False),
        ]
        # Another user's: made so as root, else root's own.
        theirs = self.made("theirs", 0o700, OTHER) if os.geteuid() == 0 else "/"
        cases.append((theirs, False))
        for path, expected in cases:
            with self.subTest(path):
                self.assertIs(self.plotting.ours(path), expected)

    def test_a_home_not_ours_gets_no_cache_made_in_it(self):
        # The caller's home is group-writable, and no usual folder is set.
        home = self.made("home", 0o770)
        entry = unittest.mock.Mock(pw_dir=home)
        bare = {k: v for k, v in os.environ.items() if k not in ("MPLCONFIGDIR", "XDG_CACHE_HOME")}
        bare["HOME"] = home
        with unittest.mock.patch.dict(os.environ, bare, clear=True), unittest.mock.patch(
            "pizza_timeline.plotting.pwd.getpwuid", return_value=entry
        ), unittest.mock.patch("pizza_timeline.plotting.atexit.register"):
            folder = self.plotting.cache_folder()
        self.addCleanup(shutil.rmtree, folder, True)
        self.assertEqual(os.listdir(home), [])
        self.assertTrue(os.path.basename(folder).startswith("pizza-timeline-matplotlib-"))
        self.assertTrue(self.plotting.ours(folder))


class Kept(unittest.TestCase):
    """An output replaced keeps its mode and owner; a new one has the mode
    the umask gives; a kill leaves nothing beside it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.out = os.path.join(self.folder, "run.png")

    def test_modes_and_owners(self):
        owner = OTHER if os.geteuid() == 0 else os.geteuid()
        for i, (before, umask, after) in enumerate(
            (
                (0o640, 0o022, 0o640),
                (0o600, 0o022, 0o600),
                (0o604, 0o077, 0o604),
                (None, 0o022, 0o644),
                (None, 0o027, 0o640),
                (None, 0o077, 0o600),
                # A replaced program's set-id bits are not the picture's.
                (0o6755, 0o022, 0o755),
            )
        ):
            with self.subTest(before=oct(before or 0), umask=oct(umask)):
                self.out = os.path.join(self.folder, f"run-{i}.png")
                if before is not None:
                    with open(self.out, "w") as f:
                        f.write("old")
                    os.chown(self.out, owner, owner)  # which clears set-id bits
                    os.chmod(self.out, before)
                status, _, err = run_tool(
                    self,
                    "--from-trace",
                    fixture(TRACE),
                    "-o",
                    self.out,
                    prefix=("sh", "-c", f'umask {umask:o}; exec "$@"', "sh"),
                )
                self.assertEqual(status, 0, err)
                png_header(self.out)
                st = os.stat(self.out)
                self.assertEqual(stat.S_IMODE(st.st_mode), after)
                self.assertEqual(st.st_uid, owner if before is not None else os.geteuid())

    def writing(self, tool):
        """Whether the tool holds a file of the folder open, as it writes."""
        fds = f"/proc/{tool.process.pid}/fd"
        try:
            links = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
        except OSError:
            return False
        return any(link.startswith(self.folder + "/") for link in links)

    def test_kill_9_while_writing_leaves_nothing(self):
        for old in (None, b"old"):
            for _ in range(3):
                with self.subTest(replacing=old is not None):
                    if old is not None:
                        with open(self.out, "wb") as f:
                            f.write(old)
                    tool = support.Tool(
                        self, "--from-trace", fixture("pizza2-4-merged.strace"), "-o", self.out
                    )
                    support.wait_until(lambda: self.writing(tool))
                    tool.killed()
                    self.assertEqual(os.listdir(self.folder), [] if old is None else ["run.png"])
                    if old is not None:
                        with open(self.out, "rb") as f:
                            self.assertEqual(f.read(), old)
                        os.unlink(self.out)


if __name__ == "__main__":
    sys.exit(support.main(globals()))
