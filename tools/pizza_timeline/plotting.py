"""matplotlib with the tool's own settings.

matplotlib reads a matplotlibrc from the working folder first, then the
one $MATPLOTLIBRC names, then its configuration folder's, where it also
keeps a font cache. The tool runs as root, often in a folder that others
write: it reads none of them, and keeps the cache only in a folder that
belongs to whoever runs it.
"""

import atexit
import os
import pwd
import shutil
import stat
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
_loaded = None


def ours(path: str | None) -> bool:
    """Whether path is a folder of ours that nobody else may write."""
    if not path or not os.path.isabs(path):
        return False
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return (
        stat.S_ISDIR(st.st_mode)
        and st.st_uid == os.geteuid()
        and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
    )


def cache_folder() -> str:
    """Where matplotlib may keep its font cache: the caller's usual one,
    if it is the caller's, else a fresh one that goes at exit."""
    try:
        home = pwd.getpwuid(os.geteuid()).pw_dir
    except KeyError:
        home = None
    env = os.environ
    usual = [
        env.get("MPLCONFIGDIR"),
        env.get("XDG_CACHE_HOME") and os.path.join(env["XDG_CACHE_HOME"], "matplotlib"),
        env.get("HOME") and os.path.join(env["HOME"], ".cache", "matplotlib"),
        home and os.path.join(home, ".cache", "matplotlib"),
    ]
    for candidate in usual:
        if candidate and ours(candidate):
            return candidate
    if home and ours(home):
        folder = os.path.join(home, ".cache", "matplotlib")
        try:
            os.makedirs(folder, 0o700, exist_ok=True)
        except OSError:
            pass
        if ours(folder):
            return folder
    folder = tempfile.mkdtemp(prefix="pizza-timeline-matplotlib-")
    atexit.register(shutil.rmtree, folder, True)
    return folder


def load():
    """The matplotlib module, loaded once with its defaults and Agg."""
    global _loaded
    if _loaded is not None:
        return _loaded
    os.environ["MPLCONFIGDIR"] = cache_folder()
    # An empty settings file, and a working folder that holds none, while
    # it loads: what it reads there is read once, at import.
    os.environ["MATPLOTLIBRC"] = os.devnull
    try:
        here = os.open(".", os.O_PATH | os.O_DIRECTORY)
    except OSError:  # a folder gone or shut to us holds no settings either
        here = None
    try:
        if here is not None:
            os.chdir(HERE)
        import matplotlib as loaded
    finally:
        if here is not None:
            os.fchdir(here)
            os.close(here)
    loaded.use("Agg")
    # All that the drawing imports, now: the caller holds signals while
    # this loads.
    import matplotlib.backends.backend_agg
    import matplotlib.backends.backend_svg
    import matplotlib.lines
    import matplotlib.patches
    import matplotlib.pyplot
    import matplotlib.textpath  # noqa: F401

    _loaded = loaded
    return loaded
