// Bounds for the tests that time the agent. A busy machine (other builds,
// other tests) delays any wait by tens of milliseconds now and then, so a
// bound is never a bare number: it comes from a baseline measured in the
// same test, on the same agent, and leaves room that the machine's load
// stays within and the faults the tests look for do not.
#pragma once

#include <chrono>
#include <vector>

namespace qvtest {

// How many times longer the agent under test may take than the shipped
// build run directly: the sanitized build (its name ends in -asan) checks
// every access, and a launcher (Wine) translates every system call.
double timeScale();

// The p-th percentile (0 to 100) of the samples, by nearest rank; 0 when
// there are none.
double percentile(std::vector<double> samples, double p);

// The longest a wait measured under some load may take, from the same wait
// measured without that load just before: four times the baseline and a
// tenth of a second (scaled for the sanitized build). The faults behind
// these tests hold an io thread for a fifth of a second or more, or for
// good; the machine's scheduling stays well within the margin.
double quickBoundMs(double baselineMs);

// How late a time limit may run out on a busy machine: its timer fires no
// earlier than the limit, and later by as long as the machine keeps the
// agent from running.
std::chrono::milliseconds limitLateness();

}  // namespace qvtest
