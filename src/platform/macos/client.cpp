// Placeholder until this module is written.
#include "platform/macos/client.hpp"

namespace dm {
Status launch_client_command(const std::filesystem::path&) { return fail("not implemented: launch"); }
Status launch_client(const std::filesystem::path&) { return fail("not implemented: launch"); }
Status create_applications_symlink(const std::filesystem::path&) { return fail("not implemented: symlink"); }
}
