/*
 * Counts, cleans, simplifies and places indexed triangle meshes, whose triangles are triples of
 * vertex numbers. Connectivity is read from shared vertex numbers alone, so vertices at the same
 * position but with different numbers are not joined. Simplification is the centre: it runs the
 * simplifier on the input again and again, checks each result for pinches, flat triangles and
 * crossings, and locks the vertices near them for the next attempt. During those attempts the
 * result keeps the input's vertex numbering, which the locks depend on; unused vertices are
 * dropped only at the end. Functions that remove triangles compact the index list in place and
 * keep the order of the rest.
 */
#include "surface/mesh_operations.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "surface/isosurface_walk.h"
#include "surface/self_intersections.h"
#include "surface/triangle_grid.h"
#include "util/check.h"
#include "util/dvec3.h"
#include "util/parallel.h"

namespace {

// Follows parents up to the vertex that is its own parent. On the way each visited entry is
// pointed at its grandparent, which shortens later walks and is why `parent` is changed: in the
// chain 3, 2, 1, 0 a search from 3 leaves 3 pointing at 1.
uint32_t root_of(std::vector<uint32_t> &parent, uint32_t v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

}  // namespace

namespace {

// The component of each triangle, as the root vertex of its union of
// triangles that share vertices; and how many triangles each root has.
std::vector<uint32_t> component_roots(const surface_mesh &mesh, std::vector<uint32_t> *size) {
    const size_t vertices = mesh.vertex_count(), triangles = mesh.triangle_count();
    std::vector<uint32_t> parent(vertices);
    std::iota(parent.begin(), parent.end(), 0u);
    const fresh_vector<uint32_t> &ix = mesh.indices;
    for (size_t t = 0; t < triangles; ++t) {
        const uint32_t a = root_of(parent, ix[3 * t]);
        for (int q = 1; q < 3; ++q) {
            const uint32_t b = root_of(parent, ix[3 * t + q]);
            // The other root goes under a, so a stays a root and need not be looked up again for
            // the third corner.
            if (a != b) parent[b] = a;
        }
    }
    std::vector<uint32_t> roots(triangles);
    // Indexed by vertex, but only roots get a count; other vertices, and those without triangles,
    // stay at 0.
    size->assign(vertices, 0);
    for (size_t t = 0; t < triangles; ++t) {
        // Roots are read in a second pass, because a later triangle may have put an earlier root
        // under another.
        roots[t] = root_of(parent, ix[3 * t]);
        ++(*size)[roots[t]];
    }
    return roots;
}

// Attempts are numbered from 0, so the simplifier runs at most nine times.
constexpr int kMostAttempts = 8;

}  // namespace

size_t count_components(const surface_mesh &mesh) {
    std::vector<uint32_t> size;
    const std::vector<uint32_t> roots = component_roots(mesh, &size);
    size_t components = 0;
    // Only a root that has triangles counts, so vertices used by none do not add components.
    for (uint32_t n : size) components += n > 0;
    return components;
}

// Returns how many components there were before the others were removed, and 0 for an empty mesh.
size_t keep_largest_component(surface_mesh *mesh) {
    const size_t triangles = mesh->triangle_count();
    if (triangles == 0) return 0;
    std::vector<uint32_t> size;
    const std::vector<uint32_t> roots = component_roots(*mesh, &size);
    // The first largest met wins.
    size_t components = 0;
    uint32_t most = 0;
    for (uint32_t n : size) {
        components += n > 0;
        most = std::max(most, n);
    }
    uint32_t best = 0;
    // Between components of equal size, the one with the earliest triangle in the list wins,
    // whatever its root's number. Some triangle always matches, since the list is not empty here.
    for (size_t t = 0; t < triangles; ++t) {
        best = roots[t];
        if (size[best] == most) break;
    }
    size_t kept = 0;
    for (size_t t = 0; t < triangles; ++t) {
        if (roots[t] != best) continue;
        // kept never passes t, so no triangle is overwritten before it has been read.
        std::copy(&mesh->indices[3 * t], &mesh->indices[3 * t] + 3, &mesh->indices[3 * kept]);
        ++kept;
    }
    mesh->indices.resize(3 * kept);
    drop_unused_vertices(mesh);
    return components;
}

// Works in three steps: mark the used vertices, number them in their old order while moving their
// positions down, then rewrite the indices. With vertices 1, 3 and 4 used of five, they become 0,
// 1 and 2. The indices must come last, as they still hold the old numbers that `number` is looked
// up by.
void drop_unused_vertices(surface_mesh *mesh) {
    constexpr uint32_t kUnused = 0xFFFFFFFFu;
    std::vector<uint32_t> number(mesh->vertex_count(), kUnused);
    for (uint32_t v : mesh->indices) number[v] = 0;
    uint32_t next = 0;
    for (size_t v = 0; v < number.size(); ++v) {
        if (number[v] == kUnused) continue;
        number[v] = next;
        std::copy(&mesh->positions[3 * v], &mesh->positions[3 * v] + 3,
                  &mesh->positions[3 * static_cast<size_t>(next)]);
        ++next;
    }
    mesh->positions.resize(3 * static_cast<size_t>(next));
    for (uint32_t &v : mesh->indices) v = number[v];
}

uint64_t count_boundary_edges(const surface_mesh &mesh) {
    // The edges leaving each vertex, as lists of their far ends.
    const size_t vertices = mesh.vertex_count(), triangles = mesh.triangle_count();
    // Counts are stored one place up, so that after the running sum start[a] to start[a + 1] is
    // the range of the edges leaving a.
    std::vector<size_t> start(vertices + 1, 0);
    for (size_t t = 0; t < triangles; ++t) {
        for (int q = 0; q < 3; ++q) ++start[mesh.indices[3 * t + q] + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<uint32_t> far(3 * triangles);
    // A moving write position per vertex; `start` itself must stay as it is for the search below.
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t t = 0; t < triangles; ++t) {
        for (int q = 0; q < 3; ++q) {
            far[fill[mesh.indices[3 * t + q]]++] = mesh.indices[3 * t + (q + 1) % 3];
        }
    }
    uint64_t open = 0;
    for (size_t a = 0; a < vertices; ++a) {
        for (size_t e = start[a]; e < start[a + 1]; ++e) {
            const uint32_t b = far[e];
            const auto from_b = far.begin() + start[b], end_b = far.begin() + start[b + 1];
            // An edge from a to b is closed when some triangle runs it from b to a, as neighbours
            // of the same winding do. A lone triangle gives 3; two triangles that run a shared
            // edge in the same direction leave it open for both.
            if (std::find(from_b, end_b, static_cast<uint32_t>(a)) == end_b) ++open;
        }
    }
    return open;
}

uint64_t count_edges_on_box(const surface_mesh &mesh, const float lo[3], const float hi[3],
                            int threads) {
    // The triangles in ranges, one per thread; the counts add up.
    const size_t triangles = mesh.triangle_count();
    // A thread is added only for each 65536 triangles: 200000 triangles use at most three, and
    // small meshes run on one.
    threads = static_cast<int>(std::max<size_t>(1, std::min<size_t>(threads, triangles / 65536)));
    std::vector<uint64_t> open(threads, 0);
    const float *p = mesh.positions.data();
    run_on_threads(threads, [&](int t) {
        uint64_t n = 0;
        // Each range ends where the next begins, so every triangle is counted once whatever the
        // remainder.
        for (size_t i = triangles * t / threads; i < triangles * (t + 1) / threads; ++i) {
            for (int q = 0; q < 3; ++q) {
                const float *a = p + 3 * size_t(mesh.indices[3 * i + q]);
                const float *b = p + 3 * size_t(mesh.indices[3 * i + (q + 1) % 3]);
                for (int axis = 0; axis < 3; ++axis) {
                    // Both ends must lie on the same plane of the box, compared exactly, so the
                    // positions must hold the very values of lo and hi.
                    if ((a[axis] == lo[axis] && b[axis] == lo[axis]) ||
                        (a[axis] == hi[axis] && b[axis] == hi[axis])) {
                        ++n;
                        // An edge along a border of the box lies on two planes but counts once. An
                        // edge shared by two triangles still counts for each of them.
                        break;
                    }
                }
            }
        }
        // The count is kept in a local and stored once, in this thread's own slot.
        open[t] = n;
    });
    return std::accumulate(open.begin(), open.end(), uint64_t(0));
}

namespace {

// The vertices of the mesh's edges shared by more than two triangles, and
// its pinched vertices.
std::vector<uint32_t> pinch_points(const surface_mesh &mesh, edge_census *census) {
    *census = edge_census{};
    const size_t triangles = mesh.triangle_count();
    std::vector<uint64_t> edges;
    edges.reserve(3 * triangles);
    for (size_t t = 0; t < triangles; ++t) {
        for (int q = 0; q < 3; ++q) {
            // The smaller number goes in the high half, so both directions of an edge give one
            // key: 7 to 2 and 2 to 7 are both 2 << 32 | 7. Sorting then puts all uses of an edge
            // side by side.
            const uint64_t a = mesh.indices[3 * t + q], b = mesh.indices[3 * t + (q + 1) % 3];
            edges.push_back(std::min(a, b) << 32 | std::max(a, b));
        }
    }
    std::sort(edges.begin(), edges.end());
    std::vector<uint32_t> points;
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        while (j < edges.size() && edges[j] == edges[i]) ++j;
        const size_t n = j - i;
        if (n == 1) ++census->open;
        if (n == 2) ++census->shared;
        if (n > 2) {
            ++census->over_shared;
            // Both ends are listed. The same vertex may come up again through another edge or as
            // pinched below, so the list can hold duplicates.
            points.push_back(static_cast<uint32_t>(edges[i] >> 32));
            points.push_back(static_cast<uint32_t>(edges[i] & 0xFFFFFFFFu));
        }
        i = j;
    }
    // A vertex's triangles, joined where two share an edge at the vertex,
    // make one fan at a manifold vertex.
    const size_t vertices = mesh.vertex_count();
    std::vector<size_t> start(vertices + 1, 0);
    for (uint32_t v : mesh.indices) ++start[v + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    // The triangles at each vertex in one array, in the ranges that `start` gives.
    std::vector<uint32_t> around(mesh.indices.size());
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t t = 0; t < triangles; ++t) {
        for (int q = 0; q < 3; ++q) around[fill[mesh.indices[3 * t + q]]++] = uint32_t(t);
    }
    std::vector<uint32_t> parent;
    for (size_t v = 0; v < vertices; ++v) {
        const size_t n = start[v + 1] - start[v];
        // With fewer than two triangles there is nothing to be split into fans.
        if (n < 2) continue;
        parent.resize(n);
        std::iota(parent.begin(), parent.end(), 0u);
        // Two triangles at v share an edge when they share another vertex.
        for (size_t a = 0; a < n; ++a) {
            // Every pair of triangles about the vertex is compared, so the cost grows with the
            // square of their number.
            const uint32_t *ta = &mesh.indices[3 * size_t(around[start[v] + a])];
            for (size_t b = a + 1; b < n; ++b) {
                const uint32_t *tb = &mesh.indices[3 * size_t(around[start[v] + b])];
                bool joined = false;
                for (int p = 0; p < 3 && !joined; ++p) {
                    if (ta[p] == v) continue;
                    for (int q = 0; q < 3; ++q) joined = joined || ta[p] == tb[q];
                }
                // Joins the two triangles' groups by their places in this vertex's range, not by
                // triangle number.
                if (joined) parent[root_of(parent, uint32_t(a))] = root_of(parent, uint32_t(b));
            }
        }
        // Each remaining root is one fan. Two cones that touch only at their tips give two fans
        // there, although each of their edges is shared properly.
        size_t fans = 0;
        for (size_t a = 0; a < n; ++a) fans += root_of(parent, uint32_t(a)) == a;
        if (fans > 1) {
            ++census->pinched_vertices;
            points.push_back(static_cast<uint32_t>(v));
        }
    }
    return points;
}

}  // namespace

namespace {

// The triangles of no area: their corners on one line.
std::vector<uint32_t> flat_triangles(const surface_mesh &mesh) {
    std::vector<uint32_t> flat;
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        const uint32_t *v = &mesh.indices[3 * t];
        const dvec3 a = to_dvec3(&mesh.positions[3 * size_t(v[0])]);
        const dvec3 n = cross(to_dvec3(&mesh.positions[3 * size_t(v[1])]) - a,
                              to_dvec3(&mesh.positions[3 * size_t(v[2])]) - a);
        // Only an area of exactly zero counts, so thin slivers stay. A triangle that names a
        // vertex twice is found too.
        if (dot(n, n) == 0) flat.push_back(static_cast<uint32_t>(t));
    }
    return flat;
}

}  // namespace

// Each attempt starts again from the input mesh with more vertices locked, never from the last
// attempt's result. The loop ends when an attempt shows no fault at a vertex that was still free,
// or after the last attempt, when the one with the fewest faults is used.
simplify_result simplify_mesh(surface_mesh *mesh, double ratio, int threads) {
    VOXSURF_CHECK(mesh != nullptr);
    VOXSURF_CHECK(ratio > 0 && ratio <= 1);
    simplify_result result;
    result.triangles_before = mesh->triangle_count();
    // The simplifier counts indices, not triangles: a ratio of 0.25 on 1000 triangles gives 250
    // triangles, so 750.
    const size_t target = 3 * static_cast<size_t>(std::llround(ratio * mesh->triangle_count()));
    // A relative error of 1 is the whole mesh's extent: no bound at all, so
    // the simplifier stops at the target count alone.
    constexpr float kNoErrorBound = 1.0f;
    edge_census before;
    const std::vector<uint32_t> pinched_before = pinch_points(*mesh, &before);
    // Pinches the input already has are not held against the simplifier.
    std::vector<bool> was_pinched(mesh->vertex_count(), false);
    for (uint32_t v : pinched_before) was_pinched[v] = true;

    // Vertices to keep: each is given a copy per triangle corner, so that all
    // its edges are borders, which the simplifier leaves in place.  Those of
    // pairs that cross already stay as they are.
    std::vector<bool> locked(mesh->vertex_count(), false);
    // The triangle's corners are used as input vertex numbers, so m must be the input or a mesh
    // that shares its numbering, as `out` does.
    auto lock_triangle = [&](const surface_mesh &m, uint32_t t) {
        for (int q = 0; q < 3; ++q) locked[m.indices[3 * size_t(t) + q]] = true;
    };
    for (const auto &[a, b] : crossing_pairs(*mesh, threads)) {
        lock_triangle(*mesh, a);
        lock_triangle(*mesh, b);
    }
    surface_mesh out;
    out.positions = mesh->positions;
    // Once the first attempt has shown how far the ratio takes the surface,
    // no attempt goes further anywhere: the vertices kept do not make it
    // simplify the rest more.
    float bound = kNoErrorBound;
    // Pairs compare by their first member first, so one crossing or pinch fewer outweighs any
    // number of flat triangles.
    std::pair<size_t, size_t> best_faults;  // crossings and pinches, then flat triangles
    std::vector<uint32_t> best, best_flat;
    size_t best_crossing = 0;
    for (int attempt = 0;; ++attempt) {
        fresh_vector<float> positions = mesh->positions;
        fresh_vector<uint32_t> indices = mesh->indices;
        std::vector<uint32_t> original;  // of each copy
        for (uint32_t &v : indices) {
            if (!locked[v]) continue;
            original.push_back(v);
            // Copies are numbered on from the input's vertices in the order of `original`: with
            // 100 vertices the third copy is 102 and its source is original[2].
            const uint32_t copy = static_cast<uint32_t>(positions.size() / 3);
            positions.insert(positions.end(), &mesh->positions[3 * size_t(v)],
                             &mesh->positions[3 * size_t(v)] + 3);
            v = copy;
        }
        fresh_vector<uint32_t> simplified(indices.size());
        float error = 0;
        const size_t kept =
            meshopt_simplify(simplified.data(), indices.data(), indices.size(), positions.data(),
                             positions.size() / 3, 3 * sizeof(float), target, bound,
                             meshopt_SimplifyLockBorder, &error);
        simplified.resize(kept);
        const uint32_t first_copy = static_cast<uint32_t>(mesh->vertex_count());
        for (uint32_t &v : simplified) {
            // Brings the copies back to their source vertices, which joins the borders again; the
            // checks below need the mesh connected to find pinches.
            if (v >= first_copy) v = original[v - first_copy];
        }
        out.indices.swap(simplified);
        drop_folded_pairs(&out);
        // Later attempts may stop at this error before they reach the target, and so keep more
        // triangles than asked. The floor keeps the bound above zero when the first attempt
        // reports no error.
        if (attempt == 0) bound = std::max(error, 1e-7f);
        // What the collapses broke, said by the vertices to keep the next
        // time: pinches the surface did not have, triangles of no area, and
        // triangles that cross.
        edge_census census;
        bool broken = false;
        size_t new_pinches = 0;
        for (uint32_t v : pinch_points(out, &census)) {
            if (was_pinched[v]) continue;
            ++new_pinches;
            // Another attempt is worth its time only if a vertex gets locked that was not before;
            // with the same locks the simplifier would be given the same input.
            broken = broken || !locked[v];
            locked[v] = true;
        }
        std::vector<uint32_t> flat = flat_triangles(out);
        const std::vector<std::pair<uint32_t, uint32_t>> crossing = crossing_pairs(out, threads);
        for (uint32_t t : flat) {
            // The corners are looked at before lock_triangle sets them; the other way round no
            // flat triangle would ever ask for another attempt.
            for (int q = 0; q < 3; ++q) broken = broken || !locked[out.indices[3 * size_t(t) + q]];
            lock_triangle(out, t);
        }
        // A crossing comes of the vertices collapsed away about it: the
        // surface's vertices in the pair's box are kept.
        if (!crossing.empty()) {
            // Holds just the crossing triangles, still on the full vertex list, so the grid is
            // built over them alone.
            surface_mesh pairs;
            pairs.positions = out.positions;
            for (const auto &[a, b] : crossing) {
                for (uint32_t t : {a, b})
                    pairs.indices.insert(pairs.indices.end(), &out.indices[3 * size_t(t)],
                                         &out.indices[3 * size_t(t)] + 3);
            }
            const triangle_grid grid(pairs);
            // Goes through the input's vertices, not only those left in `out`: the ones that were
            // collapsed away are what must come back.
            for (size_t v = 0; v < mesh->vertex_count(); ++v) {
                const dvec3 p = to_dvec3(&mesh->positions[3 * v]);
                int64_t c[3];
                grid.cell_of(p, c);
                const int64_t cell = grid.index(c[0], c[1], c[2]);
                for (const uint32_t *t = grid.begin(cell); t != grid.end(cell) && !locked[v]; ++t) {
                    bool inside = true;
                    for (int k = 0; k < 3; ++k) {
                        const double x0 = grid.corner(*t, 0)[k], x1 = grid.corner(*t, 1)[k],
                                     x2 = grid.corner(*t, 2)[k];
                        const double lo = std::min({x0, x1, x2}), hi = std::max({x0, x1, x2});
                        // Each triangle's box is widened by a quarter of its extent on both sides,
                        // so 0 to 4 accepts -1 to 5. The small constant gives some thickness to a
                        // triangle that lies flat across an axis.
                        const double pad = 0.25 * (hi - lo) + 1e-9;
                        inside = inside && p[k] >= lo - pad && p[k] <= hi + pad;
                    }
                    if (inside) {
                        locked[v] = true;
                        broken = true;
                    }
                }
            }
        }
        result.self_intersecting = crossing.size();
        // The attempts may not settle: the least broken one is kept.
        const std::pair<size_t, size_t> faults{crossing.size() + new_pinches, flat.size()};
        // The strict comparison keeps the earlier of two equal attempts, which had fewer vertices
        // locked.
        if (attempt == 0 || faults < best_faults) {
            best_faults = faults;
            best.assign(out.indices.begin(), out.indices.end());
            best_flat = flat;
            best_crossing = crossing.size();
        }
        // The flat list goes back together with the indices, because its triangle numbers are only
        // right for the attempt they were found in.
        if (broken && attempt == kMostAttempts && faults != best_faults) {
            out.indices.assign(best.begin(), best.end());
            result.self_intersecting = best_crossing;
            flat = best_flat;
        }
        if (!broken || attempt == kMostAttempts) {
            // Triangles of no area that are left go: they have no normal.
            std::vector<bool> drop(out.triangle_count(), false);
            for (uint32_t t : flat) drop[t] = true;
            size_t k = 0;
            for (size_t t = 0; t < out.triangle_count(); ++t) {
                if (drop[t]) continue;
                std::copy(&out.indices[3 * t], &out.indices[3 * t] + 3, &out.indices[3 * k]);
                ++k;
            }
            out.indices.resize(3 * k);
            result.flat_removed = flat.size();
            // A triangle just removed may have been in one of the counted pairs, so the crossings
            // are counted again.
            if (!flat.empty()) result.self_intersecting = crossing_pairs(out, threads).size();
            break;
        }
    }
    *mesh = std::move(out);
    drop_unused_vertices(mesh);
    return result;
}

// Removes triangles that lie on the same three vertices, which collapses leave where the surface
// folds onto itself. Sorting brings such triangles together; each group is first dropped whole,
// and then at most one of it is restored.
void drop_folded_pairs(surface_mesh *mesh) {
    // Each triangle by its corners in ascending order, and whether its winding
    // is that order's (an even permutation of it).
    struct face {
        uint32_t v[3];
        bool even;
        size_t index;
        // The index breaks ties, so the order does not depend on the sort, and the copy kept is
        // the earliest in the mesh.
        bool operator<(const face &o) const {
            return std::lexicographical_compare(v, v + 3, o.v, o.v + 3) ||
                   (std::equal(v, v + 3, o.v) && index < o.index);
        }
    };
    const size_t triangles = mesh->triangle_count();
    std::vector<face> faces(triangles);
    for (size_t t = 0; t < triangles; ++t) {
        uint32_t a = mesh->indices[3 * t], b = mesh->indices[3 * t + 1],
                 c = mesh->indices[3 * t + 2];
        // The triangle 5, 2, 9 turns to 2, 9, 5; since 9 is above 5 it is stored as 2, 5, 9 and
        // marked as not even.
        while (a > b || a > c) {  // rotate the smallest first: the winding stays
            const uint32_t first = a;
            a = b;
            b = c;
            c = first;
        }
        faces[t] = b < c ? face{{a, b, c}, true, t} : face{{a, c, b}, false, t};
    }
    std::sort(faces.begin(), faces.end());
    std::vector<bool> keep(triangles, true);
    for (size_t i = 0; i < triangles;) {
        size_t j = i, even = 0;
        for (; j < triangles && std::equal(faces[i].v, faces[i].v + 3, faces[j].v); ++j) {
            keep[faces[j].index] = false;
            even += faces[j].even;
        }
        // Opposite windings cancel in pairs; of what is left, one copy stays.
        const size_t odd = (j - i) - even;
        // Equal numbers of both windings leave nothing. Three of one and one of the other leave a
        // single triangle, the first with the winding of the majority.
        for (size_t k = i; k < j && even != odd; ++k) {
            if (faces[k].even == (even > odd)) {
                keep[faces[k].index] = true;
                break;
            }
        }
        i = j;
    }
    size_t kept = 0;
    for (size_t t = 0; t < triangles; ++t) {
        if (!keep[t]) continue;
        std::copy(&mesh->indices[3 * t], &mesh->indices[3 * t] + 3, &mesh->indices[3 * kept]);
        ++kept;
    }
    mesh->indices.resize(3 * kept);
}

// Sums the triangles' cross products at their corners in double, then scales each sum to length 1.
// Large triangles weigh more because the products are not normalised first.
std::vector<float> vertex_normals(const surface_mesh &mesh) {
    std::vector<double> sum(3 * mesh.vertex_count(), 0.0);
    const float *p = mesh.positions.data();
    for (size_t t = 0; t < mesh.triangle_count(); ++t) {
        const uint32_t *v = &mesh.indices[3 * t];
        const dvec3 corner = to_dvec3(p + 3 * v[0]);
        // Twice the triangle's area along its normal: an area-weighted sum.
        const dvec3 n = cross(to_dvec3(p + 3 * v[1]) - corner, to_dvec3(p + 3 * v[2]) - corner);
        for (int q = 0; q < 3; ++q) {
            for (int a = 0; a < 3; ++a) sum[3 * v[q] + a] += n[a];
        }
    }
    std::vector<float> normals(sum.size());
    for (size_t v = 0; v < mesh.vertex_count(); ++v) {
        const dvec3 n = to_dvec3(&sum[3 * v]);
        const double l = length(n);
        // A vertex without triangles, or whose triangles cancel out, gets a zero normal instead of
        // a division by zero; callers must expect it.
        for (int a = 0; a < 3; ++a) normals[3 * v + a] = l > 0 ? float(n[a] / l) : 0.0f;
    }
    return normals;
}

// Where mirrors(m) holds, the second and third corners of each triangle change places. A
// reflection reverses the winding as seen from outside, and the swap turns it back.
void place_positions(surface_mesh *mesh, const double m[3][4]) {
    place_points(m, mesh->positions.data(), mesh->vertex_count());
    if (mirrors(m)) {
        for (size_t t = 0; t < mesh->triangle_count(); ++t)
            std::swap(mesh->indices[3 * t + 1], mesh->indices[3 * t + 2]);
    }
}

// Leaves the indices alone, so an odd number of negative scales turns the triangles' winding over.
// Each coordinate is computed in double and rounded once.
void transform_positions(surface_mesh *mesh, const double scale[3], const double offset[3]) {
    for (size_t v = 0; v < mesh->vertex_count(); ++v) {
        for (int a = 0; a < 3; ++a) {
            float &x = mesh->positions[3 * v + a];
            x = static_cast<float>(x * scale[a] + offset[a]);
        }
    }
}

bounds bounding_box(const surface_mesh &mesh) {
    return bounding_box(mesh.positions.data(), mesh.vertex_count());
}

// Runs the full pinch search for its counts and lets the list of points go.
edge_census take_edge_census(const surface_mesh &mesh) {
    edge_census census;
    pinch_points(mesh, &census);
    return census;
}
