"""Keyboard commands and their output, as a user types them into the real window."""
import os
import random
import re

import harness

FILL = "Filling vertex/normal arrays... "
DONE = "done, %d array vertices used (1 per point, 4 per quad, 3 per triangle)\n"
FPS = re.compile(r"^\d+\.\d fps \(\d+\.\d{6} secs for 30 frames\)\n", re.M)

# Triangles per tetrahedron for each 4-bit above/not-above case.
TET_TRIANGLES = [0, 1, 1, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 1, 1, 0]
TET_ROWS = [(0, 1, 3, 7), (0, 2, 6, 7), (0, 1, 5, 7), (0, 2, 3, 7), (0, 4, 5, 7), (0, 4, 6, 7)]


def surface_triangles(nx, ny, nz, voxels, iso):
    total = 0
    for x in range(nx - 1):
        for y in range(ny - 1):
            for z in range(nz - 1):
                above = [voxels[(x + (c & 1)) + nx * ((y + (c >> 1 & 1)) + ny *
                                                      (z + (c >> 2 & 1)))] > iso
                         for c in range(8)]
                for row in TET_ROWS:
                    total += TET_TRIANGLES[sum(above[v] << b for b, v in enumerate(row))]
    return total


def selected(voxels, iso, eps):
    return sum(1 for v in voxels if abs(v - iso) <= eps)


class Session:
    """Sends keys and waits for the regenerations they cause, so the output
    order is fixed; collects what the viewer must have printed."""

    def __init__(self, viewer, dims, voxels):
        self.viewer, self.dims, self.voxels = viewer, dims, voxels
        self.iso, self.eps, self.mode, self.arrays = 128, 0, 2, True
        self.fills = 0
        self.expected = ""

    def fill_block(self):
        if self.mode == 2:
            n = surface_triangles(*self.dims, self.voxels, self.iso)
            block = FILL + "generated %d triangles\n" % n + DONE % (3 * n)
        else:
            k = selected(self.voxels, self.iso, self.eps)
            block = FILL + DONE % (k if self.mode == 0 else 24 * k)
        self.expected += block
        self.fills += 1
        self.viewer.wait_for(r"done, \d+ array vertices", count=self.fills)

    def press(self, keys, lines="", regenerates=False):
        """Types `keys`; `lines` is what they print before any regeneration."""
        self.viewer.type_keys(keys)
        self.expected += lines
        if regenerates:
            self.fill_block()
        elif lines:
            last = lines.splitlines()[-1]
            pattern = "^" + re.escape(last) + "$"
            self.viewer.wait_for(pattern, count=len(re.findall(pattern, self.expected, re.M)))

    def set_iso(self, keys, value):
        self.iso = value
        self.press(keys, "Setting isovalue to %d\n" % value, regenerates=self.arrays)

    def set_eps(self, keys, value):
        self.eps = value
        self.press(keys, "Setting epsilon to %d\n" % value, regenerates=self.arrays)

    def set_mode(self, key, mode):
        self.mode = mode
        self.press(key, regenerates=self.arrays)


class Controls(harness.ViewerTestCase):
    def test_scripted_session(self):
        rng = random.Random(5)
        dims = (10, 8, 6)
        voxels = [rng.randrange(256) for _ in range(10 * 8 * 6)]
        vol = harness.write_volume(self.dir, "rand.vol", *dims, voxels)
        viewer = self.start(vol, "128")
        s = Session(viewer, dims, voxels)
        s.expected = ("Reading %s\n10 x 8 x 6 voxels\nvoxel sizes: 1.000, 1.000, 1.000\n"
                      "Iso-value = 128\n" % vol)
        s.fill_block()

        s.set_iso("300i", 44)          # typed numbers wrap modulo 256
        s.set_iso("i", 0)              # nothing typed is 0
        s.press("1")                   # a digit survives other commands...
        s.set_mode("p", 0)
        s.set_iso("2i", 12)            # ...so this is 12
        s.set_iso("250i", 250)
        s.set_iso("]", 255)
        s.set_iso("]", 255)            # at the bound: same message, regenerated again
        s.set_iso("5i", 5)
        s.set_iso("[", 0)
        s.set_iso("[", 0)
        s.set_eps("254e", 254)
        s.set_eps("}", 255)
        s.set_eps("}", 255)
        s.set_eps("1e", 1)
        s.set_eps("{", 0)
        s.set_eps("{", 0)
        s.set_eps("99999999999e", 255)  # 99999999999 mod 2^32 = 1215752191, mod 256 = 255
        s.set_iso("128i", 128)
        s.set_eps("9e", 9)
        s.set_mode("c", 1)
        s.set_mode("s", 2)
        s.press("a", "Stopped using arrays\n")
        s.press("a", "Now using arrays\n")   # nothing was stale: no regeneration
        s.press("b", "Backface culling is now enabled\n")
        s.press("b", "Backface culling is now disabled\n")
        # Keys without a command print nothing; the next command shows it.
        viewer.keys("Q", "P", "Escape", "Left", "F1", "x")
        s.press("a", "Stopped using arrays\n")
        s.arrays = False
        s.set_iso("]", 138)            # stale, but not refilled while arrays are off
        s.set_mode("p", 0)
        s.arrays = True
        s.press("a", "Now using arrays\n", regenerates=True)

        viewer.keys("f")
        viewer.wait_for(FPS.pattern, count=2)
        viewer.keys("f")
        s.press("b", "Backface culling is now enabled\n")
        self.assertEqual(viewer.quit(), 255)

        out = viewer.stdout
        reports = FPS.findall(out)
        self.assertGreaterEqual(len(reports), 2)
        self.assertEqual(FPS.sub("", out), s.expected)
        self.assertEqual(viewer.stderr, "")

    def test_a_surface_beyond_the_arrays_says_how_much_is_missing(self):
        # 53^3 alternating voxels: 1,687,296 triangles, 5,061,888 vertices.
        vol = harness.make_volume(self.dir, "checker.vol", "checker", 53, 53, 53)
        viewer = self.start(vol, "128")
        out = viewer.wait_for(r"^done, ", timeout=300)
        self.assertTrue(out.endswith(
            FILL + "generated 1687296 triangles\n"
            "WARNING: 61888 vertices did not fit in the arrays (room for 5000000); "
            "the picture is incomplete\n"
            "to see the whole surface, write it complete: voxsurf-mesh %s 128 OUT.stl; or view "
            "a coarser volume, made from the scan with voxsurf-import --fit 128\n" % vol +
            DONE % 5000000), out)
        self.assertEqual(viewer.quit(), 255)

    def test_points_and_cubes_beyond_the_arrays_warn_on_a_line_of_their_own(self):
        # 172^3 voxels all at the iso-value: 5,088,448 points, 24 times as many cube vertices.
        vol = harness.make_volume(self.dir, "full.vol", "constant", 172, 172, 172, "--value", 128)
        viewer = self.start(vol, "128")
        viewer.wait_for(r"^done, ")
        for fills, key, dropped in ((2, "c", 24 * 172**3 - 5000000), (3, "p", 172**3 - 5000000)):
            with self.subTest(key=key):
                viewer.type_keys(key)
                out = viewer.wait_for(r"^done, ", count=fills, timeout=300)
                self.assertTrue(out.endswith(
                    FILL + "\nWARNING: %d vertices did not fit in the arrays (room for 5000000); "
                    "the picture is incomplete\n" % dropped + DONE % 5000000), out)
        self.assertEqual(viewer.quit(), 255)

    def test_a_volume_file_changed_on_disk_keeps_the_arrays_it_has(self):
        vol = harness.make_volume(self.dir, "changing.vol", "sphere", 24, 24, 24)
        viewer = self.start(vol, "128")
        viewer.wait_for(r"^done, ")
        # Rewritten in place by another program: the voxels not yet read
        # would be another file's, under the header read at the start.
        with open(vol, "r+b") as f:
            f.seek(-100, os.SEEK_END)
            f.write(bytes(100))
        viewer.type_keys("]")
        out = viewer.wait_for(r"^The volume file changed on disk after it was loaded: the arrays "
                              r"are kept as they were$")
        self.assertEqual(out.count(FILL), 1)
        self.assertEqual(viewer.quit(), 255)


if __name__ == "__main__":
    harness.main()
