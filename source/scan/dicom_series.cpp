#include "scan/dicom_series.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>

#include "util/dvec3.h"

namespace dicom {
namespace {

std::string describe(const stack &s, size_t number) {
    const slice_header &f = s.slices.front();
    std::string line = "  series " + std::to_string(number) + ": " +
                       (s.modality.empty() ? std::string("?") : s.modality) + ", '" +
                       s.description + "'";
    if (!s.stack.empty()) line += ", " + s.stack;
    const size_t frames = s.slices.size();
    line += ", " + std::to_string(frames) + (frames == 1 ? " slice" : " slices") + ", " +
            std::to_string(f.columns) + " x " + std::to_string(f.rows);
    return line;
}

// An image by name: its file, and its frame when the file has several.
std::string label(const slice_header &h) {
    const std::string number = std::to_string(h.frame + 1);
    return (h.tiles > 0    ? "slice " + number + " of mosaic '"
            : h.frames > 1 ? "frame " + number + " of '"
                           : std::string("'")) +
           h.path + "'";
}

// The normal of a slice: the cross product of its row and column cosines.
dvec3 slice_normal(const slice_header &h) {
    return cross(to_dvec3(h.cosines), to_dvec3(h.cosines + 3));
}

// Refuses what cannot be shown as one scalar volume, with the reason.
void check_kind(const slice_header &h) {
    const std::string name = "'" + h.path + "'";
    if (h.sop_class == kSegmentation || h.bits_allocated == 1) {
        refuse(name +
               " is a segmentation (SEG): its frames are labels without the geometry of a "
               "scan; open the scan it was drawn on");
    }
    const bool colour =
        h.samples != 1 || (h.photometric != "MONOCHROME1" && h.photometric != "MONOCHROME2");
    const std::string photometric = h.photometric.empty() ? "?" : h.photometric;
    if (h.sop_class.rfind(kSecondaryCapturePrefix, 0) == 0) {
        refuse(name + " is a secondary capture" +
               (colour ? " and a colour image (" + photometric + ")" : std::string()) +
               ", a picture of a screen or a film: it has no patient geometry to build a volume "
               "from");
    }
    if (colour) {
        refuse(name + " is a colour image (" + photometric +
               "): only greyscale scans have one value per voxel");
    }
    if (h.syntax == kDeflated)
        refuse(name + " uses the deflated transfer syntax, which is not read");
    if (h.bits_allocated != 8 && h.bits_allocated != 16 && h.bits_allocated != 32)
        refuse(name + " has " + std::to_string(h.bits_allocated) +
               "-bit samples, which are not read");
    if (h.bits_stored < 1 || h.high_bit + 1 < h.bits_stored || h.high_bit >= h.bits_allocated) {
        refuse(name + " has HighBit " + std::to_string(h.high_bit) + " with BitsStored " +
               std::to_string(h.bits_stored) + " in " + std::to_string(h.bits_allocated) +
               "-bit samples: its stored bits do not fit");
    }
    if (h.columns < 1 || h.rows < 1) refuse(name + " has no pixels");
}

bool same_orientation(const slice_header &a, const slice_header &b) {
    for (int i = 0; i < 6; ++i) {
        if (std::fabs(a.cosines[i] - b.cosines[i]) > tolerance::same_direction) return false;
    }
    return true;
}

// Positions nearer than this, in mm, are one: a small part of the pixel spacing.
double same_place_mm(const slice_header &h) {
    return tolerance::same_place * std::min(h.spacing[0], h.spacing[1]);
}

// Leaves out, with a note, the images whose orientation differs from the one
// most of the stack's images share: a localizer (scout) in a series.  Without
// such a majority nothing is left out, and the orientations are refused after.
void skip_localizers(std::vector<slice_header> *v, std::vector<std::string> *notes) {
    size_t best = 0, most = 0;
    for (size_t i = 0; i < v->size(); ++i) {
        const size_t n = std::count_if(v->begin(), v->end(), [&](const slice_header &h) {
            return same_orientation(h, (*v)[i]);
        });
        if (n > most) best = i, most = n;
    }
    if (2 * most <= v->size()) return;
    const slice_header usual = (*v)[best];
    std::vector<slice_header> kept;
    for (const slice_header &h : *v) {
        if (same_orientation(h, usual)) {
            kept.push_back(h);
        } else {
            notes->push_back(
                "skipped " + label(h) +
                ": a localizer (its orientation is not the one most of its series has)");
        }
    }
    v->swap(kept);
}

// How far from the fitted line, in steps, a slice of a regular stack may lie:
// past the rounding of positions to 0.1 mm on 0.5 mm slices.
constexpr double kJitter = 0.15;

// Sorts the slices of one stack along their normal and checks that they make
// one regular volume; returns how they step.
slice_step order_slices(stack *s, std::vector<std::string> *notes, bool all_read) {
    std::vector<slice_header> &v = s->slices;
    skip_localizers(&v, notes);
    const slice_header &first = v.front();
    const dvec3 normal = slice_normal(first);
    // The odd slice out is named against the size most slices have.
    std::map<std::pair<int64_t, int64_t>, size_t> sizes;
    for (const slice_header &h : v) ++sizes[{h.columns, h.rows}];
    const auto usual = std::max_element(sizes.begin(), sizes.end(), [](auto &a, auto &b) {
                           return a.second < b.second;
                       })->first;
    for (slice_header &h : v) {
        if (h.columns != usual.first || h.rows != usual.second) {
            refuse(label(h) + " has " + std::to_string(h.columns) + " x " + std::to_string(h.rows) +
                   " pixels where the series has " + std::to_string(usual.first) + " x " +
                   std::to_string(usual.second));
        }
        if (!same_orientation(h, first))
            refuse(label(h) + " has another orientation than the rest of its series");
        for (int a = 0; a < 2; ++a) {
            if (std::fabs(h.spacing[a] - first.spacing[a]) >
                tolerance::same_place * first.spacing[a])
                refuse(label(h) + " has another pixel spacing than the rest of its series");
        }
        h.position = dot(to_dvec3(h.origin), normal);
    }
    std::stable_sort(v.begin(), v.end(), [](const slice_header &a, const slice_header &b) {
        return a.position < b.position;
    });
    slice_step out;
    if (v.size() == 1) {
        // One plane: its depth is its thickness, where it has one.
        const double z = first.thickness > 0 ? first.thickness : first.spacing[2];
        out.distance = z > 0 && std::isfinite(z) ? z : 1;
        return out;
    }
    for (size_t i = 1; i < v.size(); ++i) {
        if (std::fabs(v[i].position - v[i - 1].position) <= same_place_mm(first)) {
            refuse(label(v[i - 1]) + " and " + label(v[i]) +
                   " lie at the same position in one series; give a series that has one image "
                   "per position");
        }
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < v.size(); ++i) gaps.push_back(v[i].position - v[i - 1].position);
    std::vector<double> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    // Positions are often rounded (to 0.1 mm on 0.625 mm slices), and their
    // gaps then alternate about the true one: where every slice lies near the
    // line fitted through the first and the last, that line's step is the
    // distance.  Otherwise the gaps are told apart from the usual one.
    const double fitted = (v.back().position - v.front().position) / double(v.size() - 1);
    bool regular = true;
    for (size_t i = 0; i < v.size(); ++i) {
        const double on_line = v.front().position + fitted * double(i);
        regular = regular && std::fabs(v[i].position - on_line) <= kJitter * fitted;
    }
    const double step = regular ? fitted : sorted[sorted.size() / 2];
    // A tilted gantry steps the slices along the table while their plane is
    // tilted: each millimetre along the normal comes with one offset in the
    // plane, fitted from the first slice to the last.
    const double depth = v.back().position - v.front().position;
    const dvec3 in_plane = to_dvec3(v.back().origin) - to_dvec3(v.front().origin) - normal * depth;
    const dvec3 shear = in_plane * (1 / depth);
    const bool tilted = length(shear) > tolerance::even_gap;
    for (size_t i = 1; i < v.size(); ++i) {
        const double gap = gaps[i - 1];
        char text[160];
        const dvec3 along = to_dvec3(v[i].origin) - to_dvec3(v[i - 1].origin) - normal * gap;
        if (!tilted && length(along) > tolerance::even_gap * std::fabs(gap)) {
            refuse(label(v[i]) +
                   " does not lie along the slice normal from the slice before it, nor on one "
                   "constant tilt with the others: the volume would be sheared unevenly");
        }
        if (tilted) {
            // On the sheared line, within the rounding of positions.
            const double from_first = v[i].position - v.front().position;
            const dvec3 off = to_dvec3(v[i].origin) - to_dvec3(v.front().origin) -
                              normal * from_first - shear * from_first;
            if (length(off) > kJitter * step) {
                std::snprintf(text, sizeof text, "%.3g mm", length(off));
                refuse(label(v[i]) + " lies " + text +
                       " off the constant tilt the first and last slices give (an uneven "
                       "gantry tilt): the volume would be sheared unevenly");
            }
        }
        if (regular || std::fabs(gap - step) <= tolerance::even_gap * step) continue;
        const double ratio = gap / step;
        if (ratio > 1.5 && std::fabs(ratio - std::round(ratio)) < 0.1) {
            std::snprintf(text, sizeof text, "%.3g mm where the others are %.3g mm", gap, step);
            refuse("a slice is missing before " + label(v[i]) + ": the gap to " + label(v[i - 1]) +
                   " is " + text +
                   (all_read ? ""
                             : "; files of the folder that could not be read (above) may "
                               "hold it"));
        }
        std::snprintf(text, sizeof text, "%.3g mm where most are %.3g mm", gap, step);
        notes->push_back("uneven gap before " + label(v[i]) + ": " + text +
                         "; the volume takes every gap as the usual one");
    }
    if (first.thickness > 0 && std::fabs(first.thickness - step) > tolerance::even_gap * step) {
        char text[120];
        std::snprintf(text, sizeof text, "%.3g mm apart; their thickness is %.3g mm", step,
                      first.thickness);
        notes->push_back(std::string("the slices are ") + text + " (the distance is used)");
    }
    out.distance = step;
    if (tilted) out.shear = shear;
    return out;
}

// ---- the second pass: decoding, in a child process ------------------------

}  // namespace

// The images among the headers, grouped by series (files without a series
// UID are each their own), in the order met.  Counts what is left out:
// unreadable files (the first named in `skipped_note`) and files without
// pixel data.
std::vector<stack> group_series(std::vector<slice_header> &headers, const std::string &name,
                                std::string *skipped_note) {
    std::vector<stack> series;
    std::map<std::string, size_t> index;
    int64_t not_images = 0, unreadable = 0;
    std::string first_unreadable;
    for (slice_header &h : headers) {
        // One file that is not DICOM after all does not spoil a folder; alone, it fails.
        if (h.unreadable) {
            if (headers.size() == 1)
                refuse("cannot read DICOM file '" + h.path + "': it " + h.error);
            if (unreadable++ == 0) first_unreadable = h.path + "' " + h.error;
            continue;
        }
        if (!h.image) {
            ++not_images;
            continue;
        }
        auto [it, added] =
            index.emplace(h.series_uid.empty() ? h.path : h.series_uid, series.size());
        if (added) {
            series.emplace_back();
            series.back().modality = h.modality;
            series.back().description = h.description;
            series.back().series_number = h.series_number;
        }
        series[it->second].slices.push_back(h);
    }
    if (series.empty()) {
        refuse("'" + name + "' holds no DICOM images (" + std::to_string(not_images) +
               " DICOM file(s) without pixel data)");
    }
    if (unreadable > 0) {
        *skipped_note = "skipped " + std::to_string(unreadable) +
                        " file(s) that look like DICOM but cannot be read, such as '" +
                        first_unreadable;
    }
    return series;
}

// A series whose images share positions (echoes, phases) split into stacks by
// echo and temporal position, and only such a series; ordered by series number.
std::vector<stack> split_stacks(const std::vector<stack> &series) {
    std::vector<stack> stacks;
    for (const stack &g : series) {
        const dvec3 normal = slice_normal(g.slices.front());
        std::vector<double> at;
        for (const slice_header &h : g.slices) at.push_back(dot(to_dvec3(h.origin), normal));
        std::sort(at.begin(), at.end());
        const double same = same_place_mm(g.slices.front());
        if (std::adjacent_find(at.begin(), at.end(),
                               [&](double a, double b) { return b - a <= same; }) == at.end()) {
            stacks.push_back(g);
            continue;
        }
        std::map<std::string, size_t> by_stack;
        for (const slice_header &h : g.slices) {
            auto [it, added] = by_stack.emplace(h.stack, stacks.size());
            if (added) {
                stacks.push_back(g);
                stacks.back().slices.clear();
                stacks.back().stack = h.stack;
            }
            stacks[it->second].slices.push_back(h);
        }
    }
    std::stable_sort(stacks.begin(), stacks.end(), [](const stack &a, const stack &b) {
        return a.series_number < b.series_number;
    });
    return stacks;
}

std::vector<size_t> stack_candidates(const std::vector<stack> &stacks, int series,
                                     const std::string &name,
                                     const std::function<void(const std::string &)> &say) {
    if (stacks.size() == 1) {
        if (series > 1) {
            refuse("--series " + std::to_string(series) + " is not in the list: '" + name +
                   "' has one series");
        }
        return {0};
    }
    say("several series:");
    for (size_t i = 0; i < stacks.size(); ++i) say(describe(stacks[i], i + 1));
    if (series > 0) {
        if (static_cast<size_t>(series) > stacks.size()) {
            refuse("--series " + std::to_string(series) + " is not in the list: '" + name +
                   "' has " + std::to_string(stacks.size()) + " series");
        }
        return {static_cast<size_t>(series) - 1};
    }
    std::vector<size_t> order(stacks.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return stacks[a].voxels() > stacks[b].voxels(); });
    return order;
}

// Refuses a stack that cannot be read as one volume, with the reason; sorts it
// and returns how its slices step.
slice_step check_stack(stack *s, std::vector<std::string> *notes, bool all_read) {
    // What a file is comes first: a colour image is refused for its colour,
    // not for a length its colour explains.
    for (const slice_header &h : s->slices) {
        check_kind(h);
        if (!h.error.empty()) refuse("cannot read DICOM file '" + h.path + "': it " + h.error);
    }
    return order_slices(s, notes, all_read);
}

// Where the voxels lie, in RAS millimetres, from the first slice and the
// distance between slices.
void place(const slice_header &first, const slice_step &slices, scan_image *out) {
    // Patient coordinates are LPS; ours are RAS: x and y change sign.
    const double lps_to_ras[3] = {-1, -1, 1};
    const dvec3 normal = slice_normal(first);
    const double step = slices.distance;
    const dvec3 slice_axis = (normal + slices.shear) * step;
    for (int c = 0; c < 3; ++c) {
        out->axis[0][c] = first.cosines[c] * first.spacing[0] * lps_to_ras[c];
        out->axis[1][c] = first.cosines[3 + c] * first.spacing[1] * lps_to_ras[c];
        out->axis[2][c] = slice_axis[c] * lps_to_ras[c];
        out->origin[c] = first.origin[c] * lps_to_ras[c];
    }
    out->oriented = std::fabs(dot(normal, normal) - 1) < 1e-3;
    if (!out->oriented) {
        for (int a = 0; a < 3; ++a) {
            for (int c = 0; c < 3; ++c) out->axis[a][c] = 0;
            out->origin[a] = 0;
        }
        out->axis[0][0] = first.spacing[0];
        out->axis[1][1] = first.spacing[1];
        out->axis[2][2] = step;
    }
}

}  // namespace dicom
