#pragma once
// The OpenGL context the window asks for, which differs by system.

namespace dm::gui {

// Sets GLFW's context hints (version, profile) for the next window.
void set_gl_context_hints();
// The GLSL version line the renderer compiles its shaders with.
const char* glsl_version();

}  // namespace dm::gui
