#include <GLFW/glfw3.h>

#include "gui/gl_context.hpp"

namespace dm::gui {

// OpenGL 3.0 is what Mesa's software renderer (Xvfb) and every desktop driver offer.
void set_gl_context_hints() {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
}

const char* glsl_version() { return "#version 130"; }

}  // namespace dm::gui
