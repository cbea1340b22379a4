"""The places the tool reads and writes: every output checked before
anything runs, and written so that an interrupted write leaves the old
file or none.

The tool often runs as root in a folder that others may write, such as
/tmp. A path is walked a folder at a time, each held open, and a
symbolic link is followed only where nobody else could have planted it:
the rule the kernel keeps for sticky folders, kept by the tool itself,
since it follows links itself. An output is made whole without a name
and then linked in, so that nothing is left whatever ends the tool.
"""

import errno
import os
import secrets
import stat
import sys
from collections.abc import Callable
from typing import IO

from . import NAME
from .errors import BadInput, Failure, quoted

MAX_LINKS = 40  # as the kernel's own limit
PATH_ONLY = os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC


def identity(st: os.stat_result) -> tuple[int, int]:
    return st.st_dev, st.st_ino


class Refused(Exception):
    """A path the tool will not write through: why."""


def others_may_write(folder: os.stat_result) -> bool:
    """Whether someone but us and root may change what folder holds."""
    return folder.st_uid not in (0, os.geteuid()) or bool(
        folder.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
    )


class Place:
    """Where an output goes: its folder, held open, and its name there,
    with what the name is now (None if nothing)."""

    def __init__(self, path: str):
        if not path:
            raise Refused("an empty name")
        self.folder = os.open("/" if path.startswith("/") else ".", PATH_ONLY)
        try:
            self.name, self.stat = self.walk(path)
        except BaseException:
            os.close(self.folder)
            raise

    def close(self) -> None:
        os.close(self.folder)

    def __enter__(self) -> "Place":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def enter(self, name: str) -> None:
        inner = os.open(name, PATH_ONLY | os.O_NOFOLLOW, dir_fd=self.folder)
        os.close(self.folder)
        self.folder = inner

    def walk(self, path: str) -> tuple[str, os.stat_result | None]:
        if path.endswith("/") or os.path.basename(path) in (".", ".."):
            raise Refused("it is a directory")
        todo = [c for c in path.split("/") if c not in ("", ".")][::-1]
        links = 0
        linked = False  # the name to write came from a link
        while todo:
            name = todo.pop()
            last = not todo
            if name == "..":
                self.enter("..")
                continue
            try:
                st = os.stat(name, dir_fd=self.folder, follow_symlinks=False)
            except FileNotFoundError:
                if last and not linked:
                    return name, None
                if last:
                    raise Refused("a symbolic link to nothing") from None
                raise
            if stat.S_ISLNK(st.st_mode):
                if others_may_write(os.fstat(self.folder)) and st.st_uid not in (0, os.geteuid()):
                    raise Refused(
                        "a symbolic link of another user, in a folder that others " "may write"
                    )
                links += 1
                if links > MAX_LINKS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))
                target = os.readlink(name, dir_fd=self.folder)
                if target.startswith("/"):
                    os.close(self.folder)
                    self.folder = os.open("/", PATH_ONLY)
                parts = [c for c in target.split("/") if c not in ("", ".")]
                if last and (not parts or target.endswith("/") or parts[-1] == ".."):
                    raise Refused("it is a directory")
                todo.extend(reversed(parts))
                linked = linked or last
                continue
            if last:
                return name, st
            self.enter(name)
        raise Refused("it is a directory")  # a link to the folder it is in

    def probe(self) -> None:
        """Whether a file can be made in the folder: made unnamed, it
        leaves nothing whatever happens."""
        try:
            os.close(
                os.open(".", os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600, dir_fd=self.folder)
            )
        except OSError as e:
            if e.errno not in NO_TMPFILE:
                raise
            os.close(self.named_file()[0])

    def named_file(self) -> tuple[int, str]:
        """A new file with a name of its own, where unnamed files cannot be
        made; a kill before it is renamed would leave it."""
        while True:
            name = f".{NAME}-{secrets.token_hex(6)}"
            try:
                return (
                    os.open(
                        name,
                        os.O_CREAT | os.O_EXCL | os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC,
                        0o666,
                        dir_fd=self.folder,
                    ),
                    name,
                )
            except FileExistsError:
                continue


# What open() answers where a file system makes no unnamed files.
NO_TMPFILE = (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL)


def check_output(path: str, what: str) -> tuple:
    """Finds a bad output path before anything runs, without opening it:
    returns what the output is, to find it named twice or read."""
    bad = f"cannot write {what} {quoted(path)}"
    try:
        with Place(path) as place:
            st = place.stat
            if st is None or stat.S_ISREG(st.st_mode):
                pass
            elif stat.S_ISDIR(st.st_mode):
                raise BadInput(f"{bad}: it is a directory")
            elif stat.S_ISFIFO(st.st_mode):
                raise BadInput(f"{bad}: it is a FIFO, which would hold the tool: name a file")
            elif stat.S_ISCHR(st.st_mode) and os.geteuid() == 0:
                raise BadInput(f"{bad}: it is a device, and root writes only regular files")
            elif stat.S_ISCHR(st.st_mode):
                if not os.access(place.name, os.W_OK, dir_fd=place.folder, follow_symlinks=False):
                    raise BadInput(f"{bad}: {os.strerror(errno.EACCES)}")
                return identity(st)
            else:
                raise BadInput(f"{bad}: it is not a regular file")
            place.probe()
            free = os.statvfs(place.folder)
            if (free.f_bfree if os.geteuid() == 0 else free.f_bavail) == 0:
                # Told before the run, not after it.
                raise BadInput(f"{bad}: {os.strerror(errno.ENOSPC)}")
            if st is not None:
                return identity(st)
            return identity(os.fstat(place.folder)) + (place.name,)
    except Refused as e:
        raise BadInput(f"{bad}: {e}") from None
    except OSError as e:
        raise BadInput(f"{bad}: {e.strerror}") from None


def the_tool() -> dict:
    """The tool's own files, which no output may be: its script and its
    package."""
    found = {}
    here = os.path.dirname(os.path.abspath(__file__))
    script = getattr(sys.modules.get("__main__"), "__file__", None)
    paths = [os.path.join(here, name) for name in os.listdir(here)]
    for path in paths + ([script] if script else []):
        try:
            found[identity(os.stat(path))] = "the tool itself"
        except OSError:
            pass
    return found


def check_outputs(outputs: list[tuple[str | None, str]], inputs: dict) -> None:
    """Checks each (path, what) output named, apart from the others and
    from inputs, identity: what it is, and from the tool's own files."""
    inputs = {**the_tool(), **inputs}
    seen = set()
    for path, what in outputs:
        if path is None:
            continue
        found = check_output(path, what)
        if found in inputs:
            raise BadInput(f"cannot write {what} {quoted(path)}: it is {inputs[found]}")
        if found in seen:
            raise BadInput(f"{quoted(path)} is named for two outputs")
        seen.add(found)


def open_trace(path: str) -> IO[bytes]:
    """Opens the trace to read, a file or a stream (a FIFO, <(...))."""
    bad = f"cannot read the trace {quoted(path)}"
    try:
        f = open(path, "rb")
    except FileNotFoundError:
        raise BadInput(f"{bad}: no such file") from None
    except IsADirectoryError:
        raise BadInput(f"{bad}: it is a directory") from None
    except OSError as e:
        raise BadInput(f"{bad}: {e.strerror}") from None
    if stat.S_ISDIR(os.fstat(f.fileno()).st_mode):
        f.close()
        raise BadInput(f"{bad}: it is a directory")
    return f


def keep_owner_and_mode(fd: int, old: os.stat_result | None) -> None:
    """A file that replaces another keeps its owner and mode; a new one
    has the mode the umask gave it when it was made."""
    if old is None:
        return
    try:
        os.fchown(fd, old.st_uid, old.st_gid)
    except PermissionError:  # not root: our own owner, its group if we may
        try:
            os.fchown(fd, -1, old.st_gid)
        except PermissionError:
            pass
    os.fchmod(fd, stat.S_IMODE(old.st_mode) & 0o777)


def replace(place: Place, write: Callable[[IO], None], mode: str) -> None:
    """Makes the file whole without a name, then links it in place: where
    a file is replaced, under a name of its own and renamed over it, the
    name a kill between the two calls would leave."""
    folder, name = place.folder, place.name
    try:
        fd, temporary = (
            os.open(".", os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666, dir_fd=folder),
            None,
        )
    except OSError as e:
        if e.errno not in NO_TMPFILE:
            raise
        fd, temporary = place.named_file()
    try:
        with os.fdopen(fd, mode, closefd=False) as f:
            write(f)
        keep_owner_and_mode(fd, place.stat)
        if temporary is None:
            unnamed = f"/proc/self/fd/{fd}"
            if place.stat is None:
                try:
                    os.link(unnamed, name, dst_dir_fd=folder)
                    return
                except FileExistsError:  # made meanwhile: replaced, as any other
                    pass
            temporary = f".{NAME}-{secrets.token_hex(6)}"
            os.link(unnamed, temporary, dst_dir_fd=folder)
        os.rename(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
        temporary = None
    except BaseException:
        if temporary is not None:
            try:
                os.unlink(temporary, dir_fd=folder)
            except OSError:
                pass
        raise
    finally:
        os.close(fd)


def write_output(path: str, what: str, write: Callable[[IO], None], mode: str = "w") -> None:
    """Writes an output: a regular file by replacing it whole, a symbolic
    link's target with the link kept, where the link may be followed; a
    device in place, but not as root; nothing else."""
    bad = f"cannot write {what} {quoted(path)}"
    try:
        with Place(path) as place:
            st = place.stat
            if st is not None and stat.S_ISCHR(st.st_mode) and os.geteuid() != 0:
                # No O_CREAT: if it went meanwhile, nothing takes its place.
                fd = os.open(
                    place.name,
                    os.O_WRONLY | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC,
                    dir_fd=place.folder,
                )
                with os.fdopen(fd, mode) as f:
                    if not stat.S_ISCHR(os.fstat(fd).st_mode):
                        raise Failure(f"{bad}: it is no longer a device")
                    write(f)
            elif st is None or stat.S_ISREG(st.st_mode):
                replace(place, write, mode)
            else:
                raise Failure(f"{bad}: it is no longer a regular file")
    except Refused as e:
        raise Failure(f"{bad}: {e}") from None
    except OSError as e:
        raise Failure(f"{bad}: {e.strerror}") from None
