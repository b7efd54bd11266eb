#!/usr/bin/python3
"""Writes a CT-like DICOM series of known geometry: air, a soft-tissue body and
a bone ball whose 300 HU surface is a sphere of known centre and radius.

    make_ct_series.py FOLDER [--size NX NY NZ] [--spacing SX SY SZ]
                      [--orientation XX XY XZ YX YY YZ] [--origin X Y Z]
                      [--ball X Y Z R] [--seed S] [--round-positions MM]
                      [--names-in-order] [--tilt DEGREES]

Sizes count columns, rows and slices; --spacing is the column and row spacing
and the distance between slices, in mm; --orientation is
ImageOrientationPatient (rows, then columns); --origin is the first slice's
ImagePositionPatient; --ball the ball's centre in patient coordinates (LPS, as
DICOM's) and radius, in mm.  The bone ball rises by 700 HU per mm through
300 HU at its radius, so that linear interpolation finds its surface exactly;
slices are stored int16 with intercept -1024, under shuffled file names.  The
seed makes the noise and the names reproducible; --names-in-order names the
files in slice order instead.  --round-positions writes ImagePositionPatient
rounded to multiples of MM, as some scanners do.  --tilt tilts the gantry:
the slices' plane turns by DEGREES about the rows' direction while the slices
still step by the third spacing along the untilted normal (the table), as
GantryDetectorTilt says.  Prints the ball's centre.
"""
import argparse
import copy
import os
import random

import numpy
import pydicom
from pydicom.data import get_testdata_file
from pydicom.uid import generate_uid


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("folder")
    p.add_argument("--size", type=int, nargs=3, default=(128, 128, 40))
    p.add_argument("--spacing", type=float, nargs=3, default=(0.7, 0.7, 1.5))
    p.add_argument("--orientation", type=float, nargs=6, default=(1, 0, 0, 0, 1, 0))
    p.add_argument("--origin", type=float, nargs=3, default=(-40, -40, -20))
    p.add_argument("--ball", type=float, nargs=4, default=None)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--round-positions", type=float, default=0)
    p.add_argument("--names-in-order", action="store_true")
    p.add_argument("--tilt", type=float, default=0)
    return p.parse_args()


def main():
    a = parse()
    nx, ny, nz = a.size
    row = numpy.array(a.orientation[:3], float)
    col = numpy.array(a.orientation[3:], float)
    row /= numpy.linalg.norm(row)
    col /= numpy.linalg.norm(col)
    normal = numpy.cross(row, col)
    # The table's direction stays; the plane tilts about the rows.
    table = normal
    tilt = numpy.radians(a.tilt)
    col = col * numpy.cos(tilt) + normal * numpy.sin(tilt)
    normal = numpy.cross(row, col)
    origin = numpy.array(a.origin, float)
    sx, sy, sz = a.spacing
    extent = origin + row * sx * (nx - 1) + col * sy * (ny - 1) + table * sz * (nz - 1)
    middle = (origin + extent) / 2
    if a.ball is None:
        # Off the middle, so that a misplaced or mirrored surface shows.
        centre = (origin + middle * 3) / 4
        radius = min(sx * nx, sy * ny, sz * nz) / 6
    else:
        centre, radius = numpy.array(a.ball[:3]), a.ball[3]
    half_axes = numpy.array([sx * nx, sy * ny, sz * nz]) * 0.45
    rng = numpy.random.default_rng(a.seed)
    template = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
    os.makedirs(a.folder, exist_ok=True)
    names = list(range(nz))
    if not a.names_in_order:
        random.Random(a.seed).shuffle(names)
    series = generate_uid()
    i, j = numpy.meshgrid(numpy.arange(nx), numpy.arange(ny), indexing="xy")
    for k in range(nz):
        position = origin + table * sz * k
        # Patient coordinates of every pixel of the slice: rows go along `row`.
        p = (position[None, None, :] + i[..., None] * sx * row + j[..., None] * sy * col)
        # The body: an ellipsoid of soft tissue about the middle, in slice axes.
        local = numpy.stack([numpy.dot(p - middle, row), numpy.dot(p - middle, col),
                             numpy.dot(p - middle, normal)], axis=-1)
        body = (local / half_axes) ** 2
        hu = numpy.where(body.sum(axis=-1) <= 1, 40.0, -1000.0)
        hu += rng.normal(0, 5, hu.shape)
        distance = numpy.linalg.norm(p - centre, axis=-1)
        hu = numpy.maximum(hu, numpy.clip(300 + 700 * (radius - distance), -1000, 1000))
        ds = copy.deepcopy(template)
        ds.Rows, ds.Columns = ny, nx
        ds.PixelSpacing = [sy, sx]
        ds.SliceThickness = sz * numpy.cos(tilt)
        if a.tilt:
            ds.GantryDetectorTilt = -a.tilt
        ds.ImageOrientationPatient = [float(v) for v in (*row, *col)]
        ds.ImagePositionPatient = [float(v) for v in position]
        if a.round_positions > 0:
            stored = numpy.round(position / a.round_positions) * a.round_positions
            ds.ImagePositionPatient = [float("%.6g" % v) for v in stored]
        ds.SeriesInstanceUID = series
        ds.SOPInstanceUID = generate_uid()
        ds.InstanceNumber = k + 1
        ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
        ds.PixelData = numpy.round(hu + 1024).astype("<i2").tobytes()
        ds.save_as(os.path.join(a.folder, "slice%04d.dcm" % names[k]))
    print("ball %.6f %.6f %.6f radius %.6f" % (*centre, radius))


if __name__ == "__main__":
    main()
