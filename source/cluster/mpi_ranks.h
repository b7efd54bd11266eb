// The ranks of an MPI job (Open MPI), for a run split over them.
#pragma once

#include "cluster/ranks.h"

class mpi_ranks : public ranks {
  public:
    // Starts MPI for this process; only the thread that made it calls MPI.
    mpi_ranks(int *argc, char ***argv);
    ~mpi_ranks() override;
    mpi_ranks(const mpi_ranks &) = delete;
    mpi_ranks &operator=(const mpi_ranks &) = delete;

    int rank() const override { return rank_; }
    int size() const override { return size_; }
    int on_this_node() const override { return node_size_; }
    std::vector<rank_report> gather(const rank_report &mine) override;
    std::vector<plane_vertex> pass_up(const std::vector<plane_vertex> &mine, bool passes) override;
    void finish(int status) override;

  private:
    int rank_ = 0, size_ = 1, node_size_ = 1;
    bool finished_ = false;
};
