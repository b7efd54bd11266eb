/*
 * Works out a byte budget from the limits on the process, and parses a size given as text.
 * memory_available gathers the raw limits, with 0 standing for none, and least_memory picks among
 * them without asking the system itself.
 */
#include "util/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "util/parallel.h"

uint64_t least_memory(const std::vector<std::string> &cgroup_limits, uint64_t address_space,
                      uint64_t physical) {
    uint64_t least = 0;
    auto take = [&](uint64_t bytes) {
        // Zero means no limit and must not win; least is 0 until a real limit arrives.
        if (bytes > 0 && (least == 0 || bytes < least)) least = bytes;
    };
    // "max", or bytes; v1's unlimited is a huge number, which the physical
    // memory then bounds.
    for (const std::string &text : cgroup_limits) {
        char *end = nullptr;
        const unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
        // Text without leading digits, such as "max" or an unreadable level's "", leaves end at
        // the start and sets no limit.
        if (end != text.c_str()) take(bytes);
    }
    take(address_space);
    take(physical);
    // A least of 8 GiB gives 7 GiB, and 0 stays 0.
    return least - least / 8;
}

uint64_t memory_available() {
    struct rlimit limit;
    const uint64_t address_space =
        ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            ? static_cast<uint64_t>(limit.rlim_cur)
            : 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    const uint64_t physical =
        pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    return least_memory(cgroup_files("memory.max", "memory", "memory.limit_in_bytes"),
                        address_space, physical);
}

bool read_memory_size(const std::string &text, uint64_t *bytes) {
    // strtod alone would also take leading spaces, a sign, inf or nan.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return false;
    char *end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    std::string unit(end);
    for (char &c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "KB" becomes "K", while a lone "B" is kept for the test below.
    if (unit.size() == 2 && unit[1] == 'B') unit.pop_back();
    double scale = 1;
    if (unit == "K") {
        scale = 1024.0;
    } else if (unit == "M") {
        scale = 1024.0 * 1024;
    } else if (unit == "G") {
        scale = 1024.0 * 1024 * 1024;
    } else if (unit == "T") {
        scale = 1024.0 * 1024 * 1024 * 1024;
    } else if (!unit.empty() && unit != "B") {
        return false;
    }
    const double value = number * scale;
    // The upper bound lies just under 2^64, so the cast cannot overflow.
    if (!std::isfinite(value) || value < 1 || value >= 1.8e19) return false;
    *bytes = static_cast<uint64_t>(value);
    return true;
}
