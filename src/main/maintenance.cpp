// Placeholder until this module is written.
#include "main/maintenance.hpp"

namespace dm {
Result<std::string> status_report(const UpdateState&, bool) { return fail("not implemented: status"); }
Status run_status(const UpdateState&, bool) { return fail("not implemented: status"); }
Status run_rollback(const std::filesystem::path&, UpdateState&, const std::filesystem::path&) { return fail("not implemented: rollback"); }
Status restore_backup(const std::filesystem::path&, const std::filesystem::path&) { return fail("not implemented: restore"); }
Status run_cleanup(const std::filesystem::path&, bool) { return fail("not implemented: cleanup"); }
}
