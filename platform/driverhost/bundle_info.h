// Reading a driver bundle's Info.plist as the audio server does: the factory it names for the
// audio server plug-in type, and the executable that holds it.
#pragma once

#include <string>

namespace driverhost {

// The factory function and executable (a path inside the bundle folder) the bundle names for
// the plug-in type. False with a message when the list is unreadable, too large or names none.
[[nodiscard]] bool readBundleInfo(const std::string& bundle, std::string& executable,
                                  std::string& factory, std::string& error);

}  // namespace driverhost
