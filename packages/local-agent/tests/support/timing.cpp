#include "timing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "agent_process.hpp"

namespace qvtest {

double timeScale() {
  static const double scale = [] {
    const char* launcher = std::getenv("QV_AGENT_LAUNCHER");
    bool slowed = agentPath().find("-asan") != std::string::npos || (launcher && *launcher);
    return slowed ? 3.0 : 1.0;
  }();
  return scale;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

double quickBoundMs(double baselineMs) { return 4 * baselineMs + 100 * timeScale(); }

std::chrono::milliseconds limitLateness() {
  return std::chrono::milliseconds(static_cast<long>(2000 * timeScale()));
}

}  // namespace qvtest
