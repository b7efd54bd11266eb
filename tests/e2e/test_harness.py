"""The harness's screenshots show the frame after what the test waited for,
however late that frame comes."""
import os
import time

import harness

SLOW_FRAME = os.environ.get("VOXSURF_SLOW_FRAME", "")
RED, BLUE = (255, 0, 0), (0, 0, 255)


def agreeing_captures(viewer):
    """The rule this harness used before: a capture once two taken 0.15 s
    apart agree."""
    prev = viewer.capture()
    while True:
        time.sleep(0.15)
        cur = viewer.capture()
        if cur.rgb == prev.rgb:
            return cur
        prev = cur


class Screenshot(harness.ViewerTestCase):
    def test_a_frame_held_back_after_the_line_is_waited_for(self):
        # The old rule returns the old picture whenever its two captures fit in
        # the hold; on a machine too busy for that, hold longer and try again.
        hold = 0.5
        while True:
            slow = self.start(hold, program=SLOW_FRAME)
            self.assertEqual(slow.screenshot().pixel(320, 240), RED)
            slow.keys("n")
            slow.wait_for("^done, blue$")
            begun = time.monotonic()
            old_rule = agreeing_captures(slow)
            within_hold = time.monotonic() - begun < hold
            self.assertEqual(slow.screenshot().pixel(320, 240), BLUE)
            if within_hold:
                break
            slow.kill()
            hold *= 2
            self.assertLess(hold, 20, "captures never fit in the hold")
        self.assertEqual(old_rule.pixel(320, 240), RED)
        # Back to red: the same wait holds for every later line.
        slow.keys("n")
        slow.wait_for("^done, red$")
        self.assertEqual(slow.screenshot().pixel(320, 240), RED)


if __name__ == "__main__":
    harness.main()
