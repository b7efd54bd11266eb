"""The label surfaces' accuracy against the truth, beside a Slicer-like VTK
pipeline's: the tests' map of two half-balls in a shell and a torus (1 mm
voxels), voxsurf-mesh --labels --smooth to PLY, and VTK's discrete flying
edges over the labels with windowed sinc (20 iterations, pass band 0.01,
non-manifold smoothing and normalised coordinates on, boundary and feature
edges off), both measured as the RMS distance of their points to the true
boundary of their label; then the torus at other places, voxsurf alone.

`label_accuracy.py BUILD` (needs python3-vtk9 for the VTK column)."""
import math
import os
import subprocess
import sys
import tempfile

import nibabel
import numpy

build = sys.argv[1]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import test_labels as T  # noqa: E402  (the truth and the readers)

MESH = os.path.join(build, "voxsurf-mesh")
folder = tempfile.mkdtemp(prefix="voxsurf-label-accuracy-")


def ours(labels):
    source, out = os.path.join(folder, "map.nii"), os.path.join(folder, "map.ply")
    nibabel.save(nibabel.Nifti1Image(labels.astype(numpy.uint8), numpy.eye(4)), source)
    subprocess.run([MESH, "--force", "--labels", "--smooth", source, out], check=True,
                   stdout=subprocess.DEVNULL)
    positions, faces, face_labels, _ = T.read_label_ply(out)
    rms = {}
    for label in (1, 2, 3, 7):
        used = positions[numpy.unique(faces[face_labels == label])]
        rms[label] = math.sqrt((T.boundary(label, used)[0] ** 2).mean())
    return rms


def vtk_pipeline(labels):
    try:
        import vtk
        from vtk.util import numpy_support
    except ImportError:
        return None
    image = vtk.vtkImageData()
    image.SetDimensions(*labels.shape)
    scalars = numpy_support.numpy_to_vtk(labels.transpose(2, 1, 0).ravel().astype(numpy.uint8),
                                         deep=True, array_type=vtk.VTK_UNSIGNED_CHAR)
    image.GetPointData().SetScalars(scalars)
    edges = vtk.vtkDiscreteFlyingEdges3D()
    edges.SetInputData(image)
    for i, v in enumerate((1, 2, 3, 7)):
        edges.SetValue(i, v)
    edges.ComputeScalarsOn()
    edges.ComputeNormalsOff()
    edges.ComputeGradientsOff()
    smooth = vtk.vtkWindowedSincPolyDataFilter()
    smooth.SetInputConnection(edges.GetOutputPort())
    smooth.SetNumberOfIterations(20)
    smooth.SetPassBand(0.01)
    smooth.NonManifoldSmoothingOn()
    smooth.NormalizeCoordinatesOn()
    smooth.BoundarySmoothingOff()
    smooth.FeatureEdgeSmoothingOff()
    smooth.Update()
    out = smooth.GetOutput()
    points = numpy_support.vtk_to_numpy(out.GetPoints().GetData()).astype(float)
    point_labels = numpy_support.vtk_to_numpy(out.GetPointData().GetScalars())
    return {label: math.sqrt((T.boundary(label, points[point_labels == label])[0] ** 2).mean())
            for label in (1, 2, 3, 7)}


def truth_map(torus):
    T.TORUS = numpy.array(torus)
    ijk = numpy.stack(numpy.meshgrid(*[numpy.arange(96)] * 3, indexing="ij"), -1)
    return T.truth(ijk.reshape(-1, 3).astype(float)).reshape(96, 96, 96)


names = {1: "half-ball 1", 2: "half-ball 2", 3: "shell", 7: "torus"}
labels = truth_map((18.0, 18.0, 78.0))
a, b = ours(labels), vtk_pipeline(labels)
print("RMS distance to the true boundary (voxels), the tests' map:", file=sys.stderr)
print("  %-12s %8s %12s" % ("label", "voxsurf", "Slicer-like"), file=sys.stderr)
for label, name in names.items():
    print("  %-12s %8.4f %12s" % (name, a[label], "%.4f" % b[label] if b else "(no VTK)"),
          file=sys.stderr)
print("the torus elsewhere (its centre in voxels), voxsurf:", file=sys.stderr)
for place in ((17.5, 17.5, 77.5), (18.3, 18.3, 78.2), (17.8, 17.8, 77.1), (18.6, 18.6, 78.9),
              (17.2, 17.2, 78.4)):
    print("  (%.1f, %.1f, %.1f) %8.4f" % (*place, ours(truth_map(place))[7]), file=sys.stderr)
