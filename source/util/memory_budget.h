// What memory a process may use: the budget of a walk that holds its volume
// a few planes at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The least of the process's memory cgroup limit (memory.max, or v1's
// memory.limit_in_bytes, at every level up), its address-space limit
// (ulimit -v) and the physical memory, less a margin of an eighth for what
// else runs.  0 where none can be read.
uint64_t memory_available();

// The same from what was read: each cgroup level's limit file's text
// ("max", or bytes), the address-space limit (0 for none) and the physical
// memory (0 where unknown).
uint64_t least_memory(const std::vector<std::string> &cgroup_limits, uint64_t address_space,
                      uint64_t physical);

// A size as a user gives one: a number of bytes with an optional K, M, G or T
// (powers of 1024, either case, an optional B after), "1.5G" say.  False
// where `text` is not one, or is 0.
bool read_memory_size(const std::string &text, uint64_t *bytes);
