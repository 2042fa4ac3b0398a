#include "watched_service.hpp"

namespace setup {

bool start_is_overdue(const ServiceStatus& status) {
    return status.exists && status.start_pending && status.process_id != 0 && status.process_age &&
           *status.process_age > pending_start_limit;
}

}  // namespace setup
