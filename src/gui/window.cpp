#include "gui/window.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "gui/gl_context.hpp"
#include "gui/window_state.hpp"

namespace dm::gui {
namespace {

// Without input the loop still wakes this often (seconds), so the queue is read ~20 times a second.
constexpr double kFrameInterval = 0.05;
constexpr float kHeadingSize = 20.0F;
// An error gets at least this many lines before the blank spaces give way; longer ones scroll.
constexpr float kErrorMinLines = 3.0F;
const ImVec4 kErrorColour{1.0F, 0.0F, 0.0F, 1.0F};
const ImVec4 kBackground{0.06F, 0.06F, 0.06F, 1.0F};

// The blank spaces of the panel at full size, top to bottom.
constexpr float kTopSpace = 20.0F;
constexpr float kAfterChannel = 15.0F;
constexpr float kBeforeStatus = 5.0F;
constexpr float kAfterStatus = 10.0F;
constexpr float kAfterBar = 15.0F;
constexpr float kBeforeClose = 10.0F;

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

void log_glfw_error(int code, const char* description) {
  log::get(log::kGui)->warn("GLFW error {:#x}: {}", code, description != nullptr ? description : "");
}

// The toolkit's own words for its last failure.
tl::unexpected<dm::Error> toolkit_error() {
  const char* description = nullptr;
  glfwGetError(&description);
  const bool known = description != nullptr && *description != '\0';
  return fail(fmt::format("GUI error: {}", known ? description : "the window system gave no reason"));
}

void set_window_hints() {
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
  gui::set_gl_context_hints();
}

// GLFW, the window and Dear ImGui, torn down in reverse order of what open() got to.
class Toolkit {
 public:
  Toolkit() = default;
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;
  ~Toolkit();

  dm::Status open(const std::string& title);
  GLFWwindow* window() const { return window_; }
  ImFont* heading() const { return heading_; }

 private:
  void set_up_imgui();

  bool glfw_ = false;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  bool platform_ = false;
  bool renderer_ = false;
  ImFont* heading_ = nullptr;
};

Toolkit::~Toolkit() {
  if (renderer_) ImGui_ImplOpenGL3_Shutdown();
  if (platform_) ImGui_ImplGlfw_Shutdown();
  if (context_ != nullptr) ImGui::DestroyContext(context_);
  if (window_ != nullptr) glfwDestroyWindow(window_);
  if (glfw_) glfwTerminate();
}

dm::Status Toolkit::open(const std::string& title) {
  glfwSetErrorCallback(log_glfw_error);
  glfw_ = glfwInit() == GLFW_TRUE;
  if (!glfw_) return toolkit_error();
  set_window_hints();
  window_ = glfwCreateWindow(kWindowWidth, kWindowHeight, title.c_str(), nullptr, nullptr);
  if (window_ == nullptr) return toolkit_error();
  glfwSetWindowSizeLimits(window_, kWindowWidth, kWindowHeight, kWindowWidth, kWindowHeight);
  glfwMakeContextCurrent(window_);
  // The loop is paced by waiting for events; vertical sync would only stall a hidden window.
  glfwSwapInterval(0);
  set_up_imgui();
  platform_ = ImGui_ImplGlfw_InitForOpenGL(window_, true);
  renderer_ = platform_ && ImGui_ImplOpenGL3_Init(gui::glsl_version());
  if (!renderer_) return fail("GUI error: cannot set up OpenGL rendering in the window");
  return {};
}

void Toolkit::set_up_imgui() {
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing to remember, and no file in the working directory
  io.LogFilename = nullptr;
  io.Fonts->AddFontDefault();
  ImFontConfig heading;
  heading.SizePixels = kHeadingSize;
  heading_ = io.Fonts->AddFontDefault(&heading);
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 0.0F;
  style.WindowBorderSize = 0.0F;
  style.Colors[ImGuiCol_WindowBg] = kBackground;
}

struct UpdaterApp {
  Receiver receiver;
  WindowState state;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

void space(float height) { ImGui::Dummy(ImVec2(0.0F, height)); }

float text_height(std::string_view text, float width) {
  return ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, width).y;
}

// Centred on one line when it fits, else wrapped to the column.
void centred_text(std::string_view text) {
  const char* end = text.data() + text.size();
  const float width = ImGui::GetContentRegionAvail().x;
  const float text_width = ImGui::CalcTextSize(text.data(), end).x;
  if (text_width > width) {
    ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), end);
    ImGui::PopTextWrapPos();
    return;
  }
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (width - text_width) * 0.5F);
  ImGui::TextUnformatted(text.data(), end);
}

// How much of the blank spaces this frame keeps (see space_scale).
float frame_space_scale(const WindowState& state, const ImFont* heading, FrameEnd end) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float line = ImGui::GetTextLineHeight();
  const float frame = ImGui::GetFrameHeight();
  float spaces = kTopSpace + kAfterChannel + kBeforeStatus + kAfterStatus + kAfterBar;
  float rest = heading->FontSize + line + text_height(state.status_text, avail.x) + frame;
  int gaps = 8;  // item spacing between the nine items above
  if (end == FrameEnd::ErrorAndClose) {
    spaces += kBeforeClose;
    rest += std::min(text_height(*state.error_text, avail.x), kErrorMinLines * line) + frame;
    gaps += 3;
  }
  rest += static_cast<float>(gaps) * ImGui::GetStyle().ItemSpacing.y;
  return space_scale(avail.y, spaces, rest);
}

enum class Clicked { Nothing, Close, Play };

// Close across the panel's width, or Play and Close side by side.
Clicked draw_error_buttons(bool can_play) {
  if (!can_play) return ImGui::Button("Close", ImVec2(-FLT_MIN, 0.0F)) ? Clicked::Close : Clicked::Nothing;
  const float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5F;
  Clicked clicked = ImGui::Button("Play", ImVec2(half, 0.0F)) ? Clicked::Play : Clicked::Nothing;
  ImGui::SameLine();
  if (ImGui::Button("Close", ImVec2(-FLT_MIN, 0.0F))) clicked = Clicked::Close;
  return clicked;
}

// The red error in a region that scrolls when it is long, so that the buttons stay at the bottom
// of the window whatever the length.
Clicked draw_error(const std::string& text, bool can_play, float scale) {
  const float item_spacing = ImGui::GetStyle().ItemSpacing.y;
  const float line = ImGui::GetTextLineHeight();
  const float below = 2.0F * item_spacing + kBeforeClose * scale + ImGui::GetFrameHeight();
  const float room = ImGui::GetContentRegionAvail().y - below;
  // Whole lines only, so that no line shows cut in half; the rest goes to the space above Close.
  const float height = std::max(std::floor(room / line) * line, line);
  ImGui::BeginChild("##error", ImVec2(0.0F, height));
  ImGui::PushStyleColor(ImGuiCol_Text, kErrorColour);
  ImGui::PushTextWrapPos(0.0F);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::EndChild();
  space(kBeforeClose * scale + std::max(room - height, 0.0F));
  return draw_error_buttons(can_play);
}

// One frame of the panel and what was clicked; Close as well when the window must close by itself.
Clicked draw_panel(const WindowState& state, ImFont* heading) {
  ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("##progress", nullptr, kPanelFlags);
  const FrameEnd end = frame_end(state);
  const float scale = frame_space_scale(state, heading, end);
  space(kTopSpace * scale);
  ImGui::PushFont(heading);
  centred_text("Duskmere");
  ImGui::PopFont();
  centred_text(fmt::format("Channel: {}", state.channel_name));
  space(kAfterChannel * scale);
  space(kBeforeStatus * scale);
  centred_text(state.status_text);
  space(kAfterStatus * scale);
  ImGui::ProgressBar(clamped_progress(state.progress), ImVec2(-FLT_MIN, 0.0F), progress_text(state.progress).c_str());
  space(kAfterBar * scale);
  Clicked clicked = end == FrameEnd::CloseNow ? Clicked::Close : Clicked::Nothing;
  if (end == FrameEnd::ErrorAndClose) clicked = draw_error(*state.error_text, state.can_play, scale);
  ImGui::End();
  return clicked;
}

void render(GLFWwindow* window) {
  ImGui::Render();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(kBackground.x, kBackground.y, kBackground.z, kBackground.w);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

// Play starts the client and closes the window; when the start fails, its error is shown instead.
bool play(const WindowSpec& spec, WindowState& state) {
  const dm::Status started = spec.play();
  if (started) return true;
  state.error_text = started.error().joined();
  state.can_play = false;
  return false;
}

void run_frames(const WindowSpec& spec, const Toolkit& toolkit, UpdaterApp& app) {
  GLFWwindow* window = toolkit.window();
  while (glfwWindowShouldClose(window) == GLFW_FALSE) {
    drain(app.receiver, app.state);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const Clicked clicked = draw_panel(app.state, toolkit.heading());
    if (clicked == Clicked::Close || (clicked == Clicked::Play && play(spec, app.state)))
      glfwSetWindowShouldClose(window, GLFW_TRUE);
    render(window);
    glfwWaitEventsTimeout(kFrameInterval);
  }
}

std::string_view close_reason(const WindowState& state) {
  if (state.error_text) return "after an error";
  return state.done ? "update finished" : "during the update; waiting for it to stop";
}

// Whatever closed the window, the update is told to stop.
void on_close(const UpdaterApp& app) {
  app.cancel->exchange(true, std::memory_order_seq_cst);
  log::get(log::kGui)->info("Progress window closed ({})", close_reason(app.state));
}

}  // namespace

dm::Status run_window(const WindowSpec& spec, const WorkerStart& worker) {
  // Declared first so that it is joined last, once the window is gone: returning while the
  // update still runs would end the process under it (mid-unpack, mid-state-write). After the
  // cancel flag it stops at its next checkpoint, and a download in flight aborts at once.
  std::jthread thread;
  Toolkit toolkit;
  if (dm::Status opened = toolkit.open(spec.title); !opened) return opened;

  MessageQueue queue = make_message_queue();
  UpdaterApp app{std::move(queue.receiver), initial_window_state(spec.channel)};
  try {
    thread = std::jthread(worker, std::move(queue.sender), app.cancel);
  } catch (const std::system_error& e) {
    return fail(fmt::format("GUI error: cannot start the update: {}", e.what()));
  }
  run_frames(spec, toolkit, app);
  on_close(app);
  return {};
}

}  // namespace dm::gui
