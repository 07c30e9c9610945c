// Runs independent pieces of work on all cores.
#pragma once

#include <cstddef>
#include <functional>

namespace brivet {

// Calls fn(i) for every i in [0, n) on up to one thread per core (the
// calling thread included) and returns when all calls are done. Returns
// the number of threads used. fn must not throw.
int parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

// The same on up to `threads` threads: for work that waits on another
// process half of the time, more threads than cores keep the cores busy.
int parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn, std::size_t threads);

}  // namespace brivet
