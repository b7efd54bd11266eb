// Smoothing of a label map's surfaces that keeps them where the voxels put
// them: the points of the voxel faces (extract_label_faces) move, each within
// its cell, the cube of the eight voxel centres about it, so that the
// boundary between any two labels stays between their voxels.
//
// The points move down the gradient of a curvature energy, as in constrained
// elastic surface nets (S. Gibson, "Constrained elastic surface nets", MERL
// TR-99-24, 1999), but of a higher order than Gibson's membrane energy, which
// shrinks every convex part until its cells stop it:
//  - along the surface, the thin-plate step (the umbrella operator applied
//    twice, as in Kobbelt et al., "Interactive multi-resolution modeling on
//    arbitrary meshes", SIGGRAPH 1998), which spreads the points evenly;
//  - across it, the umbrella of the mean curvature, the gradient of the
//    curvature's variation (Moreton and Séquin, "Functional optimization for
//    fair surface design", SIGGRAPH 1992), which is zero on spheres and
//    cylinders, so that round parts keep their radius.
// The steps are accelerated with momentum (heavy ball), and each is projected
// back into the cells.  A windowed-sinc filter before them (Taubin, Zhang and
// Golub, 1996) takes the staircase away in a few cheap steps, and sets the
// normals the descent moves across.  Then each label's enclosed volume is put back to what
// it was at the start (its voxels' volume, from the corners) by moving the points of each boundary
// between two labels along its normal, one offset per label solved over the labels' contacts (the
// background's is zero); and a face the steps turned to point into its own label has its points
// taken back towards their start, and at last to the voxel corners, until none does.
//
// A point between two labels moves on that one boundary; a point where three
// labels meet moves along the line where they meet; a point where four or
// more meet stays.  All labels share the points, so boundaries stay sealed.
#pragma once

#include <cstdint>
#include <vector>

#include "surface/label_faces.h"

// Where the points start and how far they may go, for surfaces whose points
// are known better than their voxels' corners (a level of samples, placed by
// interpolation): per point, x, y, z to start from, and the lowest and
// highest x, y, z it may take (within its cell).
struct smoothing_start {
    std::vector<float> positions;  // 3 per point
    std::vector<float> low, high;  // 3 per point
};

struct label_smoothing_counts {
    size_t points_held = 0;  // points taken back so that no face turns inward
};

// Smooths `surfaces`, as extract_label_faces made them from the dims[0] x
// dims[1] x dims[2] `labels`, in place, on up to `threads` threads (at least
// 1): the same points on every thread count.  The points start at the voxel
// corners and may take their whole cells, or start and stay as `start` says.
// Each label keeps the volume it enclosed at the start.
label_smoothing_counts smooth_label_surfaces(label_surfaces &surfaces, const uint32_t *labels,
                                             const int dims[3], int threads,
                                             const smoothing_start *start = nullptr);
