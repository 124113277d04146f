/*
 * Draws four fixed, made-up screens with Cairo and saves each as a PNG, paired with the exact
 * strings drawn on it. The public entry point walks a table of sizes, backgrounds and drawing
 * functions, making a fresh canvas for each row. A drawing function paints at absolute pixel
 * positions, and the canvas logs each string as it is painted. The function then returns a name
 * and a copy of that log, so the result outlives its canvas. The name also becomes the PNG's file
 * name.
 */
#include "screens.h"

#include <cairo.h>

namespace lumiskbench {
namespace {

struct Color {
  double r, g, b;
};

// Splits a 0xRRGGBB value into the 0 to 1 channels Cairo takes. For example, 0x2563eb gives
// 37/255, 99/255 and 235/255, about 0.15, 0.39 and 0.92.
Color hex(unsigned v) {
  return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
}

// A canvas that remembers every text it draws.
class Canvas {
 public:
  Canvas(int w, int h, unsigned background)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)),
        cr_(cairo_create(surface_)) {
    // A new image surface starts out black, so the background has to be painted before any screen
    // content.
    fill(0, 0, w, h, background);
  }
  ~Canvas() {
    // The context goes first because it draws on the surface; each call drops the reference taken
    // in the constructor.
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }

  void fill(double x, double y, double w, double h, unsigned color) {
    Color c = hex(color);
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_rectangle(cr_, x, y, w, h);
    // Filling also clears the current path, so this rectangle is not painted again in the next
    // call's colour.
    cairo_fill(cr_);
  }

  // Text with its top-left corner near (x, y); size in pixels.
  void text(double x, double y, double size, unsigned color, const std::string& s,
            bool bold = false) {
    Color c = hex(color);
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    // If this font is not installed, Cairo substitutes another. The pixels then change, while the
    // recorded strings stay the same.
    cairo_select_font_face(cr_, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    // Cairo places text by its baseline, not its top, so the size is added: y 30 at size 14 puts
    // the baseline at 44.
    cairo_move_to(cr_, x, y + size);
    cairo_show_text(cr_, s.c_str());
    // Records the string in drawing order, whether or not it fits on the canvas. Text drawn around
    // this method would be missing from the expected text.
    items.push_back(s);
  }

  bool save(const std::string& path) {
    cairo_surface_flush(surface_);
    // A surface that could not be created also shows up here, since Cairo keeps the error in the
    // object and returns it from the write.
    return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
  }

  std::vector<std::string> items;

 private:
  // Must stay declared before cr_: members are initialised in declaration order, and the context
  // is created from this surface.
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

// A settings sheet in a light theme: labels, values, buttons and a footnote.
Screen lightSettings(Canvas& c) {
  c.text(40, 30, 14, 0x111111, "Meeting settings", true);
  const char* rows[][2] = {
      {"Microphone", "Built-in Microphone"},
      {"Speaker", "External Headphones"},
      {"Camera", "FaceTime HD Camera"},
      {"Noise suppression", "Automatic"},
      {"Transcript language", "English (United States)"},
      {"Meeting reminder", "5 minutes before"},
  };
  double y = 80;
  for (auto& row : rows) {
    c.text(40, y, 12, 0x333333, row[0]);
    c.text(330, y, 12, 0x111111, row[1]);
    y += 36;
  }
  c.fill(40, 330, 800, 1, 0xdddddd);
  c.text(40, 350, 11, 0x6b6b6b, "Changes apply to the next meeting you join.");
  c.text(40, 372, 11, 0x6b6b6b, "Recordings are kept for thirty days.");
  // Later drawing covers earlier drawing, so each button's box must be painted before its label.
  c.fill(560, 420, 120, 32, 0xe5e5e5);
  c.text(585, 429, 13, 0x111111, "Cancel");
  c.fill(700, 420, 140, 32, 0x2563eb);
  c.text(720, 429, 13, 0xffffff, "Save changes");
  return {"light-settings", c.items};
}

// A chat pane in a dark theme, with dimmer secondary text.
Screen darkChat(Canvas& c) {
  c.text(30, 24, 14, 0xf0f0f0, "Team standup chat", true);
  const char* messages[][3] = {
      {"Alex Morgan", "10:42", "Can everyone see my screen now?"},
      {"Priya Shah", "10:43", "Yes, the quarterly numbers look good."},
      {"Tom Becker", "10:44", "Could you scroll down to the revenue chart?"},
      {"Alex Morgan", "10:45", "Sure, this is the chart for last month."},
      {"Priya Shah", "10:46", "Let us review the open tickets next."},
  };
  // Each message takes 76 pixels, so the five start at 76, 152, 228, 304 and 380. A sixth would
  // start at 456 and run into the footer line at 470.
  double y = 76;
  for (auto& m : messages) {
    c.text(30, y, 12, 0xe0e0e0, m[0], true);
    c.text(160, y, 11, 0x9a9a9a, m[1]);
    c.text(30, y + 22, 13, 0xd4d4d4, m[2]);
    y += 76;
  }
  c.text(30, 470, 11, 0x9a9a9a, "Seen by four people");
  c.fill(30, 500, 840, 40, 0x2d2d2d);
  c.text(44, 512, 13, 0x8a8a8a, "Type a message");
  return {"dark-chat", c.items};
}

// A full window: dark title bar, light sidebar, light content, a dark section header and a dark
// status bar.
Screen windowMixed(Canvas& c) {
  c.fill(0, 0, 1440, 44, 0x2b2b2b);
  c.text(560, 14, 13, 0xeeeeee, "Quarterly Review - Project Atlas", true);
  // The sidebar spans 44 to 870, filling exactly the gap between the title bar and the status bar
  // on a 900-pixel-high canvas.
  c.fill(0, 44, 260, 826, 0xf3f3f3);
  const char* sidebar[] = {"Inbox", "Calendar", "Contacts", "Meeting notes", "Recordings",
                           "Shared files", "Settings"};
  double y = 80;
  for (const char* s : sidebar) {
    c.text(32, y, 13, 0x222222, s);
    y += 38;
  }
  c.text(300, 80, 14, 0x111111, "Agenda for Thursday", true);
  const char* agenda[] = {"Review the budget for the third quarter",
                          "Discuss the hiring plan for the design team",
                          "Confirm the launch date with marketing",
                          "Open questions from the last meeting"};
  y = 122;
  for (const char* s : agenda) {
    c.text(320, y, 12, 0x333333, s);
    y += 32;
  }
  c.fill(280, 280, 1120, 36, 0x374151);
  c.text(300, 290, 13, 0xf9fafb, "Participants", true);
  const char* people[][2] = {{"Dana Whitfield", "Host"},
                             {"Marcus Lee", "Presenter"},
                             {"Sofia Alvarez", "Attendee"},
                             {"Kenji Tanaka", "Attendee"}};
  y = 336;
  for (auto& p : people) {
    c.text(300, y, 12, 0x222222, p[0]);
    c.text(620, y, 12, 0x666666, p[1]);
    y += 34;
  }
  c.text(300, 500, 11, 0x555555, "Notes are shared with everyone invited to this meeting.");
  c.fill(1180, 560, 220, 40, 0x16a34a);
  c.text(1215, 571, 14, 0xffffff, "Join meeting", true);
  c.fill(0, 870, 1440, 30, 0x1f2937);
  c.text(16, 878, 11, 0xd1d5db, "Connected to server eu-west-2");
  c.text(1240, 878, 11, 0xd1d5db, "Recording paused");
  return {"window-mixed", c.items};
}

// A dark navigation rail beside a light table of small text.
Screen darkRail(Canvas& c) {
  // Taller than the 320-pixel canvas this screen is given; Cairo clips the excess, so the rail
  // reaches the bottom edge.
  c.fill(0, 0, 220, 700, 0x18181b);
  const char* rail[] = {"Home", "Meetings", "Transcripts", "Action items", "Help"};
  double y = 40;
  for (const char* s : rail) {
    c.text(28, y, 13, 0xe4e4e7, s);
    y += 40;
  }
  c.text(260, 36, 14, 0x111111, "Action items", true);
  const char* rows[][2] = {{"Send the slides to the client", "Friday"},
                           {"Book a room for the workshop", "Monday"},
                           {"Update the project timeline", "Tuesday"},
                           {"Prepare the demo environment", "Wednesday"},
                           {"Collect feedback from the pilot", "Next week"}};
  y = 90;
  for (auto& r : rows) {
    c.text(260, y, 11, 0x27272a, r[0]);
    c.text(720, y, 11, 0x71717a, r[1]);
    c.fill(260, y + 24, 700, 1, 0xe4e4e7);
    y += 40;
  }
  return {"dark-rail", c.items};
}

}  // namespace

std::vector<Screen> renderScreens(const std::string& dir) {
  struct Plan {
    int w, h;
    unsigned background;
    Screen (*draw)(Canvas&);
  };
  // The drawing functions use fixed coordinates, so a size here must cover its layout: darkChat's
  // input box ends at 540, inside its height of 560.
  const Plan plans[] = {{900, 500, 0xffffff, lightSettings},
                        {900, 560, 0x1e1e1e, darkChat},
                        {1440, 900, 0xffffff, windowMixed},
                        {1000, 320, 0xfafafa, darkRail}};
  std::vector<Screen> screens;
  for (const Plan& s : plans) {
    Canvas canvas(s.w, s.h, s.background);
    Screen screen = s.draw(canvas);
    // One failed write discards the whole result, though PNGs saved earlier stay on disk. Cairo
    // does not create dir, so it must already exist.
    if (!canvas.save(dir + "/" + screen.name + ".png")) return {};
    screens.push_back(std::move(screen));
  }
  return screens;
}

}  // namespace lumiskbench
