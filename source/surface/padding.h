// Samples padded with a layer below every level, so that every surface
// closes inside the padded volume (voxsurf-mesh --close).
#pragma once

#include <vector>

#include "surface/isosurface_walk.h"
#include "surface/surface_mesh.h"

// The least value of samples of `kind`, as its bytes: padding of it lies
// below every level, and interpolates to within an edge's 1/1024 of the border.
std::vector<unsigned char> least_sample(sample_kind kind);

// The dims[0] x dims[1] x dims[2] samples of `s` (x fastest) inside a layer
// one sample thick of least_sample: (dims[0] + 2) x (dims[1] + 2) x
// (dims[2] + 2) samples of the same kind, sample (i, j, k) at (i + 1, j + 1,
// k + 1).  No dimension may be above INT_MAX - 2 (checked).
std::vector<unsigned char> pad_samples(const walk_samples &s, const int dims[3]);

// A volume one sample thick along an axis (a scan of one slice) stands for a
// slab as thick as a sample: the surface of its padded samples (`mesh`, in
// the padded volume's indices; `dims` the volume's before padding), which
// closes right at the sample, gets its faces on that axis half a sample to
// either side of it instead.
void give_thin_axes_their_thickness(surface_mesh *mesh, const int dims[3]);
