"""The headless front door: scripts/headless with the built viewer, as scripts/run uses it."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

HEADLESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "headless")


class Headless(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_tools()
        cls.dir = tempfile.mkdtemp(prefix="voxsurf-headless-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_headless(self, *args, timeout=120):
        shot = os.path.join(self.dir, "shot.png")
        if os.path.exists(shot):
            os.remove(shot)
        env = dict(os.environ, VOXSURF_SCREENSHOT=shot, **harness.SANITIZER_ENV)
        env.pop("DISPLAY", None)
        start = time.monotonic()
        proc = subprocess.run([HEADLESS, harness.VIEWER, *map(str, args)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)
        return proc, time.monotonic() - start, shot

    def test_a_good_file_gives_a_picture_of_its_surface(self):
        vol = harness.make_volume(self.dir, "sphere.vol", "sphere", 32, 32, 32)
        proc, _, shot = self.run_headless(vol, 128)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("Filling vertex/normal arrays... generated ", proc.stdout)
        self.assertTrue(proc.stdout.endswith("Screenshot of the viewer saved to %s\n" % shot),
                        proc.stdout)
        image = harness.Image.decode(shot)
        self.assertEqual((image.width, image.height), (640, 480))
        # A finished frame: the background in the corners and the lit red surface
        # in the middle, where the sphere is.
        for corner in ((0, 0), (639, 0), (0, 479), (639, 479)):
            self.assertTrue(harness.is_background(*image.pixel(*corner)), corner)
        r, g, b = image.pixel(320, 240)
        self.assertTrue(r > 100 and g < 40 and b < 40, (r, g, b))

    def test_a_viewer_that_fails_passes_on_its_message_and_status_at_once(self):
        missing = os.path.join(self.dir, "missing.vol")
        cases = [
            ((missing, 128), 255, "Reading %s\n" % missing,
             "read_volume(): Could not open file '%s' for reading!\n" % missing),
            ((missing,), 0, "usage: %s datafile isovalue\n" % harness.VIEWER, ""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                proc, seconds, shot = self.run_headless(*args)
                self.assertEqual(proc.returncode, status)
                self.assertEqual(proc.stdout, out)
                self.assertEqual(proc.stderr, err)
                self.assertLess(seconds, 10)
                self.assertFalse(os.path.exists(shot))


if __name__ == "__main__":
    harness.main()
