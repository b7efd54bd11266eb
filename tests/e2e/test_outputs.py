"""What the tools write, and what they never write over: runs racing on one
output, outputs that are not regular files, links, inputs named as outputs,
the histogram beside the volume, and runs ended by signals; hostile
conditions (closed standard descriptors, limits, inputs changed under a run);
and inputs that would never end or would block."""
import fcntl
import gzip
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import IMPORT, MESH, CH2

try:
    import nibabel
    import numpy
    from pydicom.data import get_testdata_file
except ImportError as e:  # CI installs them: this never skips there
    print("SKIP: %s (python3-pydicom, python3-nibabel)" % e)
    raise SystemExit(harness.SKIP)

ENV = dict(os.environ, **harness.SANITIZER_ENV)


def run(*args, timeout=300, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, env=ENV,
                          timeout=timeout, **kw)


def start(*args):
    return subprocess.Popen([str(a) for a in args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=ENV)


def wait_for(condition, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited %d s for %s" % (timeout, what))
        time.sleep(0.005)


def contents(path):
    with open(path, "rb") as f:
        return f.read()


class FolderCase(unittest.TestCase):
    """Tests with a temporary folder of their own and volumes made in it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="voxsurf-outputs-")
        cls.volumes = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def volume(self, n):
        """A noise volume of n^3 voxels, whose export takes time that grows with n."""
        if n not in self.volumes:
            path = self.path("noise%d.vol" % n)
            r = run(harness.MAKE_VOLUME, "--force", "noise", n, n, n, path)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.volumes[n] = path
        return self.volumes[n]

    def refused(self, message, *args):
        r = run(*args)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(message, r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        return r


class OutputTest(FolderCase):
    def test_two_runs_on_one_output_each_land_their_own_file_or_fail(self):
        for existing in (False, True):
            with self.subTest("output existing" if existing else "no output yet"):
                n = 96
                for _ in range(3):  # 96, 192, 384 voxels a side
                    out = self.path("race.stl")
                    if existing:
                        with open(out, "w") as f:
                            f.write("old")
                    elif os.path.exists(out):
                        os.remove(out)
                    before = os.stat(out).st_ino if existing else None
                    volume = self.volume(n)
                    first = start(MESH, "--force", volume, 100, out)
                    wait_for(lambda: harness.leftovers(out) or first.poll() is not None,
                             "the first run's partial file")
                    second = start(MESH, "--force", volume, 160, out)
                    wait_for(lambda: len(harness.leftovers(out)) >= 2 or second.poll() is not None,
                             "the second run's partial file")
                    # The runs raced only if the second claimed the output before the first landed.
                    now = os.stat(out).st_ino if os.path.exists(out) else None
                    raced = first.poll() is None and now == before
                    results = [(p.wait(), p.communicate()) for p in (first, second)]
                    if raced:
                        break
                    n *= 2
                self.assertTrue(raced, "the runs never overlapped")
                landed = [i for i, (status, _) in enumerate(results) if status == 0]
                self.assertEqual(len(landed), 1, results)
                failed = results[1 - landed[0]]
                self.assertEqual(failed[0], 1)
                self.assertRegex(failed[1][1], "'%s' (appeared|was replaced) while this run wrote "
                                 "it \\(another run\\?\\); it was left as it is" % out)
                # The file is whole and is the surface of the run that landed.
                alone = self.path("alone.stl")
                r = run(MESH, "--force", volume, (100, 160)[landed[0]], alone)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(contents(out), contents(alone))
                self.assertEqual(harness.leftovers(out), [])

    def test_outputs_that_are_not_regular_files_are_refused(self):
        # Named as meshes, so that every tool takes the names.
        fifo, folder = self.path("fifo.stl"), self.path("folder.stl")
        os.mkfifo(fifo)
        os.mkdir(folder)
        to_folder, to_nothing = self.path("to-folder.stl"), self.path("to-nothing.stl")
        # A device takes the FIFO's path through the code; none is used here, since a
        # run that wrongly replaced one as root would replace the system's.
        to_fifo = self.path("to-fifo.stl")
        os.symlink(folder, to_folder)
        os.symlink(self.path("nothing-here.stl"), to_nothing)
        os.symlink(fifo, to_fifo)
        volume = self.volume(16)
        for tool, args in ((IMPORT, ["--force", CH2]), (MESH, ["--force", volume, "100"]),
                           (harness.MAKE_VOLUME, ["--force", "sphere", "8", "8", "8"])):
            for out, message in ((fifo, "is a FIFO, not a regular file"),
                                 (to_fifo, "is a link to '%s', which is a FIFO" % fifo),
                                 (folder, "is a directory, not a regular file"),
                                 (to_folder, "is a link to '%s', which is a directory" % folder),
                                 (to_nothing, "is a link to nothing that exists")):
                with self.subTest(tool=os.path.basename(tool), out=out):
                    r = self.refused("'%s' %s: choose another output" % (out, message), tool,
                                     *args, out)
                    # Refused before the input is read.
                    self.assertNotIn("reading", r.stdout)
        self.assertTrue(os.path.islink(to_nothing) and not os.path.exists(to_nothing))
        self.assertEqual(os.listdir(folder), [])

    def test_a_link_output_replaces_the_file_it_names(self):
        target, link = self.path("named.vol"), self.path("link.vol")
        with open(target, "w") as f:
            f.write("old")
        os.symlink(target, link)
        r = run(harness.MAKE_VOLUME, "--force", "sphere", 8, 8, 8, link)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.islink(link))
        self.assertIn(b"dimensions 8 8 8", contents(target))

    def test_no_output_is_a_file_of_the_input(self):
        series = self.path("series")
        os.makedirs(series, exist_ok=True)
        # Slices of one series, whatever their names.
        slices = [os.path.join(series, name) for name in ("slice003", "slice004.png", "s5.stl")]
        for s in slices:
            shutil.copy(get_testdata_file("CT_small.dcm"), s)
        before = [contents(s) for s in slices]
        self.refused("'%s' is the input scan '%s'" % (slices[0], slices[0]), IMPORT, "--force",
                     series, slices[0])
        self.refused("'%s' is the input scan '%s'" % (slices[1], slices[1]), IMPORT, "--force",
                     "--histogram", slices[1], series, self.path("fine.vol"))
        self.refused("'%s' is the input '%s'" % (slices[2], slices[2]), MESH, "--force", series,
                     300, slices[2])
        self.assertEqual([contents(s) for s in slices], before)
        self.assertEqual(sum((harness.leftovers(s) for s in slices), []), [])

    def test_the_histogram_obeys_force_and_lands_with_the_volume_or_not_at_all(self):
        out, png = self.path("h.vol"), self.path("h.png")
        for p in (out, png):
            if os.path.exists(p):
                os.remove(p)
        with open(png, "w") as f:
            f.write("keep")
        self.refused("'%s' exists; use --force to replace it" % png, IMPORT, "--histogram", png,
                     CH2, out)
        self.assertEqual(contents(png), b"keep")
        self.assertFalse(os.path.exists(out) or harness.leftovers(out) or harness.leftovers(png))
        same = self.path("same.png")
        self.refused("--histogram '%s' is the output: choose another file" % same, IMPORT,
                     "--force", "--histogram", same, CH2, same)

        def small_files():
            # The volume cannot be written whole (EFBIG, not a signal): the PNG, which
            # fits, must not land either.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        r = run(IMPORT, "--force", "--histogram", png, CH2, out, preexec_fn=small_files)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("cannot write '%s': File too large" % out, r.stderr)
        self.assertEqual(contents(png), b"keep")
        self.assertFalse(os.path.exists(out))
        self.assertEqual(harness.leftovers(out) + harness.leftovers(png), [])
        r = run(IMPORT, "--force", "--histogram", png, CH2, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(contents(png).startswith(b"\x89PNG"))

    def test_a_signalled_run_leaves_nothing_and_a_killed_one_is_cleaned_up_after(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(signal.Signals(sig).name):
                out = self.path("signalled.stl")
                n = 96
                for _ in range(3):  # 96, 192, 384 voxels a side
                    proc = start(MESH, "--force", self.volume(n), 100, out)
                    wait_for(lambda: harness.leftovers(out) or proc.poll() is not None,
                             "the partial file")
                    proc.send_signal(sig)
                    proc.communicate()
                    if proc.returncode == -sig:
                        break
                    n *= 2  # it ended before the signal came: again, with more to do
                self.assertEqual(proc.returncode, -sig)
                self.assertFalse(os.path.exists(out))
                if sig != signal.SIGKILL:
                    self.assertEqual(harness.leftovers(out), [])
                    continue
                # Nothing runs at a kill; the next run on that output removes its debris.
                self.assertEqual(len(harness.leftovers(out)), 1)
                r = run(MESH, "--force", self.volume(16), 100, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(harness.leftovers(out), [])

    def test_a_closed_standard_output_leaves_no_partial_file(self):
        # As `voxsurf-import ... | head -1`: SIGPIPE at the next line said.
        out = self.path("piped.vol")
        proc = subprocess.Popen([IMPORT, "--force", CH2, out], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=ENV)
        proc.stdout.readline()
        proc.stdout.close()
        proc.wait(timeout=300)
        self.assertEqual(proc.returncode, -signal.SIGPIPE)
        self.assertEqual(harness.leftovers(out), [])

class HostileTest(FolderCase):
    def sphere(self, n):
        path = self.path("sphere%d.vol" % n)
        if not os.path.exists(path):
            r = run(harness.MAKE_VOLUME, "--force", "sphere", n, n, n, path)
            self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def test_a_partial_file_a_live_run_holds_is_never_swept(self):
        out = self.path("held.stl")
        # A live run's, in another PID namespace or on another host: its PID
        # names no process here.
        held = out + ".partial.999999.0"
        with open(held, "wb") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            r = run(MESH, "--force", self.volume(16), 100, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.path.exists(held))
        # Held by no run, it is debris, which the next run removes.
        r = run(MESH, "--force", self.volume(16), 100, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(held))

    def test_any_valid_output_name_gets_a_partial_file_that_fits(self):
        for length in (244, 255):
            with self.subTest(length=length):
                folder = self.path("long%d" % length)
                os.makedirs(folder)
                out = os.path.join(folder, "x" * (length - 4) + ".stl")
                r = run(MESH, "--force", self.volume(16), 100, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.listdir(folder), [os.path.basename(out)])

    def test_force_keeps_the_replaced_files_permissions_owner_and_group(self):
        out = self.path("private.stl")
        with open(out, "wb") as f:
            f.write(b"old")
        os.chmod(out, 0o600)
        owner = (65534, 65534) if os.geteuid() == 0 else (os.getuid(), os.getgid())
        if os.geteuid() == 0:
            os.chown(out, *owner)
        r = run(MESH, "--force", self.volume(16), 100, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        st = os.stat(out)
        self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid, st.st_gid), (oct(0o600), *owner))
        if os.geteuid() != 0:
            return
        # One who may not give the file to its owner says so.
        os.chmod(self.dir, 0o777)
        os.chown(out, 0, 0)
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", MESH,
                            "--force", self.volume(16), "100", out], capture_output=True,
                           text=True, env=ENV, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.strip(),
                         "voxsurf-mesh: warning: cannot keep the owner and group of '%s' "
                         "(Operation not permitted): the new file is this user's" % out)
        self.assertEqual(oct(os.stat(out).st_mode & 0o7777), oct(0o600))

    def test_closed_standard_descriptors_never_take_the_output(self):
        whole = self.sphere(64)
        short = self.path("short.vol")
        with open(short, "wb") as f:
            f.write(contents(whole)[:-4096])  # a warning on standard error
        for closed in (">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"):
            for name, args in (("mesh", [MESH, "--force", whole, 128]),
                               ("short", [MESH, "--force", short, 128]),
                               ("import", [IMPORT, "--force", CH2])):
                with self.subTest(name, closed=closed):
                    out = self.path(name + (".vol" if name == "import" else ".stl"))
                    command = " ".join("'%s'" % a for a in args + [out])
                    r = subprocess.run(["sh", "-c", "exec %s %s" % (command, closed)], env=ENV,
                                       timeout=300)
                    self.assertEqual(r.returncode, 0)
                    data = contents(out)
                    if name == "import":
                        self.assertTrue(data.startswith(b"# voxsurf volume written by voxsurf-import\n"), data[:80])
                        m = run(MESH, "--force", out, 100, self.path("again.stl"))
                        self.assertEqual(m.returncode, 0, m.stderr)
                    else:
                        self.assertTrue(data.startswith(b"SPACE=RAS voxsurf-mesh"), data[:80])
                        triangles = int.from_bytes(data[80:84], "little")
                        self.assertEqual(len(data), 84 + 50 * triangles)

    def test_a_file_size_limit_fails_with_its_reason_and_leaves_nothing(self):
        out = self.path("limited.stl")
        r = subprocess.run(
            [MESH, "--force", self.sphere(64), "128", out], capture_output=True, text=True,
            env=ENV, timeout=300,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000)))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("cannot write '%s': File too large" % out, r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertEqual(harness.leftovers(out) + [f for f in [out] if os.path.exists(f)], [])

    def test_a_thread_the_system_refuses_is_one_line_and_leaves_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run as another user whose process limit applies")
        os.chmod(self.dir, 0o777)
        out = self.path("threads.stl")
        # No process or thread more for this user: the first thread fails to start.
        env = dict(ENV, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0")
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            "prlimit", "--nproc=1", MESH, "--force", "--threads", "4",
                            self.sphere(64), "128", out], capture_output=True, text=True,
                           env=env, timeout=300)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr.strip(),
                         "voxsurf-mesh: cannot start a thread: Resource temporarily unavailable")
        self.assertEqual(harness.leftovers(out) + [f for f in [out] if os.path.exists(f)], [])

    def mesh_while(self, change, name):
        """voxsurf-mesh on a copy of a large volume, `change`d as it extracts."""
        victim = self.path(name + ".vol")
        shutil.copyfile(self.sphere(400), victim)
        out = self.path(name + ".stl")
        proc = start(MESH, "--force", victim, 128, out)
        for line in proc.stdout:
            if line.startswith("extracting"):
                break
        change(victim)
        _, err = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertEqual(harness.leftovers(out) + [f for f in [out] if os.path.exists(f)], [])
        return err

    def test_an_input_shrunk_or_rewritten_under_a_run_fails_it_and_leaves_nothing(self):
        err = self.mesh_while(lambda path: os.truncate(path, 4096), "shrunk")
        self.assertTrue(err.startswith("voxsurf-mesh: "), err)
        # Shrunk before its last voxels were read, or after: either way it is said.
        self.assertTrue("the input file shrank while it was read" in err or
                        "changed while it was read" in err, err)

        def rewrite(path):
            with open(path, "r+b") as f:
                f.seek(-1 << 20, os.SEEK_END)
                f.write(bytes(1 << 20))
        err = self.mesh_while(rewrite, "rewritten")
        self.assertIn("voxsurf-mesh: '%s' changed while it was read; nothing written"
                      % self.path("rewritten.vol"), err)

    def test_an_input_swapped_for_a_fifo_is_never_waited_on(self):
        real, fifo, name = self.path("real.nii"), self.path("swap.fifo"), self.path("in.nii")
        nibabel.save(nibabel.Nifti1Image(
            (numpy.indices((8, 8, 8)).sum(0) * 10).astype(numpy.uint8), numpy.eye(4)), real)
        os.mkfifo(fifo)
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                for source in (real, fifo):
                    os.link(source, name + ".next")
                    os.rename(name + ".next", name)
        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            for _ in range(60):
                r = run(MESH, "--force", name, 50, self.path("swapped.stl"), timeout=60)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                if r.returncode == 1:
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        finally:
            stop.set()
            swapper.join()


class InputTest(FolderCase):
    def test_inputs_that_would_block_or_never_end_are_refused(self):
        fifo, empty = self.path("in.fifo"), self.path("empty")
        os.mkfifo(fifo)
        os.makedirs(empty, exist_ok=True)
        pair = self.path("pair.hdr")
        nibabel.save(nibabel.Nifti1Pair(numpy.zeros((2, 2, 2), numpy.uint8), numpy.eye(4)), pair)
        os.remove(self.path("pair.img"))
        os.mkfifo(self.path("pair.img"))
        out, mesh = self.path("in.vol"), self.path("in.stl")
        raw = ["--raw", "--dims", 2, 2, 2]
        for args, message in (
                ([IMPORT, "--force"] + raw + [fifo, out], "'%s' is a FIFO, not a regular file" % fifo),
                ([IMPORT, "--force", pair, out],
                 "'%s' is a FIFO, not a regular file" % self.path("pair.img")),
                ([IMPORT, "--force", empty, out], "'%s' holds no DICOM files" % empty),
                ([MESH, "--force", "/dev/zero", 1, mesh],
                 "'/dev/zero' is a character device, not a regular file"),
                ([MESH, "--force", fifo, 1, mesh], "'%s' is a FIFO, not a regular file" % fifo),
                ([MESH, "--force", empty, 1, mesh], "'%s' holds no DICOM files" % empty),
                # A sum of user-given sizes that overflows (UBSan ends the run on it).
                ([IMPORT, "--force"] + raw + ["--skip", 2 ** 63 - 1, CH2, out],
                 "need more bytes than a file can have")):
            with self.subTest(" ".join(str(a) for a in args[1:])):
                r = run(*args, timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)

    def test_header_extensions_are_read_in_linear_time_or_refused_by_count(self):
        image = nibabel.Nifti1Image(numpy.arange(8, dtype=numpy.uint8).reshape(2, 2, 2),
                                    numpy.eye(4))
        plain = bytearray(image.to_bytes())
        for count, refused in ((3, False), (65536, True)):
            with self.subTest(count=count):
                # Empty extensions of 16 bytes each (esize, ecode, 8 bytes of content).
                data = bytearray(plain[:348]) + b"\x01\0\0\0"
                data += (numpy.array([16, 0], "<i4").tobytes() + bytes(8)) * count
                data[108:112] = numpy.array([352 + 16 * count], "<f4").tobytes()
                data += plain[352:]
                path = self.path("extensions%d.nii.gz" % count)
                with gzip.open(path, "wb") as f:
                    f.write(bytes(data))
                r = run(IMPORT, "--force", "--keep-spacing", path, self.path("ext.vol"),
                        timeout=120)
                if refused:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn("has more than 1024 header extensions: it is not read",
                                  r.stderr)
                else:
                    self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
