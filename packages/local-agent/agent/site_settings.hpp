// The product site's origins and the origin endings accepted in development
// mode, fixed when the agent is built.
#pragma once

#include <string_view>

namespace qv {

extern const std::string_view primarySiteOrigin;
extern const std::string_view wwwSiteOrigin;
extern const std::string_view siteDomainSuffix;
extern const std::string_view previewHostSuffix;

}  // namespace qv
