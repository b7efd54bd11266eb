// Binary STL written as the surface is walked.  STL shares no vertices, so
// the surface need not be welded or held: each walking thread formats the
// faces the engine hands it (stream_tetra_faces, stream_cube_mesh) and writes
// them at their place in the file while the walk goes on.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "output/output_file.h"
#include "surface/mesh_measures.h"
#include "surface/surface_mesh.h"
#include "surface/tetra_stream.h"

// A share of a surface that several processes write into one file: its
// faces go `first` faces in, and the file holds `total`.  The share at the
// file's start writes its header and makes its room.
struct stl_share {
    long long first = 0;
    long long total = -1;  // -1: the whole surface, counted as it is walked
};

class streamed_stl {
  public:
    // Writes into `out`, from its start; `comment` goes into the header.
    // With a `share`, only that share's faces (and, at the start, the header).
    streamed_stl(output_writer &out, const std::string &comment, stl_share share = {});
    streamed_stl(const streamed_stl &) = delete;
    streamed_stl &operator=(const streamed_stl &) = delete;

    // The sink for the viewer's surface: each face with the normal it comes with.
    tetra_stream tetra();
    // The sink for marching cubes' surface: each face with its normal from its
    // corners, as write_mesh gives a mesh's, so that the bytes are those
    // write_mesh writes of the same mesh.
    mesh_stream cubes();

    // After the walk: false, with errno, when a write failed.  An empty
    // surface, or one of more faces than the format counts (4294967295), is
    // only counted: nothing is written.
    bool finish();
    // Whether the surface was written (not only counted).
    bool written() const { return writing_; }
    // The area and enclosed volume of the faces written, from their corners
    // as written; each slab's summed in the file's order.
    surface_measures measures() const;

  private:
    void counted(long long triangles);
    void measured(long long first_triangle, const surface_measures &m);

    // Writes the header of `triangles` faces and makes their room.
    void start(long long triangles);

    output_writer &out_;
    std::string comment_;
    stl_share share_;
    bool started_ = false;  // a share's header and room, or none to make
    bool writing_ = false;
    bool past_ = false;  // counted past what the format counts
    mutable std::mutex mutex_;
    std::map<long long, surface_measures> slabs_;  // by each slab's first face
};
