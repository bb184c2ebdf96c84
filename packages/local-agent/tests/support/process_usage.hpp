// What a running process holds, read from /proc (Linux only): private
// memory, descriptors, threads and children.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace qvtest {

struct Usage {
  long rssAnonKiB = 0;
  int descriptors = 0;
  int threads = 0;
  int children = 0;
};

Usage usageOf(pid_t pid);

// The processor time it has used, user and system, in milliseconds (in
// steps of the kernel's clock tick, 10 ms).
long processorMs(pid_t pid);

// How many of its sockets are in each TCP state, as a line of text to show
// when descriptors were left over.
std::string socketStates(pid_t pid);

// The mappings holding private memory of 64 KiB or more, largest first, as
// lines of text to show when memory did not come back.
std::string anonMappings(pid_t pid);

// The highest private memory seen while `work` runs, sampled every few
// milliseconds.
long peakRssAnonKiB(pid_t pid, const std::function<void()>& work);

}  // namespace qvtest
