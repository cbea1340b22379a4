"""Root through sudo, for the kernel's record alone.

Run through sudo, the tool makes its tracing instance and opens every
file of it that the run needs while it is root; then it becomes, for
good, the user who called sudo, as strace -u does: everything else, from
the inputs it opens to the run and the files it writes, is that user's.
Only a keeper stays root. It holds nothing but its end of a socket, and
waits for the tool's end, however it comes, even kill -9, to remove the
instance.
"""

import ctypes
import errno
import os
import pwd
import signal
import socket
import time
from collections.abc import Callable
from dataclasses import dataclass

from .errors import Failure, quoted
from .events import printable

libc = ctypes.CDLL(None, use_errno=True)
PR_SET_DUMPABLE = 4
KEEPER_PATIENCE = 10.0  # seconds the keeper waits for the instance to be let go


@dataclass
class Caller:
    """The user who called sudo."""

    name: str
    uid: int
    gid: int


def caller() -> Caller | None:
    """Who called sudo, when the tool runs as root through it for someone
    other than root; None otherwise. Failure if sudo's word is garbled."""
    if os.geteuid() != 0 or "SUDO_UID" not in os.environ:
        return None
    text = os.environ["SUDO_UID"]
    if not text.isdecimal() or len(text) > 10:
        raise Failure(f"SUDO_UID={quoted(text[:40])} is not a user id")
    uid = int(text)
    if uid == 0:
        return None
    try:
        entry: pwd.struct_passwd | None = pwd.getpwuid(uid)
    except KeyError:
        entry = None
    gid_text = os.environ.get("SUDO_GID", "")
    if gid_text.isdecimal() and len(gid_text) <= 10:
        gid = int(gid_text)
    elif entry is not None and not gid_text:
        gid = entry.pw_gid
    else:
        raise Failure(f"SUDO_GID={quoted(gid_text[:40])} is not a group id")
    name = os.environ.get("SUDO_USER") or (entry.pw_name if entry else str(uid))
    return Caller(name, uid, gid)


def groups_of(who: Caller) -> list[int]:
    """The caller's groups, as a login gives them; its own group alone if
    the system does not know it by that name."""
    try:
        if pwd.getpwnam(who.name).pw_uid == who.uid:
            return sorted(set(os.getgrouplist(who.name, who.gid)))
    except (KeyError, OSError):
        pass
    return [who.gid]


def steps(who: Caller, groups: list[int]) -> list[tuple[str, Callable[[], None]]]:
    """What becoming who takes, in order: root may set groups only first."""
    return [
        ("setgroups", lambda: os.setgroups(groups)),
        ("setresgid", lambda: os.setresgid(who.gid, who.gid, who.gid)),
        ("setresuid", lambda: os.setresuid(who.uid, who.uid, who.uid)),
    ]


def caller_may(who: Caller, test: Callable[[], bool]) -> bool:
    """Whether test() holds in a child that holds nothing of ours and
    has become the caller."""
    pid = os.fork()
    if pid == 0:
        try:
            os.closerange(3, os.sysconf("SC_OPEN_MAX") if os.sysconf("SC_OPEN_MAX") > 0 else 4096)
            for _, step in steps(who, groups_of(who)):
                step()
            os._exit(0 if test() else 1)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


def drop(who: Caller, holding: bool) -> None:
    """Becomes the caller for good: groups, then group, then user, each
    checked, and root out of reach. holding tells that the tool holds
    descriptors root opened: it then stays undumpable, so that no other
    process of the user's may take them through /proc or ptrace."""
    groups = groups_of(who)
    whom = f"{printable(who.name[:40])} (uid {who.uid}), who called sudo"
    for step, call in steps(who, groups):
        try:
            call()
        except OSError as e:
            raise Failure(f"cannot become {whom}: {step}: {e.strerror}") from None
    became = (
        os.getresuid() == (who.uid,) * 3
        and os.getresgid() == (who.gid,) * 3
        and sorted(set(os.getgroups())) == groups
    )
    if not became or regains_root():
        raise Failure(f"cannot become {whom}: root is still within reach")
    if not holding:
        # Nothing of root's is held: the run's strace may open our files.
        libc.prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)


def regains_root() -> bool:
    try:
        os.setuid(0)
    except PermissionError:
        return False
    return True


def keeper(root: str) -> socket.socket:
    """Starts root's keeper of the instance at root; returns the tool's
    end of their socket. Once that end is shut or gone, the keeper stops
    tracing there, removes the instance, and ends, which closes its own
    end. The keeper is no child of the tool, whose recorders end and
    reap all of theirs; it outlives the tool only as long as that takes."""
    ours, theirs = socket.socketpair()
    middle = os.fork()
    if middle:
        theirs.close()
        os.waitpid(middle, 0)
        return ours
    try:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            signal.signal(sig, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_SETMASK, set())
        if os.fork():
            os._exit(0)
        # Nothing of the tool's: only its end of the socket.
        os.dup2(theirs.fileno(), 0)
        os.closerange(1, os.sysconf("SC_OPEN_MAX") if os.sysconf("SC_OPEN_MAX") > 0 else 4096)
        while True:
            try:
                if not os.read(0, 1):
                    break
            except InterruptedError:
                continue
        remove(root)
    except BaseException:
        pass
    os._exit(0)


def let_go(end: socket.socket) -> None:
    """Tells the keeper to remove the instance, and waits until it has."""
    try:
        end.shutdown(socket.SHUT_WR)
        end.settimeout(KEEPER_PATIENCE + 1)
        while end.recv(1):
            pass
    except OSError:
        pass
    finally:
        end.close()


def remove(root: str) -> None:
    """Stops tracing in the instance and removes it, once whatever of the
    run still held its files has let them go."""
    try:
        fd = os.open(os.path.join(root, "tracing_on"), os.O_WRONLY)
        try:
            os.write(fd, b"0")
        finally:
            os.close(fd)
    except OSError:
        pass
    deadline = time.monotonic() + KEEPER_PATIENCE
    while True:
        try:
            os.rmdir(root)
            return
        except OSError as e:
            if e.errno != errno.EBUSY or time.monotonic() >= deadline:
                return
        time.sleep(0.01)
