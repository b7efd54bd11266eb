"""A long randomized session of the real window: random keys, presses, drags and
releases of every mouse button, with a fixed seed.  The viewer must keep
answering, quit with 255, report no sanitizer error, and keep its resident
memory flat once its arrays are warm.

VOXSURF_SOAK_EVENTS (default 2000), VOXSURF_SOAK_SECONDS (default 240) and
VOXSURF_SOAK_SEED (default 1) set its size; scripts/soak runs a long one.
"""
import os
import random
import time

import harness

COMMAND_KEYS = ["i", "e", "bracketleft", "bracketright", "braceleft", "braceright", "p", "c",
                "s", "a", "b", "f"]
DIGITS = [str(d) for d in range(10)]
IGNORED_KEYS = ["Q", "x", "P", "Escape", "Left", "Up", "F1", "space", "Return", "Tab"]
BATCH = 40  # events per xdotool call


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Soak(harness.ViewerTestCase):
    def test_random_session(self):
        events = int(os.environ.get("VOXSURF_SOAK_EVENTS", "2000"))
        seconds = float(os.environ.get("VOXSURF_SOAK_SECONDS", "240"))
        rng = random.Random(int(os.environ.get("VOXSURF_SOAK_SEED", "1")))
        vol = harness.make_volume(self.dir, "noise.vol", "noise", 20, 20, 20, "--seed", 3,
                                  "--cell", 4)
        # A small quarantine, so freed memory is reused and the resident size
        # says something about leaks.
        viewer = self.start(vol, "128", extra_env={
            "ASAN_OPTIONS": harness.SANITIZER_ENV["ASAN_OPTIONS"] + ":quarantine_size_mb=8"})
        viewer.wait_for(r"done, \d+ array")

        # Warm up: the largest geometry of every mode, so the arrays' pages are
        # resident before the baseline is taken.
        viewer.type_keys("255ec")
        viewer.wait_for(r"done, 192000 array")
        viewer.type_keys("p")
        viewer.wait_for(r"done, 8000 array")
        viewer.type_keys("0e128is")
        viewer.wait_for(r"generated \d+ triangles\ndone, ", count=2, timeout=60)
        # And the immediate drawing of cubes and points, with every voxel shown,
        # each for whole 30-frame periods of the frame-rate read-out.
        fps = r"^\d+\.\d fps "
        viewer.type_keys("a255ecf")
        viewer.wait_for(fps, count=2, timeout=120)
        viewer.type_keys("p")
        viewer.wait_for(fps, count=4, timeout=120)
        viewer.type_keys("f0esa")
        viewer.wait_for(r"generated \d+ triangles\ndone, ", count=3, timeout=60)
        baseline = rss_kb(viewer.proc.pid)

        deadline = time.monotonic() + seconds
        batch, sent, samples = [], 0, []
        while sent < events and time.monotonic() < deadline:
            roll = rng.random()
            if roll < 0.35:
                batch += ["key", rng.choice(COMMAND_KEYS)]
            elif roll < 0.5:
                batch += ["key", rng.choice(DIGITS)]
            elif roll < 0.6:
                batch += ["key", rng.choice(IGNORED_KEYS)]
            elif roll < 0.75:
                batch += ["mousedown" if rng.random() < 0.5 else "mouseup", rng.randint(1, 5)]
            else:
                batch += ["mousemove", rng.randint(0, 639), rng.randint(0, 479)]
            sent += 1
            if sent % BATCH == 0:
                viewer.xdotool(*batch)
                batch = []
                self.assertIsNone(viewer.proc.poll(), "the viewer died:\n" + viewer.stderr)
                samples.append(rss_kb(viewer.proc.pid) - baseline)
        for button in range(1, 6):
            batch += ["mouseup", button]
        viewer.xdotool(*batch)

        # Still answering: a known command gives its known line.
        marks = viewer.stdout.count("Setting isovalue to 77\n")
        viewer.type_keys("i77i")
        viewer.wait_for("^Setting isovalue to 77$", count=marks + 1, timeout=120)
        grown = rss_kb(viewer.proc.pid) - baseline
        self.assertEqual(viewer.quit(), 255)
        self.assertNotIn("ERROR: AddressSanitizer", viewer.stderr)
        self.assertNotIn("runtime error", viewer.stderr)
        trend = samples[::max(1, len(samples) // 10)]
        print("soak: %d events; resident memory after warm-up, kB: %s, at the end %+d" % (
            sent, " ".join("%+d" % kb for kb in trend), grown))
        # The driver's buffers come and go with the mode drawn, so the samples
        # swing over about 20 MB, and even a median follows the mix of modes;
        # the first third of the session still settles the driver's caches.  A
        # leak raises the floor: the least size in the last third may exceed
        # the least size in the middle third by less than that swing (a leaked
        # refill of the arrays alone would be 120 MB).
        third = max(1, len(samples) // 3)
        early = min(samples[third:2 * third])
        late = min(samples[2 * third:])
        self.assertLess(late - early, 16 * 1024, "resident memory kept growing")
        self.assertLess(grown, 64 * 1024, "resident memory grew by %d kB" % grown)
        self.assertGreaterEqual(sent, min(events, 500))


if __name__ == "__main__":
    harness.main()
