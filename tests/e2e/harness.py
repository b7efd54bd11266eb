"""Drives the real voxsurf binary in a private Xvfb, as a user would.

Keys go through xdotool to the focused window, drags are real pointer moves,
output is the program's own stdout, and pixels come from screenshots.
"""
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
TOOLS = ("Xvfb", "xdotool", "xwd", "/usr/bin/convert")

BIN_DIR = os.environ.get("VOXSURF_BIN_DIR", "")
VIEWER = os.path.join(BIN_DIR, "voxsurf")
MAKE_VOLUME = os.path.join(BIN_DIR, "make_volume")
IMPORT = os.path.join(BIN_DIR, "voxsurf-import")
MESH = os.path.join(BIN_DIR, "voxsurf-mesh")
TEMPLATES = "/usr/share/mricron/templates"  # Debian's mricron-data
CH2 = os.path.join(TEMPLATES, "ch2.nii.gz")
TITLE = "OpenGL Framework"
# Whether the programs are built with the sanitizers.
SANITIZED = os.environ.get("VOXSURF_SANITIZED", "0") == "1"
# Mesa's driver leaks a little at exit; UBSan findings must end the program.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
}


def leftovers(path):
    """The partial files of runs on output `path` that are still there."""
    folder, name = os.path.split(os.path.abspath(path))
    return [f for f in os.listdir(folder) if f.startswith(name + ".partial")]


def require_tools():
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("SKIP: missing " + ", ".join(missing), file=sys.stderr)
        sys.exit(SKIP)


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


class FrameWatch:
    """Counts the frames that reach a window, through the X Damage extension.

    A refill's line is printed before its frame is drawn, and under load a
    software-rendered frame takes longer than any fixed gap between captures,
    so only the server can say that a frame has been put on the window."""

    REPORT_NON_EMPTY = 3  # one event each time the damage goes from empty to not

    def __init__(self, display, window):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.damage_lib = ctypes.CDLL("libXdamage.so.1")
        x, d = self.x11, self.damage_lib
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        for name in ("XPending", "XConnectionNumber", "XCloseDisplay"):
            getattr(x, name).argtypes = [ctypes.c_void_p]
        d.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_int)]
        d.XDamageCreate.restype = ctypes.c_ulong
        d.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        d.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                      ctypes.c_ulong]
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display %s" % display)
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not d.XDamageQueryExtension(self.dpy, ctypes.byref(event_base),
                                       ctypes.byref(error_base)):
            raise RuntimeError("the X server has no Damage extension")
        self.notify = event_base.value  # XDamageNotify is the extension's first event
        self.damage = d.XDamageCreate(self.dpy, int(window), self.REPORT_NON_EMPTY)
        self.fd = x.XConnectionNumber(self.dpy)

    def _drain(self):
        """Reads every queued event; returns how many were damage."""
        seen, event = 0, _XEvent()
        while self.x11.XPending(self.dpy):
            self.x11.XNextEvent(self.dpy, ctypes.byref(event))
            seen += event.type == self.notify
        return seen

    def _empty(self):
        """Empties the damage, and returns once no drawing has come since: an
        event is sent only when the damage turns from empty to not, so one
        that is thrown away must not stand for drawing after the emptying."""
        while True:
            self._drain()
            self.damage_lib.XDamageSubtract(self.dpy, self.damage, 0, 0)
            self.x11.XSync(self.dpy, 0)
            if not self._drain():
                return

    def wait_frames(self, count, timeout):
        """Returns once `count` drawings have reached the window, each begun after
        the previous one was seen; raises at the deadline."""
        deadline = time.monotonic() + timeout
        for _ in range(count):
            self._empty()
            while not self._drain():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no frame reached the window in %g s" % timeout)
                select.select([self.fd], [], [], left)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class Xvfb:
    """A virtual X server on a display number it picks itself."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def make_volume(directory, name, kind, nx, ny, nz, *options):
    """Writes a synthetic volume, replacing any earlier file of that name."""
    path = os.path.join(directory, name)
    subprocess.run([MAKE_VOLUME, kind, str(nx), str(ny), str(nz), path, "--force",
                    *map(str, options)], check=True)
    return path


def write_volume(directory, name, nx, ny, nz, voxels, sizes=(1, 1, 1)):
    """A volume file with the given voxel bytes, written directly."""
    path = os.path.join(directory, name)
    header = "# test volume\n#\n#\n#\ndimensions %d %d %d\nvoxelsize %g %g %g\n#\n#\n#\n#\n" % (
        nx, ny, nz, *sizes)
    with open(path, "wb") as f:
        f.write(header.encode() + bytes(voxels))
    return path


class Viewer:
    """One run of the viewer; stdout and stderr are collected as they arrive."""

    def __init__(self, display, args, extra_env=None, program=VIEWER):
        env = dict(os.environ, DISPLAY=display, **SANITIZER_ENV)
        env.update(extra_env or {})
        self.display = display
        self.env = env
        self.proc = subprocess.Popen([program, *map(str, args)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self._out, self._err = [], []
        self._cond = threading.Condition()
        self._threads = [threading.Thread(target=self._pump, args=(s, buf), daemon=True)
                         for s, buf in ((self.proc.stdout, self._out),
                                        (self.proc.stderr, self._err))]
        for t in self._threads:
            t.start()
        self.win = None
        self.frames = None

    def _pump(self, stream, buf):
        while True:
            chunk = stream.read1(65536)
            with self._cond:
                if not chunk:
                    buf.append(None)
                    self._cond.notify_all()
                    return
                buf.append(chunk.decode(errors="replace"))
                self._cond.notify_all()

    @property
    def stdout(self):
        with self._cond:
            return "".join(c for c in self._out if c)

    @property
    def stderr(self):
        with self._cond:
            return "".join(c for c in self._err if c)

    def wait_for(self, pattern, count=1, timeout=60):
        """Waits until stdout matches `pattern` (a regex) `count` times; returns stdout."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern, re.M)
        with self._cond:
            while True:
                text = "".join(c for c in self._out if c)
                if len(regex.findall(text)) >= count:
                    return text
                if None in self._out or time.monotonic() > deadline:
                    raise AssertionError("no %r (x%d) in stdout:\n%s\nstderr:\n%s" % (
                        pattern, count, text, "".join(c for c in self._err if c)))
                self._cond.wait(timeout=0.2)

    def wait_exit(self, timeout=60):
        code = self.proc.wait(timeout=timeout)
        if self.frames is not None:
            self.frames.close()
            self.frames = None
        for t in self._threads:
            t.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *map(str, args)], env=self.env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=30).stdout

    def window(self):
        """Finds the window and gives it the keyboard focus."""
        if self.win is None:
            self.win = self.xdotool("search", "--sync", "--onlyvisible", "--name",
                                    "^%s$" % TITLE).split()[0]
            self.xdotool("windowfocus", "--sync", self.win)
        return self.win

    def keys(self, *names):
        self.window()
        for name in names:
            self.xdotool("key", name)

    def type_keys(self, text):
        """Each character as one key press (digits and lower-case letters)."""
        names = {"[": "bracketleft", "]": "bracketright", "{": "braceleft", "}": "braceright"}
        self.keys(*[names.get(ch, ch) for ch in text])

    def drag(self, button, start, end, steps=8):
        self.window()
        (x0, y0), (x1, y1) = start, end
        self.xdotool("mousemove", x0, y0, "mousedown", button)
        for s in range(1, steps + 1):
            self.xdotool("mousemove", x0 + (x1 - x0) * s // steps, y0 + (y1 - y0) * s // steps)
        self.xdotool("mouseup", button)

    def capture(self):
        """The window's pixels as (width, height, rgb bytes)."""
        xwd = subprocess.run(["xwd", "-id", self.window(), "-silent"], env=self.env,
                             check=True, stdout=subprocess.PIPE, timeout=30).stdout
        return Image.decode("xwd:-", xwd)

    # Frames to see before a capture: the one being drawn when the screenshot
    # was asked for (it may predate the input or line awaited), the next one,
    # which shows them, and one more for a swap the server had not yet done.
    FRAMES_BEFORE_CAPTURE = 3

    def screenshot(self, timeout=60):
        """A capture of a frame begun after this call: the viewer draws frame
        after frame, so it shows every input sent and every line seen before."""
        if self.frames is None:
            self.frames = FrameWatch(self.display, self.window())
        self.frames.wait_frames(self.FRAMES_BEFORE_CAPTURE, timeout)
        return self.capture()

    def quit(self):
        """Presses q and returns the exit status."""
        self.window()
        self.xdotool("key", "q", check=False)  # the window is gone before the key-up
        return self.wait_exit()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.wait_exit()


class Image:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    @staticmethod
    def decode(source, data=None):
        """An image that ImageMagick reads from `source` (a file, or "xwd:-" with `data`)."""
        ppm = subprocess.run(["/usr/bin/convert", source, "-depth", "8", "ppm:-"], input=data,
                             check=True, stdout=subprocess.PIPE, timeout=30).stdout
        # P6, width, height, maxval, one white-space byte, pixels; comments may
        # stand between the header fields.
        fields, pos = [], 0
        while len(fields) < 4:
            while ppm[pos:pos + 1].isspace():
                pos += 1
            if ppm[pos:pos + 1] == b"#":
                pos = ppm.index(b"\n", pos) + 1
                continue
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[pos:end])
            pos = end
        width, height = int(fields[1]), int(fields[2])
        return Image(width, height, ppm[pos + 1:pos + 1 + width * height * 3])

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.rgb[i:i + 3])

    def count(self, predicate):
        n = 0
        for i in range(0, len(self.rgb), 3):
            if predicate(self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]):
                n += 1
        return n

    def find(self, predicate):
        """The (x, y) of every pixel matching predicate(r, g, b)."""
        out = []
        for i in range(0, len(self.rgb), 3):
            if predicate(self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]):
                out.append(((i // 3) % self.width, (i // 3) // self.width))
        return out


BACKGROUND = (178, 178, 255)  # 0.7, 0.7, 1.0


def is_background(r, g, b):
    return abs(r - 178) <= 1 and abs(g - 178) <= 1 and b == 255


class ViewerTestCase(unittest.TestCase):
    """One Xvfb and one scratch folder per test class."""

    @classmethod
    def setUpClass(cls):
        require_tools()
        cls.xvfb = Xvfb()
        cls.dir = tempfile.mkdtemp(prefix="voxsurf-e2e-")

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start(self, *args, **kw):
        viewer = Viewer(self.xvfb.display, args, **kw)
        self.addCleanup(viewer.kill)
        return viewer

    def run_to_exit(self, *args, timeout=60):
        viewer = self.start(*args)
        code = viewer.wait_exit(timeout)
        return code, viewer.stdout, viewer.stderr


def main():
    require_tools()
    unittest.main(verbosity=2)
