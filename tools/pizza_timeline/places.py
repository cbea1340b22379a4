"""The places the tool reads and writes: every output checked before
anything runs, and written so that an interrupted write leaves the old
file or none."""

import errno
import os
import stat
import tempfile
from collections.abc import Callable
from typing import IO

from . import NAME
from .errors import BadInput, Failure, quoted


def identity(st: os.stat_result) -> tuple[int, int]:
    return st.st_dev, st.st_ino


def try_folder(folder: str) -> None:
    """Whether a file can be made in folder: outputs are written beside
    their place, then moved there."""
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=f".{NAME}-")
    os.close(fd)
    os.unlink(tmp)


def check_output(path: str, what: str) -> tuple[int, int] | str:
    """Finds a bad output path before anything runs, without opening it:
    returns what the output is, to find it named twice or read."""
    bad = f"cannot write {what} {quoted(path)}"
    try:
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            try:
                st = os.stat(path)
            except FileNotFoundError:
                raise BadInput(f"{bad}: a symbolic link to nothing") from None
        if stat.S_ISREG(st.st_mode):
            pass
        elif stat.S_ISDIR(st.st_mode):
            raise BadInput(f"{bad}: it is a directory")
        elif stat.S_ISFIFO(st.st_mode):
            raise BadInput(f"{bad}: it is a FIFO, which would hold the tool: name a file")
        elif stat.S_ISCHR(st.st_mode):
            if not os.access(path, os.W_OK):
                raise BadInput(f"{bad}: Permission denied")
            return identity(st)
        else:
            raise BadInput(f"{bad}: it is not a regular file")
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise BadInput(f"{bad}: {e.strerror}") from None
    target = os.path.realpath(path)
    try:
        try_folder(os.path.dirname(target))
        free = os.statvfs(os.path.dirname(target))
    except OSError as e:
        raise BadInput(f"{bad}: {e.strerror}") from None
    if (free.f_bfree if os.geteuid() == 0 else free.f_bavail) == 0:
        # Told before the run, not after it.
        raise BadInput(f"{bad}: {os.strerror(errno.ENOSPC)}")
    return identity(st) if st else target


def check_outputs(outputs: list[tuple[str | None, str]], inputs: dict) -> None:
    """Checks each (path, what) output named, apart from the others and
    from inputs, identity: what it is."""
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


def current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_atomically(path: str, write: Callable[[IO], None], mode: str) -> None:
    """Writes through a file beside path, so that an interrupted write
    leaves the old file or none, never half of one."""
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=f".{NAME}-")
    try:
        with os.fdopen(fd, mode) as f:
            write(f)
        os.chmod(tmp, 0o666 & ~current_umask())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def write_output(path: str, what: str, write: Callable[[IO], None], mode: str = "w") -> None:
    """Writes an output: a regular file by replacing it whole, a symbolic
    link's target with the link kept, a device in place; nothing else."""
    target = os.path.realpath(path)
    try:
        try:
            st = os.stat(target)
        except FileNotFoundError:
            st = None
        if st is not None and stat.S_ISCHR(st.st_mode):
            # No O_CREAT: if it went meanwhile, nothing takes its place.
            with os.fdopen(os.open(target, os.O_WRONLY), mode) as f:
                write(f)
        elif st is None or stat.S_ISREG(st.st_mode):
            write_atomically(target, write, mode)
        else:
            raise Failure(f"cannot write {what} {quoted(path)}: it is no longer a regular file")
    except OSError as e:
        raise Failure(f"cannot write {what} {quoted(path)}: {e.strerror}") from None
