"""The window: title, size, fixed state, and what the start camera shows."""
import harness
from camera import BLUE, GREEN, RED, axis_points, near


class Window(harness.ViewerTestCase):
    # An empty volume (nothing above 255) leaves only the axes on screen.
    DIMS, SIZES = (40, 30, 20), (1.0, 2.0, 1.5)

    def setUp(self):
        self.vol = harness.write_volume(self.dir, "empty.vol", *self.DIMS,
                                        [0] * (40 * 30 * 20), self.SIZES)

    def test_title_size_and_position(self):
        viewer = self.start(self.vol, "255")
        viewer.wait_for("^done, ")
        win = viewer.window()
        self.assertEqual(viewer.xdotool("getwindowname", win).strip(), "OpenGL Framework")
        geometry = viewer.xdotool("getwindowgeometry", win)
        self.assertIn("Position: 0,0", geometry)
        self.assertIn("Geometry: 640x480", geometry)

    def test_axes_land_where_the_camera_formulas_put_them(self):
        viewer = self.start(self.vol, "255")
        viewer.wait_for("^done, ")
        image = viewer.screenshot()
        self.assertEqual((image.width, image.height), (640, 480))
        for corner in ((0, 0), (639, 0), (0, 479), (639, 479)):
            self.assertEqual(image.pixel(*corner), harness.BACKGROUND, corner)

        distance = 2 * self.DIMS[0] * self.SIZES[0]
        points = axis_points(self.DIMS, self.SIZES, (0.2, 0.4, 0.6, 0.8, 0.95), distance)
        for colour, fraction, (x, y) in points:
            self.assertTrue(near(image, x, y, colour),
                            "%s at %.0f%% of its axis, expected near (%.1f, %.1f)" %
                            (colour, fraction * 100, x, y))
        for colour in (RED, GREEN, BLUE):
            self.assertGreaterEqual(sum(1 for p in points if p[0] == colour), 3, colour)
        # Only background and the three pure axis colours: the axes are unlit.
        others = image.count(lambda r, g, b: (r, g, b) not in (RED, GREEN, BLUE) and
                             not harness.is_background(r, g, b))
        self.assertEqual(others, 0)

    def test_zero_height_window_does_not_break_the_frame(self):
        viewer = self.start(self.vol, "255")
        viewer.wait_for("^done, ")
        win = viewer.window()
        viewer.xdotool("windowsize", win, 320, 0, check=False)
        viewer.xdotool("windowsize", win, 640, 480)
        image = viewer.screenshot()
        self.assertEqual(image.pixel(0, 0), harness.BACKGROUND)
        self.assertEqual(viewer.quit(), 255)


if __name__ == "__main__":
    harness.main()
