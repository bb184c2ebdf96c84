// The console program: the shared start-up, its banner on standard output.
#include <cstdio>
#include <string>

#include "agent_startup.hpp"
#include "platform/base/console.hpp"

int main(int argc, char** argv) {
  qv::prepareConsole();
  auto reading = qv::readStartup(qv::commandLine(argc, argv));
  if (!reading.startup) {
    std::fwrite(reading.message.data(), 1, reading.message.size(), stderr);
    return reading.exitStatus;
  }
  std::string banner = qv::bannerText(*reading.startup->server, reading.startup->port);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  qv::serveAgent(*reading.startup);
  return 1;
}
