#include <GLFW/glfw3.h>

#include "gui/gl_context.hpp"

namespace dm::gui {

// macOS only offers core profiles of 3.2 and later, and only forward-compatible ones.
void set_gl_context_hints() {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
}

const char* glsl_version() { return "#version 150"; }

}  // namespace dm::gui
