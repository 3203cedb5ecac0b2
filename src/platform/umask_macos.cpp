/*
 * Answers current_umask by setting the mask and putting it back.
 */
#include "platform/umask.hpp"

namespace dm::platform {

mode_t current_umask() { return umask_by_setting(); }

}  // namespace dm::platform
