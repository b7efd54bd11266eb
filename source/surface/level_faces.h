// The surface at one level of samples as the faces of the voxels above it,
// for smoothing: the voxels above the level are one label, and each point
// starts where the samples put the surface (the mean of the level's crossings
// on its cell's edges, by linear interpolation), free to move within its
// cell as far as the samples leave its place open.  Along an edge whose
// samples go on rising and falling beyond it, as a smooth field's do, the
// crossing is known and the point kept near it; along one whose samples
// stop at the edge, as a mask's do, it may lie anywhere on it.
#pragma once

#include <cstdint>
#include <vector>

#include "surface/isosurface_walk.h"
#include "surface/label_faces.h"
#include "surface/label_smoothing.h"

struct level_faces {
    std::vector<uint32_t> inside;  // 1 for each sample above the level, x fastest
    label_surfaces surfaces;       // label 1: the faces about the samples above
    smoothing_start start;         // where its points start and may go
};

// The level faces of the dims[0] x dims[1] x dims[2] `samples`, on up to
// `threads` threads.  The volume's outside counts as below the level, so
// the surface is closed.
level_faces extract_level_faces(const walk_samples &samples, const int dims[3], int threads);
