"""Where the viewer's camera puts a world point on the screen, from its formulas."""
import math
import struct


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


PI = 3.1415926535


def project(point, nxyz, sizes, cam_distance, rot_z=45.0, azimuth=20.0, width=640, height=480):
    """Window pixel (x, y from the top) of a world point, or None if behind the eye."""
    (nx, ny, nz), (sx, sy, sz) = nxyz, sizes
    beta = f32(f32(azimuth) / 180 * PI)
    gamma = f32(f32(rot_z) / 180 * PI)
    t = f32(cam_distance * math.cos(beta))
    eye = (f32(t * math.cos(gamma)), f32(-t * math.sin(gamma)), f32(cam_distance * math.sin(beta)))
    centre = (f32(0.5 * nx * sx), f32(0.5 * ny * sy), f32(0.5 * nz * sz))
    q = [point[i] - centre[i] - eye[i] for i in range(3)]

    def norm(v):
        length = math.sqrt(sum(c * c for c in v))
        return [c / length for c in v]

    def cross(a, b):
        return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]

    f = norm([-c for c in eye])
    s = norm(cross(f, [0, 0, 1]))
    u = cross(s, f)
    xe = sum(s[i] * q[i] for i in range(3))
    ye = sum(u[i] * q[i] for i in range(3))
    ze = -sum(f[i] * q[i] for i in range(3))
    if ze >= 0:
        return None
    focal = 1 / math.tan(math.radians(22.5))
    aspect = width / height
    x_ndc = focal / aspect * xe / -ze
    y_ndc = focal * ye / -ze
    return ((x_ndc + 1) / 2 * width, height - (y_ndc + 1) / 2 * height)


RED, GREEN, BLUE = (255, 0, 0), (0, 255, 0), (0, 0, 255)


def axis_points(nxyz, sizes, fractions, *camera):
    """(colour, fraction, (x, y)) for points at `fractions` of each axis's length
    that land inside the window (3 pixels from its edges) under `camera`
    (distance, rot_z, azimuth)."""
    (nx, ny, nz), (sx, sy, sz) = nxyz, sizes
    ends = {RED: (nx * sx, 0, 0), GREEN: (0, ny * sy, 0), BLUE: (0, 0, nz * sz)}
    out = []
    for colour, end in ends.items():
        for fraction in fractions:
            at = project([c * fraction for c in end], nxyz, sizes, *camera)
            if at is not None and 3 <= at[0] < 637 and 3 <= at[1] < 477:
                out.append((colour, fraction, at))
    return out


def near(image, x, y, colour, radius=2):
    """Whether `colour` is within `radius` pixels of (x, y)."""
    for dy in range(-radius, radius + 1):
        for dx in range(-radius, radius + 1):
            px, py = int(round(x)) + dx, int(round(y)) + dy
            if 0 <= px < image.width and 0 <= py < image.height and \
                    image.pixel(px, py) == colour:
                return True
    return False
