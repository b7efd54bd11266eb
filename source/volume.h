// The loaded volume, its file loader, and sampling of one cell of eight voxels.
#pragma once

#include <cstddef>
#include <cstdio>

#include "v3math.h"

// The loaded volume: set once by read_volume, read-only afterwards.
extern unsigned char *volume;      // nx*ny*nz voxel bytes, x fastest, then y, then z
extern int nx, ny, nz;             // voxels along each axis
extern float sizex, sizey, sizez;  // size of one voxel along each axis, in world units

// Loads the volume file `fname` into the globals above, printing progress on
// standard output.  A file that cannot be opened or read, a negative dimension,
// a voxel count that does not fit in an int and a failed allocation each print
// one line on standard error and end the process with status 255.  A file with
// too few voxel bytes prints a warning and keeps the missing voxels at 0.
void read_volume(const char *fname);

// What parse_volume found; every value but loaded and short_data is a failure.
enum class load_status {
    loaded,              // header and all nx*ny*nz voxel bytes read
    short_data,          // fewer voxel bytes than the header asks for; the rest are 0
    unreadable,          // the stream gives a read error at once (a directory, say)
    negative_dimension,  // nx, ny or nz below 0
    too_many_voxels,     // nx*ny*nz does not fit in an int
    over_limit,          // nx*ny*nz is above the caller's max_voxels
    out_of_memory,       // the voxel buffer could not be allocated
};

struct volume_data {
    unsigned char *voxels = nullptr;  // the caller owns it (release_volume); null on failure
    int nx = 0, ny = 0, nz = 0;
    float sizex = 0, sizey = 0, sizez = 0;
    // Large files' voxels are the file mapped, not a copy: its pages are the
    // page cache's, taken as they are first read.  Null for malloc'ed voxels.
    void *mapping = nullptr;
    std::size_t mapped_bytes = 0;
    // Voxels another owner keeps (a scan converted in memory): given back by
    // that owner, never by release_volume or free_volume.
    bool borrowed = false;
};

// What the bus-error handler does instead of its line and status 255 when a
// mapped volume has lost the voxel being read: a program that has cleanup of
// its own to do (outputs not landed) says it in its own words.  `lost` must
// be async-signal-safe and must not return.
void on_lost_voxels(void (*lost)());

// Gives back the voxels parse_volume loaded: unmapped or freed.
void release_volume(volume_data *v);

// The loader below read_volume: reads the header and voxels from `f` into `out`
// and never ends the process.  The voxels of a regular file that holds them
// all, and at least 16 MB of them, are mapped; should the file then shrink
// under the process, the first read of a voxel it lost ends the process with
// one line on standard error and status 255, where it would have crashed.  The dimension and
// voxel-size lines are printed on `progress` as they are scanned, unless it is null.  Dimensions
// beyond the range of an int are clamped to it, as strtol does.
load_status parse_volume(std::FILE *f, std::size_t max_voxels, std::FILE *progress,
                         volume_data *out);

// Makes `v` the loaded volume (the globals above), taking over its buffer.
void set_volume(const volume_data &v);
// Gives back the loaded volume's voxels, mapped or malloc'ed, and sets
// `volume` to null.
void free_volume();

// The record of one cell: corner c is voxel (i + (c & 1), j + (c >> 1 & 1), k + (c >> 2 & 1)).
struct cell {
    vec3 p[8];               // corner positions in voxel-index units
    vec3 n[8];               // never filled or read
    unsigned char value[8];  // corner voxel values
};

// Index of voxel (i, j, k) in `volume`; checks nothing.
int voxel2idx(int i, int j, int k);

// The cell whose corner 0 is voxel (i, j, k).  The caller keeps
// 0 <= i <= nx-2, 0 <= j <= ny-2, 0 <= k <= nz-2.  `n` is left unset.
cell get_cell(int i, int j, int k);
