// On Windows the tray shell shows its own notices; the console has none.
#include "platform/desktop/desktop_notice.hpp"

namespace qv {

DesktopNotifier desktopNotifier() { return {}; }

}  // namespace qv
