#pragma once

#include <string_view>

namespace pelmora {

// The application's version, reported to the page and compared with offered updates.
inline constexpr std::string_view kAppVersion = "0.3.15";

}  // namespace pelmora
