/*
 * Shows the left and right camera images side by side in one freeglut window, with edge points,
 * contours and guide rows on top, in step with the processing thread. SetImages and the edge set
 * accessors fill one process-wide state; a notice on the link then lets Display draw that state,
 * and Display answers with a wake byte once the frame is on screen. Start launches the detached
 * window thread, which lives until the window closes or StopAndWait raises the stop flag.
 * Everything is drawn in image pixels with Y upward, so pan and zoom enter each drawing and mouse
 * calculation in the same way.
 */
#include "tracking/stereo/ImageViewer.h"

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ConsoleOutput.h"
#include "runtime/LinkStreams.h"
#include "runtime/LinkTable.h"
#include "tracking/stereo/ViewerDisplay.h"

namespace {

constexpr const char* kViewerLink = "ProcessToImageViewer";
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 480;

// The process-wide viewer state. Images and edge sets are written by the
// processing thread between two notices and read by the viewer thread after
// a notice (the lockstep keeps them apart); the flags below are atomic
// because other threads read them at any time.
struct ViewerState {
  FastImage left, right;
  std::unique_ptr<EdgePointSet> left_edges = std::make_unique<EdgePointSet>();
  std::unique_ptr<EdgePointSet> right_edges = std::make_unique<EdgePointSet>();
  int image_width = 0, image_height = 0;
  int window_width = kWindowWidth, window_height = kWindowHeight;
  // Drawing units per image pixel; Wheel keeps it between 0.5 and 100, so divisions by it are
  // sound.
  double zoom = 1.0;
  // Drawing position of the image centre within its own half, shared by both cameras. ResetView
  // sets it to half the image size.
  double pan_x = 0.0, pan_y = 0.0;
  // Heights in image pixels counted from the bottom edge upward, unlike the y of edge points,
  // which runs downward.
  std::vector<double> guide_rows;
  bool show_images = true, show_contours = true, contours_as_lines = false;
  std::atomic<bool> paused{false};
  bool save_requested = false;  // "s": saved at the next notice, while processing waits
  std::atomic<int32_t> frame_counter{0};
  int threshold = 30;
  double freeze_time = -1.0;  // seconds on the steady clock; negative: none
  std::atomic<bool> running{false};
  // Raised by SetImages when the image size changes and lowered by Display, because textures can
  // only be remade on the thread that owns the GL context.
  std::atomic<bool> rebuild{false};
  int mouse_x = 0, mouse_y = 0;
  int drag_button = -1, drag_x = 0, drag_y = 0;
  double drag_pan_x = 0.0, drag_pan_y = 0.0;
  LinkHandle link = nullptr;
  GLuint textures[2] = {0, 0};
  bool have_textures = false;

  std::atomic<bool> stop{false};
  // Set and cleared under alive_mutex, so that two Starts cannot both launch a thread and
  // StopAndWait cannot miss the change.
  std::atomic<bool> alive{false};
  std::mutex alive_mutex;
  std::condition_variable alive_changed;
};

ViewerState& State() {
  // Never deleted: the viewer thread is detached and may still use the state while static objects
  // are destroyed at exit.
  static ViewerState* state = new ViewerState();  // lives until the process ends
  return *state;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ResetView() {
  ViewerState& s = State();
  s.zoom = 1.0;
  s.pan_x = s.image_width / 2.0;
  s.pan_y = s.image_height / 2.0;
  s.drag_button = -1;
}

void Reshape(int width, int height) {
  ViewerState& s = State();
  // A minimum of 1 keeps the mouse calculations, which divide by the window size, from dividing by
  // zero.
  s.window_width = std::max(width, 1);
  s.window_height = std::max(height, 1);
  glViewport(0, 0, s.window_width, s.window_height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // The drawing area is two images wide and one high whatever the window size, so the window only
  // stretches it. The lower bounds of 1 keep glOrtho valid before the first image arrives, when
  // both sizes are 0.
  glOrtho(0.0, 2.0 * std::max(s.image_width, 1), 0.0, std::max(s.image_height, 1), -1.0, 1.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

void RebuildTextures() {
  ViewerState& s = State();
  glFinish();
  if (s.have_textures) glDeleteTextures(2, s.textures);
  glGenTextures(2, s.textures);
  s.have_textures = true;
  for (GLuint t : s.textures) {
    glBindTexture(GL_TEXTURE_2D, t);
    // The default minifying filter needs mipmaps, which are never uploaded; without this the
    // textures would be incomplete. Nearest sampling also keeps single pixels visible when zoomed
    // in.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  ResetView();
  glutReshapeWindow(kWindowWidth, kWindowHeight);
  // glutReshapeWindow only asks for a resize that is handled later. The projection depends on the
  // new image size and is needed for the frame about to be drawn, so it is set here directly.
  Reshape(s.window_width, s.window_height);
  glutPostRedisplay();
}

// Drawing position of image point (x, y) of camera i; false outside its half.
bool ToScreen(double x, double y, int camera, double& X, double& Y) {
  const ViewerState& s = State();
  const double w = s.image_width, h = s.image_height;
  // For a 640 x 480 image at zoom 1 and pan (320, 240), point (100, 50) of camera 1 gives X = -220
  // + 320 + 640 = 740 and Y = 190 + 240 = 430.
  X = (x - w / 2) * s.zoom + s.pan_x + camera * w;
  Y = (h / 2 - y) * s.zoom + s.pan_y;
  return X > camera * w && X < (camera + 1) * w && Y > 0 && Y < h;
}

void DrawText(double x, double y, void* font, const std::string& text) {
  glRasterPos2d(x, y);
  for (char c : text) glutBitmapCharacter(font, c);
}

void DrawImages() {
  ViewerState& s = State();
  const double w = s.image_width, h = s.image_height;
  // Inverse of ToScreen at the borders of one half, as texture coordinates. With the pan centred,
  // zoom 1 gives u from 0 to 1 and zoom 2 gives 0.25 to 0.75. v0 belongs to the bottom border and
  // is the larger one, which puts the first image row at the top.
  const double u0 = 0.5 - s.pan_x / (w * s.zoom), u1 = (w - s.pan_x) / (w * s.zoom) + 0.5;
  const double v0 = s.pan_y / (h * s.zoom) + 0.5, v1 = (s.pan_y - h) / (h * s.zoom) + 0.5;
  glEnable(GL_TEXTURE_2D);
  glColor3f(1, 1, 1);
  // Rows are uploaded without padding; the default alignment of 4 would skew images whose width is
  // not a multiple of 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const FastImage* images[2] = {&s.left, &s.right};
  for (int i = 0; i < 2; ++i) {
    // The upload below reads image_width x image_height bytes, so an image of another size is left
    // out rather than read past its end.
    if (images[i]->data == nullptr || int(images[i]->width) != s.image_width ||
        int(images[i]->height) != s.image_height)
      continue;
    glBindTexture(GL_TEXTURE_2D, s.textures[i]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, s.image_width, s.image_height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                 images[i]->data);
    glBegin(GL_QUADS);
    glTexCoord2d(u0, v0), glVertex2d(i * w, 0);
    glTexCoord2d(u1, v0), glVertex2d((i + 1) * w, 0);
    glTexCoord2d(u1, v1), glVertex2d((i + 1) * w, h);
    glTexCoord2d(u0, v1), glVertex2d(i * w, h);
    glEnd();
  }
  glDisable(GL_TEXTURE_2D);
}

void DrawGuideRows() {
  const ViewerState& s = State();
  glColor3f(1.0f, 0.5f, 1.0f);
  glLineWidth(1);
  glBegin(GL_LINES);
  for (double row : s.guide_rows) {
    // Inverse of the formula in Mouse, so a line stays on its image row through pan and zoom. It
    // crosses both halves, which lets the same row be compared in the two cameras.
    const double Y = (row - s.image_height / 2.0) * s.zoom + s.pan_y;
    glVertex2d(0, Y);
    glVertex2d(2.0 * s.image_width, Y);
  }
  glEnd();
}

void DrawContours() {
  const ViewerState& s = State();
  const EdgePointSet* sets[2] = {s.left_edges.get(), s.right_edges.get()};
  if (!s.contours_as_lines) {
    glPointSize(2);
    glBegin(GL_POINTS);
    for (int cam = 0; cam < 2; ++cam) {
      const EdgePointSet& e = *sets[cam];
      for (int32_t i = 0; i < e.count; ++i) {
        double X, Y;
        if (!ToScreen(e.x[i], e.y[i], cam, X, Y)) continue;
        switch (e.kind[i]) {
          case 0: glColor3f(1, 0, 0); break;
          case 1: glColor3f(0.5f, 0.5f, 1); break;
          case 2: glColor3f(0.5f, 1, 0.5f); break;
          case -1: glColor3f(0, 1, 1); break;
          case -2: glColor3f(1, 1, 0); break;
          default: glColor3f(0, 0, 0); break;
        }
        glVertex2d(X, Y);
      }
    }
    glEnd();
    return;
  }
  glBegin(GL_LINES);
  for (int cam = 0; cam < 2; ++cam) {
    const EdgePointSet& e = *sets[cam];
    for (int32_t i = 0; i < e.count; ++i) {
      const int32_t a = e.contour[i];
      // Spreads contour numbers over distinct colours. The second remainder keeps negative numbers
      // in range, so each channel lies between 0.2 and 0.992 and never fades into the black
      // background. Contour 3 gives red 101 % 100 = 1, hence 0.208.
      glColor3d(((17 * a + 50) % 100 + 100) % 100 * 0.008 + 0.2, ((31 * a) % 100 + 100) % 100 * 0.008 + 0.2,
                ((71 * a) % 100 + 100) % 100 * 0.008 + 0.2);
      for (int32_t next : {e.link1[i], e.link2[i]}) {
        // Negative links mean no successor or a joined open end, so they draw nothing.
        if (next < 0 || next >= e.count) continue;
        double X0, Y0, X1, Y1;
        // A segment with either end outside its half is dropped whole, not clipped, so it cannot
        // run into the other camera's image.
        if (!ToScreen(e.x[i], e.y[i], cam, X0, Y0) || !ToScreen(e.x[next], e.y[next], cam, X1, Y1)) continue;
        glVertex2d(X0, Y0);
        glVertex2d(X1, Y1);
      }
    }
  }
  glEnd();
}

void DrawPixelValue() {
  const ViewerState& s = State();
  const double w = s.image_width, h = s.image_height;
  // Window pixels are first scaled to drawing units, then ToScreen is undone. In a 1280 x 480
  // window with 640 x 480 images at the default view, mouse (700, 100) gives X = 700, Y = 380,
  // hence camera 1, pixel (60, 100).
  const double X = double(s.mouse_x) / s.window_width * 2.0 * w;
  const double Y = double(s.window_height - s.mouse_y) / s.window_height * h;
  const int cam = X < w ? 0 : 1;
  const double x = (X - cam * w - s.pan_x) / s.zoom + w / 2, y = h / 2 - (Y - s.pan_y) / s.zoom;
  const FastImage& image = cam == 0 ? s.left : s.right;
  if (!(x >= 0 && y >= 0 && x < image.width && y < image.height) || image.data == nullptr) return;
  const int value = image.data[size_t(y) * image.width + size_t(x)];
  glColor3f(1, 0, 0);
  DrawText(X - 6, Y + 4, GLUT_BITMAP_HELVETICA_12, std::to_string(value));
}

// Waits up to about 50 ms for the processing thread's notice; false when
// none came (the loop calls again, so window events are still served).
bool WaitForNotice(int32_t& counter) {
  ViewerState& s = State();
  FrameNotice notice;
  bool more = false;
  // Sleeps on the link; a stop is seen within one wait of at most 10 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (!s.stop.load()) {
    const int32_t n = LinkReceiveOn(s.link, &notice, kFrameNoticeSize, false, more);
    if (n == kFrameNoticeSize) {
      counter = notice.counter;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    // The cast rounds down, so 1 is added: with 0.4 ms left the wait is 1 ms rather than 0, which
    // would spin.
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    if (LinkWaitOn(s.link, false, nullptr, int(std::min<int64_t>(rest, 10))) == kLinkWaitFailed) break;
  }
  return false;
}

void SaveAll() {
  ViewerState& s = State();
  // SetImages ignores new images while paused, so the window keeps showing the saved frame.
  s.paused = true;
  s.left.SaveBmp("camL.bmp");
  s.right.SaveBmp("camR.bmp");
  s.left_edges->SaveText("contourL.txt");
  s.right_edges->SaveText("contourR.txt");
}

void Display() {
  ViewerState& s = State();
  s.running = true;
  if (s.stop.load()) {
    glutLeaveMainLoop();
    return;
  }
  int32_t counter = 0;
  // Without a notice the images may be in the middle of being written, so nothing is drawn and no
  // wake byte is sent.
  if (!WaitForNotice(counter)) return;
  s.frame_counter = counter;
  // Must follow the notice, since it reads the size of the left image, and precede drawing, which
  // relies on matching textures.
  if (s.rebuild.load() && s.left.data != nullptr) {
    s.image_width = int(s.left.width);
    s.image_height = int(s.left.height);
    RebuildTextures();
    s.rebuild = false;
  }
  if (s.save_requested) {
    s.save_requested = false;
    SaveAll();
  }
  if (s.freeze_time >= 0.0 && Now() >= s.freeze_time) {
    s.freeze_time = -1.0;
    s.paused = true;
  }
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (s.image_width > 0 && s.image_height > 0 && s.have_textures) {
    if (s.show_images) DrawImages();
    glColor3f(1, 1, 1);
    DrawText(4, 4, GLUT_BITMAP_TIMES_ROMAN_24, std::to_string(counter));
    DrawGuideRows();
    if (s.show_contours) DrawContours();
    DrawPixelValue();
  }
  glutSwapBuffers();
  // Sent for every notice received, even when there was nothing to draw. From here on the images
  // and edge sets may be overwritten, so nothing after this line may read them.
  LinkSendWakeByte(s.link);  // releases the processing thread
}

void Keyboard(unsigned char key, int, int) {
  ViewerState& s = State();
  switch (key) {
    case 'P':
      std::printf("Timer Started\n");
      std::fflush(stdout);
      // Display pauses at the first notice at least three seconds from now, leaving time to get
      // into position before the picture freezes.
      s.freeze_time = Now() + 3.0;
      break;
    case 'c': s.show_contours = !s.show_contours; break;
    case 'i': s.show_images = !s.show_images; break;
    case 'l': s.contours_as_lines = !s.contours_as_lines; break;
    case 'p': s.paused = !s.paused.load(); break;
    case 'r':
      s.guide_rows.clear();
      ResetView();
      glutReshapeWindow(kWindowWidth, kWindowHeight);
      break;
    case 's':
      // The images may only be read while the processing thread waits for
      // this viewer: the files are written at the next notice.
      s.paused = true;
      s.save_requested = true;
      break;
    default: break;
  }
}

void Mouse(int button, int state, int x, int y) {
  ViewerState& s = State();
  s.mouse_x = x;
  s.mouse_y = y;
  if (state == GLUT_DOWN) {
    s.drag_button = button;
    s.drag_x = x;
    s.drag_y = y;
    s.drag_pan_x = s.pan_x;
    s.drag_pan_y = s.pan_y;
    return;
  }
  if (button == GLUT_RIGHT_BUTTON && s.image_height > 0) {
    // Window y runs downward, so it is flipped before pan and zoom are undone. With window and
    // image both 480 high at the default view, a release at y = 100 stores row 380.
    const double row = ((s.window_height - y) / double(s.window_height) * s.image_height - s.pan_y) / s.zoom +
                       s.image_height / 2.0;
    s.guide_rows.push_back(row);
  }
  s.drag_button = -1;
}

void Motion(int x, int y) {
  ViewerState& s = State();
  s.mouse_x = x;
  s.mouse_y = y;
  if (s.drag_button == GLUT_LEFT_BUTTON) {
    // Computed from the pan at button press, not step by step, so rounding does not build up.
    // Dragging 40 window pixels to the right adds 20 to pan_x.
    s.pan_x = s.drag_pan_x + (x - s.drag_x) / 2.0;
    s.pan_y = s.drag_pan_y - (y - s.drag_y) / 2.0;
  }
}

void PassiveMotion(int x, int y) {
  State().mouse_x = x;
  State().mouse_y = y;
}

void Wheel(int wheel, int direction, int, int) {
  ViewerState& s = State();
  if (wheel == 16) {
    s.threshold += direction >= 0 ? 1 : -1;
    std::printf("Thresh:%d\n", s.threshold);
    std::fflush(stdout);
    return;
  }
  const double old_zoom = s.zoom;
  s.zoom = std::clamp(s.zoom * (direction >= 0 ? 1.1 : 0.9), 0.5, 100.0);
  // Scales the offset from the centre by the zoom change, so the image point in the middle of each
  // half stays put. At width 640, pan_x 420 and zoom 1 to 1.1, it becomes 100 * 1.1 + 320 = 430.
  // At a zoom limit the ratio is 1 and the pan holds.
  s.pan_x = (s.pan_x - s.image_width / 2.0) / old_zoom * s.zoom + s.image_width / 2.0;
  s.pan_y = (s.pan_y - s.image_height / 2.0) / old_zoom * s.zoom + s.image_height / 2.0;
}

// `display` holds a connection to the X display until the window is up.
void ViewerThread(std::unique_ptr<ViewerDisplay> display) {
  ViewerState& s = State();
  s.link = LinkOpen(kViewerLink, kLinkPair);
  if (s.link != nullptr && *s.link >= 0) {
    ResetView();
    int argc = 1;
    char name[] = "ImageViewer";
    char* argv[] = {name, nullptr};
    glutInit(&argc, argv);
    // By default freeglut ends the whole process when the window is closed; this makes
    // glutMainLoop return so that only the viewer stops.
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA | GLUT_DEPTH);
    glutInitWindowPosition(100, 50);
    glutInitWindowSize(kWindowWidth, kWindowHeight);
    glutCreateWindow("Image Viewer");
    display.reset();
    glutDisplayFunc(Display);
    // As the idle function too, Display runs again and again without window events, which is how
    // notices are picked up.
    glutIdleFunc(Display);
    glutReshapeFunc(Reshape);
    glutKeyboardFunc(Keyboard);
    glutMouseFunc(Mouse);
    glutMotionFunc(Motion);
    glutPassiveMotionFunc(PassiveMotion);
    glutMouseWheelFunc(Wheel);
    glutIgnoreKeyRepeat(1);
    glClearColor(0, 0, 0, 1);
    glutMainLoop();
    if (s.have_textures) glDeleteTextures(2, s.textures);
    s.have_textures = false;
    glutExit();
    LinkClose(s.link);
  }
  display.reset();
  s.link = nullptr;
  s.running = false;
  // A pause ends with its window: processing must not keep old images for
  // a viewer that is gone.
  s.paused = false;
  s.save_requested = false;
  s.freeze_time = -1.0;
  // Comes last: once alive is false another Start may reuse the state, so every reset above has to
  // be done by then.
  std::lock_guard<std::mutex> lock(s.alive_mutex);
  s.alive = false;
  s.alive_changed.notify_all();
}

}  // namespace

bool ImageViewer::Start() {
  ViewerState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.alive_mutex);
    if (s.alive) return true;
  }
  auto display = std::make_unique<ViewerDisplay>();
  // Tested before the thread starts because glutInit ends the process when it cannot open the
  // display.
  if (!display->Open()) {
    const char* name = std::getenv("DISPLAY");
    WriteConsoleLine(ConsoleStream::Error, std::string("Image viewer: cannot open the X display \"") +
                                               (name != nullptr ? name : "") +
                                               "\"; the viewer does not start.");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(s.alive_mutex);
    // Checked again because another caller may have started the viewer while the display was being
    // opened without the lock.
    if (s.alive) return true;
    s.alive = true;
  }
  // A size of 0 makes the next SetImages request a rebuild even if the images are as large as in
  // the previous session.
  s.image_width = s.image_height = 0;
  s.window_width = kWindowWidth;
  s.window_height = kWindowHeight;
  s.guide_rows.clear();
  s.show_images = s.show_contours = true;
  s.contours_as_lines = false;
  s.paused = false;
  s.frame_counter = 0;
  s.threshold = 30;
  s.freeze_time = -1.0;
  s.save_requested = false;
  s.running = false;
  s.rebuild = false;
  s.stop = false;
  ResetView();
  std::thread(ViewerThread, std::move(display)).detach();
  return true;
}

void ImageViewer::SetImages(const FastImage& left, const FastImage& right) {
  ViewerState& s = State();
  // This covers the images only; LeftEdges and RightEdges hand out the drawn sets even during a
  // pause, so their writer has to check Paused.
  if (s.paused) return;
  FastImage::Copy(left, s.left);
  FastImage::Copy(right, s.right);
  if (int(left.width) != s.image_width || int(left.height) != s.image_height) s.rebuild = true;
}

EdgePointSet& ImageViewer::LeftEdges() { return *State().left_edges; }
EdgePointSet& ImageViewer::RightEdges() { return *State().right_edges; }
bool ImageViewer::Paused() { return State().paused.load(); }
int32_t ImageViewer::FrameCounter() { return State().frame_counter.load(); }
// Turns true at the first Display call, later than ThreadAlive, which is already true when Start
// returns from a launch.
bool ImageViewer::Running() { return State().running.load(); }
bool ImageViewer::ThreadAlive() { return State().alive.load(); }

bool ImageViewer::StopAndWait(int timeout_ms) {
  ViewerState& s = State();
  s.stop = true;
  std::unique_lock<std::mutex> lock(s.alive_mutex);
  // Stands in for a join on the detached thread. Returns true at once when no viewer is alive, and
  // false when the time runs out with the thread still going.
  return s.alive_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !s.alive.load(); });
}

bool ImageViewerPaused() { return ImageViewer::Paused(); }
