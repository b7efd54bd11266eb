"""What each display mode draws, and how drags move the camera, read off screenshots."""
import harness
from camera import BLUE, GREEN, RED, axis_points, near

AXES = (RED, GREEN, BLUE)
POINT = (153, 0, 0)  # the unlit colour 0.6, 0, 0


def shades(image):
    """The distinct lit reds: g = b = 0, not an axis and not the unlit point colour."""
    return {r for r, g, b in zip(image.rgb[0::3], image.rgb[1::3], image.rgb[2::3])
            if g == 0 and b == 0 and r not in (0, 153, 255)}


def drawn(image):
    """Pixels that are neither background nor an axis."""
    return image.count(lambda r, g, b: (r, g, b) not in AXES and not harness.is_background(r, g, b))


class Modes(harness.ViewerTestCase):
    def test_each_mode_draws_as_it_should(self):
        vol = harness.make_volume(self.dir, "ball.vol", "sphere", 24, 24, 24)
        viewer = self.start(vol, "128")
        viewer.wait_for(r"done, \d+ array")

        surface = viewer.screenshot()
        self.assertGreater(drawn(surface), 2000)
        self.assertGreaterEqual(len(shades(surface)), 5, "a flat-shaded, lit surface")

        # Epsilon 20, then points.  The refill for the new epsilon comes with the
        # next frame: keys that arrive before it share one refill.
        viewer.type_keys("20e")
        viewer.wait_for(r"done, \d+ array", count=2)
        viewer.type_keys("p")
        viewer.wait_for(r"done, \d+ array", count=3)
        points = viewer.screenshot()
        self.assertGreater(points.count(lambda r, g, b: (r, g, b) == POINT), 2000)
        self.assertEqual(drawn(points), points.count(lambda r, g, b: (r, g, b) == POINT),
                         "points are unlit")

        viewer.type_keys("c")
        viewer.wait_for(r"done, \d+ array", count=4)
        cubes = viewer.screenshot()
        self.assertGreater(drawn(cubes), 2000)
        self.assertGreaterEqual(len(shades(cubes)), 3, "lit cube faces")

        # Without arrays: immediate cubes cover the same pixels as the array ones
        # (GLUT's cube has its own normals, so shades may differ by a step).
        viewer.type_keys("a")
        viewer.wait_for("^Stopped using arrays$")
        immediate = viewer.screenshot()
        mask = lambda image: {xy for xy in image.find(
            lambda r, g, b: (r, g, b) not in AXES and not harness.is_background(r, g, b))}
        self.assertLess(len(mask(immediate) ^ mask(cubes)), drawn(cubes) // 100)
        viewer.type_keys("p")
        self.assertEqual(viewer.screenshot().rgb, points.rgb)
        # The isosurface has no immediate path: only the axes remain.
        viewer.type_keys("s")
        only_axes = viewer.screenshot()
        self.assertEqual(drawn(only_axes), 0)
        self.assertGreater(only_axes.count(lambda r, g, b: (r, g, b) in AXES), 100)
        viewer.type_keys("a")
        viewer.wait_for(r"done, \d+ array", count=5)
        self.assertEqual(viewer.screenshot().rgb, surface.rgb)

    def test_culling_hides_the_clockwise_quads_of_array_cubes(self):
        # One selected voxel in the middle of a 3x3x3 volume, drawn as an array cube.
        voxels = [0] * 27
        voxels[13] = 128
        vol = harness.write_volume(self.dir, "one.vol", 3, 3, 3, voxels)
        viewer = self.start(vol, "128")
        viewer.wait_for(r"done, \d+ array")
        viewer.type_keys("c")
        viewer.wait_for(r"done, 24 array")
        # From the start camera (+x, -y, +z) the near faces are quads 6, 3 and 2,
        # counter-clockwise from outside; the far ones, seen from inside, too.
        front = viewer.screenshot()
        self.assertGreater(drawn(front), 5000)
        viewer.type_keys("b")
        viewer.wait_for("^Backface culling is now enabled$")
        self.assertEqual(viewer.screenshot().rgb, front.rgb)
        viewer.type_keys("b")
        viewer.wait_for("^Backface culling is now disabled$")
        # Turn to (-x, +y, -z): now every face the eye sees runs clockwise.
        viewer.drag(1, (100, 400), (460, 240))   # +90 degrees, elevation -20
        viewer.drag(1, (100, 240), (460, 240))   # +90 degrees
        behind = viewer.screenshot()
        self.assertGreater(drawn(behind), 5000)
        viewer.type_keys("b")
        viewer.wait_for("^Backface culling is now enabled$", count=2)
        self.assertEqual(drawn(viewer.screenshot()), 0)


class Drags(harness.ViewerTestCase):
    DIMS, SIZES = (40, 30, 20), (1.0, 2.0, 1.5)

    def assert_camera(self, viewer, distance, rot_z, azimuth, what):
        image = viewer.screenshot()
        points = axis_points(self.DIMS, self.SIZES, (0.25, 0.5, 0.75, 0.9), distance, rot_z,
                             azimuth)
        for colour, fraction, at in points:
            self.assertTrue(near(image, *at, colour), "%s: %s at %.0f%% not near %s" % (
                what, colour, fraction * 100, at))
        self.assertGreaterEqual(len(points), 3, what)

    def test_drags_follow_the_state_machine(self):
        vol = harness.write_volume(self.dir, "empty.vol", *self.DIMS, [0] * 24000, self.SIZES)
        viewer = self.start(vol, "255")
        viewer.wait_for(r"done, \d+ array")
        self.assert_camera(viewer, 80, 45, 20, "start")

        # A middle drag first rotates from the anchors' initial zeros.
        viewer.drag(2, (150, 150), (200, 100))
        self.assert_camera(viewer, 80, 50, 25, "middle drag")
        # 0.25 degree per pixel; the elevation stops at 89.99.
        viewer.drag(1, (300, 50), (340, 450))
        self.assert_camera(viewer, 80, 60, 89.99, "left drag down")
        viewer.drag(1, (300, 450), (300, 50))
        self.assert_camera(viewer, 80, 60, -10.01, "left drag up")

        # A right press during a left drag zooms; releasing the left does not end it.
        viewer.xdotool("mousemove", 300, 200, "mousedown", 1, "mousemove", 320, 200,
                       "mousemove", 340, 200, "mousedown", 3, "mousemove", 340, 190,
                       "mousemove", 340, 180, "mouseup", 1, "mousemove", 340, 170,
                       "mouseup", 3)
        self.assert_camera(viewer, 50, 70, -10.01, "left then right")

        # Zooming in past the eye stops at 0.01, and moving back grows from the anchor.
        viewer.xdotool("mousemove", 300, 400, "mousedown", 3, "mousemove", 300, 350,
                       "mousemove", 300, 300, "mousemove", 300, 360, "mousemove", 300, 420,
                       "mouseup", 3)
        self.assert_camera(viewer, 70, 70, -10.01, "zoom out after the limit")
        self.assertEqual(viewer.quit(), 255)


if __name__ == "__main__":
    harness.main()
