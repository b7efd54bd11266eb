"""Start-up through the real binary: arguments, iso-value text, loading, messages."""
import os
import subprocess

import harness


class StartUp(harness.ViewerTestCase):
    def test_wrong_argument_counts_print_usage_and_exit_0(self):
        vol = harness.make_volume(self.dir, "s.vol", "sphere", 8, 8, 8)
        for args in ([], [vol], [vol, "128", "extra"], ["-display", self.xvfb.display, vol]):
            with self.subTest(args=args):
                code, out, err = self.run_to_exit(*args)
                self.assertEqual(code, 0)
                self.assertEqual(out, "usage: %s datafile isovalue\n" % harness.VIEWER)
                self.assertEqual(err, "")

    def test_help_and_version_are_answered_without_a_display(self):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        version = subprocess.run([harness.MESH, "--version"], capture_output=True, text=True,
                                 timeout=60).stdout.split()[-1]
        for arg in ("--help", "-h", "--version"):
            with self.subTest(arg=arg):
                r = subprocess.run([harness.VIEWER, arg], env=env, capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.endswith("voxsurf %s\n" % version), r.stdout)
                if arg != "--version":
                    self.assertTrue(r.stdout.startswith("usage: %s datafile isovalue\n"
                                                        % harness.VIEWER), r.stdout)
                    for key in ("p c s", "NUMBER i", "[ ]", "{ }", "q     quit"):
                        self.assertIn(key, r.stdout)

    def test_glut_options_are_taken_out_before_counting(self):
        vol = harness.make_volume(self.dir, "s.vol", "sphere", 8, 8, 8)
        viewer = self.start("-display", self.xvfb.display, vol, "100")
        viewer.wait_for("^Iso-value = 100$")

    def test_load_failures_exit_255_before_any_window(self):
        neg = harness.write_volume(self.dir, "neg.vol", 2, -2, 2, b"")
        fifo = os.path.join(self.dir, "fifo.vol")
        os.mkfifo(fifo)
        cases = [
            ("/nonexistent/a.vol",
             "read_volume(): Could not open file '/nonexistent/a.vol' for reading!\n"),
            # Not waited on, nor read without end.
            (self.dir, "read_volume(): '%s' holds no DICOM files\n" % self.dir),
            (fifo, "read_volume(): '%s' is a FIFO, not a regular file\n" % fifo),
            ("/dev/zero", "read_volume(): '/dev/zero' is a character device, not a regular file\n"),
            (neg, "read_volume(): '%s' has a negative dimension: 2 x -2 x 2\n" % neg),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                code, out, err = self.run_to_exit(path, "128")
                self.assertEqual(code, 255)
                self.assertTrue(out.startswith("Reading %s\n" % path), out)
                self.assertNotIn("Iso-value", out)
                self.assertEqual(err, message)

    def test_iso_value_text_is_converted_as_atoi_then_low_8_bits(self):
        vol = harness.make_volume(self.dir, "s.vol", "sphere", 8, 8, 8)
        cases = {"300": 44, "-1": 255, "256": 0, "12abc": 12, "abc": 0, " +7": 7,
                 "99999999999999999999": 255, "-99999999999999999999": 0}
        for text, iso in cases.items():
            with self.subTest(text=text):
                viewer = self.start(vol, text)
                viewer.wait_for("^Iso-value = %d$" % iso)
                viewer.kill()

    def test_start_up_lines_in_order(self):
        # A short file: 100 of 120 voxel bytes.
        vol = harness.write_volume(self.dir, "short.vol", 4, 5, 6, [200] * 100, (0.5, 1, 2.25))
        viewer = self.start(vol, "1000")
        out = viewer.wait_for("^done, ")
        self.assertEqual(out, (
            "Reading %s\n"
            "4 x 5 x 6 voxels\n"
            "voxel sizes: 0.500, 1.000, 2.250\n"
            "WARNING: not all data could be read!\n"
            "Iso-value = 232\n"
            "Filling vertex/normal arrays... generated 0 triangles\n"
            "the surface is empty: no cell crosses iso-value 232 (none has voxels on both sides "
            "of it)\n"
            "done, 0 array vertices used (1 per point, 4 per quad, 3 per triangle)\n") % vol)
        self.assertEqual(viewer.quit(), 255)

    def test_closed_standard_output_and_error_leave_the_window_working(self):
        # Closed, they would be the numbers the X connection or the volume
        # file takes, and the progress lines would go into those.
        vol = harness.make_volume(self.dir, "s.vol", "sphere", 24, 24, 24)
        env = dict(os.environ, DISPLAY=self.xvfb.display, **harness.SANITIZER_ENV)

        def xdotool(*args):
            return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                                  timeout=60).stdout
        proc = subprocess.Popen([harness.VIEWER, vol, "128"], env=env, stdin=subprocess.DEVNULL,
                                preexec_fn=lambda: [os.close(fd) for fd in (1, 2)])
        try:
            win = xdotool("search", "--sync", "--onlyvisible", "--name",
                          "^%s$" % harness.TITLE).split()[0]
            xdotool("windowfocus", "--sync", win)
            xdotool("key", "q")
            self.assertEqual(proc.wait(timeout=60), 255)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    harness.main()
