// The dashboard's files (gateway/dashboard/), built into the program.
#pragma once

#include <optional>
#include <string_view>

namespace tovask::gateway {

// The bytes of the dashboard file `name` ("index.html", "dashboard.js", ...), or none.
std::optional<std::string_view> dashboardFile(std::string_view name);

}  // namespace tovask::gateway
