// What this build is for: the system and the processor.
#pragma once

#include <string_view>

namespace qv {

#if defined(_WIN32)
inline constexpr std::string_view kBuildOs = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildOs = "darwin";
#else
inline constexpr std::string_view kBuildOs = "linux";
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#else
#error "the health report has no name for this processor"
#endif

}  // namespace qv
