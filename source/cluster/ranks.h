// The processes one run is split over: the ranks of an MPI job, or the one
// process of a plain run.  A split run walks each rank's bands of z on its
// own threads and writes each rank's share of the one output at its place;
// the ranks only meet where every one reports (gather) and where a part of
// a welded mesh takes the numbers of the part below it (pass_up).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "surface/surface_mesh.h"

// What a rank says where the ranks meet: whether it failed (its exit status
// and line), and its figures.
struct rank_report {
    int status = 0;    // 0, or the exit status it would leave with
    std::string text;  // its failure's line, or what the others need of it
    std::vector<uint64_t> counts;
    std::vector<double> numbers;
};

class ranks {
  public:
    virtual ~ranks() = default;
    virtual int rank() const = 0;
    virtual int size() const = 0;
    // The ranks on this rank's machine, itself included, which share its
    // memory.
    virtual int on_this_node() const = 0;
    // Every rank's report, in rank order; every rank calls it at the same
    // points of the run.
    virtual std::vector<rank_report> gather(const rank_report &mine) = 0;
    // Sends `mine` to the rank above and returns the rank below's (none on
    // rank 0).  A rank that `passes` has no part of its own: it sends on
    // what it received instead.
    virtual std::vector<plane_vertex> pass_up(const std::vector<plane_vertex> &mine,
                                              bool passes) = 0;
    // Ends the ranks' run before the process exits with `status`.
    virtual void finish(int status) = 0;
};

// A plain run: one rank, which meets only itself.
class one_rank : public ranks {
  public:
    int rank() const override { return 0; }
    int size() const override { return 1; }
    int on_this_node() const override { return 1; }
    std::vector<rank_report> gather(const rank_report &mine) override { return {mine}; }
    std::vector<plane_vertex> pass_up(const std::vector<plane_vertex> &, bool) override {
        return {};
    }
    void finish(int) override {}
};

// Rank `rank`'s bands of `bands`, [*begin, *end): as many to each as can be,
// the first ranks one more where they do not divide, in rank order (so the
// ranks' shares of the output follow one another).
inline void band_share(int bands, int rank, int ranks, int *begin, int *end) {
    const int each = bands / ranks, more = bands % ranks;
    *begin = rank * each + (rank < more ? rank : more);
    *end = *begin + each + (rank < more ? 1 : 0);
}
