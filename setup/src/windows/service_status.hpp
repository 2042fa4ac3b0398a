#pragma once
// The service manager's view of one service and the age of its process (see watched_service.hpp).

#include <expected>
#include <string_view>

#include "failure.hpp"
#include "watched_service.hpp"

namespace setup {

std::expected<ServiceStatus, Failure> query_service_status(std::wstring_view name);

}  // namespace setup
