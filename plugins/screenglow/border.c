/* Black-border (letterbox and pillarbox) detection with its consistency counters. */
#include "screenglow.h"

/* Saturates instead of wrapping, so a counter that has reached UINT64_MAX stays there rather than
   dropping to 0 and restarting a consistency run. */
static uint64_t saturating_increment(uint64_t x) { return x == UINT64_MAX ? x : x + 1; }

/* Runs at every update as well as at reset, so a changed threshold parameter applies from the next
   frame without losing the detector's state. */
static void copy_counts(BorderDetector* detector, const ScreenglowParams* params) {
  detector->border_frames = params->bb_border_frame_cnt;
  detector->unknown_frames = params->bb_unknown_frame_cnt;
  detector->max_inconsistent = params->bb_max_inconsistent_cnt;
  detector->blur_remove = params->bb_blur_remove_cnt;
}

/* Both borders start unknown, and inconsistent starts at max_inconsistent so that the very first
   differing frame pushes it over the limit and becomes the candidate at once. */
void border_detector_reset(BorderDetector* detector, const ScreenglowParams* params) {
  copy_counts(detector, params);
  detector->current = (Border){0, 0, 1};
  detector->candidate = (Border){0, 0, 1};
  detector->consistent = 0;
  detector->inconsistent = detector->max_inconsistent;
}

/* An unknown border equals only another unknown border; known borders must match in both v and h. */
static int same(Border a, Border b) {
  if (a.unknown || b.unknown) return a.unknown && b.unknown;
  return a.v == b.v && a.h == b.h;
}

static int bright(const uint8_t* rgb, size_t pixels, size_t at, uint8_t threshold) {
  if (at >= pixels) return 0; /* missing pixels are black */
  const uint8_t* p = rgb + 3 * at;
  return p[0] >= threshold || p[1] >= threshold || p[2] >= threshold;
}

static int row_dark(const uint8_t* rgb, size_t pixels, size_t width, size_t row, uint8_t threshold) {
  for (size_t x = 0; x < width; ++x) {
    if (bright(rgb, pixels, row * width + x, threshold)) return 0;
  }
  return 1;
}

static int column_dark(const uint8_t* rgb, size_t pixels, size_t width, size_t height, size_t column,
                       uint8_t threshold) {
  for (size_t y = 0; y < height; ++y) {
    if (bright(rgb, pixels, y * width + column, threshold)) return 0;
  }
  return 1;
}

/* The border of one grid; unknown when nothing in it is bright. */
static Border measure(const BorderDetector* detector, const ScreenglowParams* params, const uint8_t* rgb,
                      size_t pixels, size_t width, size_t height) {
  /* bb_threshold is a percentage of 255: the default 5 gives 5 / 100 * 255 = 12.75, rounded to 13. */
  const uint8_t threshold =
      plugin_f32_to_u8(plugin_roundf(plugin_clampf(params->bb_threshold, 0.0f, 100.0f) / 100.0f * 255.0f));
  size_t top = 0;
  while (top < height && row_dark(rgb, pixels, width, top, threshold)) ++top;
  /* No bright row means no picture, so the border is unknown; otherwise a bright pixel exists,
     which stops the bottom, left and right scans inside the grid. */
  if (top == height) return (Border){0, 0, 1};
  size_t bottom = 0;
  while (row_dark(rgb, pixels, width, height - 1 - bottom, threshold)) ++bottom;
  size_t left = 0;
  while (column_dark(rgb, pixels, width, height, left, threshold)) ++left;
  size_t right = 0;
  while (column_dark(rgb, pixels, width, height, width - 1 - right, threshold)) ++right;
  /* Takes the smaller of two opposite margins so only what both sides share is cut: top 10 and
     bottom 6 give v = 6. */
  uint64_t v = top < bottom ? top : bottom;
  uint64_t h = left < right ? left : right;
  if (params->bb_mode == 3) h = 0; /* side bars are left alone */
  /* blur_remove widens only cuts that exist, so a picture with no border stays uncropped. */
  if (v != 0) v += detector->blur_remove;
  if (h != 0) h += detector->blur_remove;
  return (Border){v, h, 0};
}

void border_detector_update(BorderDetector* detector, const ScreenglowParams* params, const uint8_t* rgb,
                            size_t pixels, size_t width, size_t height) {
  copy_counts(detector, params);
  const Border frame = measure(detector, params, rgb, pixels, width, height);
  /* A frame that differs from the candidate is ignored until more than max_inconsistent differ in
     a row; then it replaces the candidate and its run restarts at 0. */
  if (same(frame, detector->candidate)) {
    detector->consistent = saturating_increment(detector->consistent);
    detector->inconsistent = 0;
  } else {
    detector->inconsistent = saturating_increment(detector->inconsistent);
    if (detector->inconsistent <= detector->max_inconsistent) return;
    detector->candidate = frame;
    detector->consistent = 0;
  }
  /* With no current border, any known frame is taken at once. */
  if (detector->current.unknown) {
    if (!frame.unknown) {
      detector->current = frame;
    } else {
      detector->inconsistent = 0;
    }
  } else if (frame.unknown) {
    /* The == means the switch to unknown happens when the candidate's run reaches unknown_frames
       exactly; with the default 600 that is 600 matching frames after the candidate changed. */
    if (detector->consistent == detector->unknown_frames) detector->current = frame;
  } else if (same(frame, detector->current)) {
    detector->inconsistent = 0;
  } else if (detector->consistent == detector->border_frames) {
    detector->current = frame;
  }
}
