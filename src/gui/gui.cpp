#include "gui/gui.hpp"

namespace dm {

Status run_gui(std::string_view, const std::filesystem::path&) {
  // The window is not part of this build yet; say so rather than pretend.
  return fail("GUI error: the progress window is not available in this build; run with --cli or a subcommand");
}

}  // namespace dm
