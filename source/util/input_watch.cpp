/*
 * Compares a stat snapshot taken by watch with a fresh one in changed, so watch must come first.
 */
#include "util/input_watch.h"

#include <sys/stat.h>

input_watch::state input_watch::state_of(const std::string &path) {
    state s;
    s.path = path;
    struct stat st;
    // A failed stat leaves exists false, so a path missing both times counts as unchanged.
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_s = st.st_mtim.tv_sec;
    s.mtime_ns = st.st_mtim.tv_nsec;
    return s;
}

void input_watch::watch(const std::vector<std::string> &paths) {
    for (const std::string &path : paths) states_.push_back(state_of(path));
}

std::string input_watch::changed() const {
    for (const state &s : states_) {
        if (!(state_of(s.path) == s)) return s.path;
    }
    return "";
}
