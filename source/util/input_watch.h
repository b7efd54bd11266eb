// Whether the files a run reads stayed as they were while it read them: a
// file rewritten or replaced under a run (a mapped volume reads the new bytes
// for the voxels not yet read) would give a result made of two files.
#pragma once

#include <string>
#include <vector>

class input_watch {
  public:
    // Notes what each of `paths` is now: its file, size and modification time.
    void watch(const std::vector<std::string> &paths);
    // The first watched path that is no longer what it was, or "".
    std::string changed() const;

  private:
    struct state {
        std::string path;
        bool exists = false;
        unsigned long long dev = 0, ino = 0;
        long long size = 0, mtime_s = 0, mtime_ns = 0;
        bool operator==(const state &o) const {
            return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
                   mtime_s == o.mtime_s && mtime_ns == o.mtime_ns;
        }
    };
    static state state_of(const std::string &path);
    std::vector<state> states_;
};
