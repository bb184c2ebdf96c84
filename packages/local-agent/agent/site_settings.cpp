// The build's site settings; the build system supplies the values.
#include "agent/site_settings.hpp"

namespace qv {

const std::string_view primarySiteOrigin = QV_PRIMARY_SITE_ORIGIN;
const std::string_view wwwSiteOrigin = QV_WWW_SITE_ORIGIN;
const std::string_view siteDomainSuffix = QV_SITE_DOMAIN_SUFFIX;
const std::string_view previewHostSuffix = QV_PREVIEW_HOST_SUFFIX;

}  // namespace qv
