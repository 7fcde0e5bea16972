/* One frame: capture, borders, per-LED sampling and correction, smoothing and blur. */
#include <string.h>

#include "screenglow.h"

/* Grows *buffer to hold `count` colours; the old content stays. 0, or -1 out of memory. */
static int grow(CorvaneRgb** buffer, size_t old_count, size_t count) {
  /* Guards the byte count against overflow; the old buffer is freed only after the new one exists,
     so a failure leaves it intact. */
  if (count > SIZE_MAX / sizeof(CorvaneRgb)) return -1;
  CorvaneRgb* bigger = plugin_alloc(count * sizeof(CorvaneRgb));
  if (bigger == NULL) return -1;
  if (*buffer != NULL && old_count > 0) memcpy(bigger, *buffer, old_count * sizeof(CorvaneRgb));
  plugin_free(*buffer);
  *buffer = bigger;
  return 0;
}

/* Every buffer this frame needs, before anything changes. 0, or -100. */
static int32_t prepare_buffers(ScreenglowEffect* e, size_t n, size_t grid_cells, uint32_t radius) {
  if (n > e->led_capacity) {
    if (grow(&e->previous, e->previous_len, n) != 0 || grow(&e->work, 0, n) != 0) return -100;
    e->led_capacity = n;
  }
  /* The three grids are needed only when blur is on. */
  if (radius > 0 && grid_cells > e->grid_capacity) {
    for (int i = 0; i < 3; ++i) {
      if (grow(&e->grid[i], 0, grid_cells) != 0) return -100;
    }
    e->grid_capacity = grid_cells;
  }
  /* The kernel is rebuilt only when the radius changes, and the new one is allocated before the
     old one is freed. */
  if (radius > 0 && radius != e->kernel_radius) {
    float* kernel = plugin_alloc((2 * (size_t)radius + 1) * sizeof(float));
    if (kernel == NULL) return -100;
    screenglow_blur_kernel(kernel, radius);
    plugin_free(e->kernel);
    e->kernel = kernel;
    e->kernel_radius = radius;
  }
  return 0;
}

static uint8_t round_channel(float x) { return plugin_f32_to_u8(plugin_roundf(x)); }

/* The grid coordinate of LED position i of count along a span with a crop fraction. */
static size_t grid_coordinate(size_t i, size_t count, float span, float crop, size_t grid) {
  /* Each LED samples the centre of its slot, a lone LED the middle; the point is scaled by span
     and shifted by crop. Example: i 0 of 4 gives 0.125; span 0.8 and crop 0.1 give 0.2; on a
     64-wide grid floor(0.2 * 63 + 0.5) = 13. */
  const float at = count == 1 ? 0.5f : ((float)i + 0.5f) / (float)count;
  const float cropped = plugin_clampf((at < 1.0f ? at : 1.0f) * span + crop, 0.0f, 1.0f);
  const size_t g = (size_t)plugin_f32_to_u64(plugin_floorf(cropped * (float)(grid - 1) + 0.5f));
  return g < grid - 1 ? g : grid - 1;
}

/* Moves a fraction f toward the target, and at least one step when rounding would stall: 100
   toward 101 with f 0.2 gives 100.2, rounds back to 100, so it steps to 101. */
static uint8_t smooth_channel(uint8_t previous, uint8_t target, float f) {
  if (previous == target) return previous;
  const uint8_t next = round_channel(((float)target - (float)previous) * f + (float)previous);
  if (next != previous) return next;
  return target > previous ? previous + 1 : previous - 1; /* always at least one step */
}

/* One blur pass over `lines` lines of `length` cells, `stride` apart within a line and `pitch`
 * apart between lines; indices past either end read the end cell. */
static void blur_pass(const CorvaneRgb* in, CorvaneRgb* out, size_t lines, size_t length, size_t stride, size_t pitch,
                      const float* kernel, uint32_t radius) {
  for (size_t line = 0; line < lines; ++line) {
    const CorvaneRgb* src = in + line * pitch;
    CorvaneRgb* dst = out + line * pitch;
    for (size_t i = 0; i < length; ++i) {
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (uint32_t k = 0; k <= 2 * radius; ++k) {
        const int64_t j = (int64_t)i + (int64_t)k - (int64_t)radius;
        const size_t at = j < 0 ? 0 : (size_t)j >= length ? length - 1 : (size_t)j;
        const CorvaneRgb c = src[at * stride];
        r += kernel[k] * (float)c.r;
        g += kernel[k] * (float)c.g;
        b += kernel[k] * (float)c.b;
      }
      dst[i * stride] = (CorvaneRgb){round_channel(r), round_channel(g), round_channel(b)};
    }
  }
}

/* Outputs black and drops both the smoothing history and the border state, so the next good frame
   starts fresh. */
static void fail_frame(ScreenglowEffect* e, uint8_t* rgb, size_t n) {
  e->previous_len = 0;
  border_detector_reset(&e->detector, &e->params);
  memset(rgb, 0, 3 * n);
}

int32_t screenglow_render(ScreenglowEffect* e, uint8_t* rgb, size_t n) {
  const ScreenglowParams* p = &e->params;
  /* The LED grid: columns C and rows R. */
  const uint32_t w = e->width;
  const uint32_t h = e->height;
  size_t columns, rows;
  /* Width 0, or a single row narrower than the LED count, puts every LED in one row: width 10,
     height 1 and 30 LEDs give 30 x 1. */
  if (w == 0 || (h < 2 && w < n)) {
    columns = n, rows = 1;
  } else if (h < 2) {
    columns = w, rows = 1;
  } else {
    columns = w, rows = h;
  }
  /* Only rows that hold an LED take part. */
  const size_t used_rows = (n - 1) / columns + 1 < rows ? (n - 1) / columns + 1 : rows;
  const uint32_t radius = p->blur;
  /* Rejects a grid size whose cell count would overflow. */
  if (used_rows > 1 && columns > SIZE_MAX / used_rows) return -100;
  if (prepare_buffers(e, n, columns * used_rows, radius) != 0) return -100;

  /* The capture size depends only on the LED grid, clamped to 64..256 wide and 36..256 high. */
  const size_t want_columns = columns < 64 ? 64 : columns > 256 ? 256 : columns;
  const size_t want_rows = rows < 36 ? 36 : rows > 256 ? 256 : rows;
  CorvaneRgbCapture capture;
  memset(&capture, 0, sizeof capture);
  const int32_t status = e->screen_capture != NULL ? e->screen_capture(e->ctx, want_columns, want_rows, &capture) : 0;
  const size_t gw = capture.width;
  const size_t gh = capture.height;
  /* pixels is also limited by the bytes actually returned, so cells past rgb_len read as black. */
  size_t cells = gh != 0 && gw > SIZE_MAX / gh ? SIZE_MAX : gw * gh;
  const size_t pixels = cells < capture.rgb_len / 3 ? cells : capture.rgb_len / 3;
  /* Only a positive status with a non-empty image counts as a frame. */
  if (status <= 0 || gw == 0 || gh == 0 || capture.rgb == NULL || pixels == 0) {
    fail_frame(e, rgb, n);
    return 0;
  }

  /* Previous colours follow the LED count; LEDs beyond the old count have none yet. */
  const size_t had = e->previous_len < n ? e->previous_len : n;
  memset(e->work, 0, n * sizeof(CorvaneRgb));

  float fy = 0.0f, fx = 0.0f;
  /* With auto-crop off, the detector is reset on every frame, so turning it on starts from
     unknown. */
  if (!p->auto_crop) {
    border_detector_reset(&e->detector, p);
  } else {
    border_detector_update(&e->detector, p, capture.rgb, pixels, gw, gh);
    const Border current = e->detector.current;
    if (!current.unknown) {
      /* Each side's crop is capped at 0.45 and the span kept at least 0.1: v 9 of 36 rows gives fy
         0.25 and sy 0.5. */
      fy = (float)current.v / (float)gh;
      fx = (float)current.h / (float)gw;
      if (fy > 0.45f) fy = 0.45f;
      if (fx > 0.45f) fx = 0.45f;
    }
  }
  const float sy = 1.0f - 2.0f * fy > 0.1f ? 1.0f - 2.0f * fy : 0.1f;
  const float sx = 1.0f - 2.0f * fx > 0.1f ? 1.0f - 2.0f * fx : 0.1f;

  const float s = p->saturation;
  /* Saturation within 0.01 of 1 is skipped. */
  const int saturate = s - 1.0f > 0.01f || 1.0f - s > 0.01f;
  const float smoothness = p->smoothness;
  /* The per-frame step fraction: smoothness 80 gives f = 0.2. */
  const float f = (100.0f - smoothness) / 100.0f;
  const ColorPipeline* pipeline = &e->pipeline;
  for (size_t r = 0; r < used_rows; ++r) {
    const size_t gy = grid_coordinate(r, rows, sy, fy, gh);
    for (size_t c = 0; c < columns; ++c) {
      const size_t led = r * columns + c;
      if (led >= n) break;
      const size_t gx = grid_coordinate(c, columns, sx, fx, gw);
      const size_t at = gy * gw + gx;
      float red = 0.0f, green = 0.0f, blue = 0.0f;
      if (at < pixels) {
        red = capture.rgb[3 * at];
        green = capture.rgb[3 * at + 1];
        blue = capture.rgb[3 * at + 2];
      }
      if (saturate) {
        /* Pushes each channel away from, or toward, the pixel's luma with these weights. */
        const float y = 0.299f * red + 0.587f * green + 0.114f * blue;
        red = s * (red - y) + y;
        green = s * (green - y) + y;
        blue = s * (blue - y) + y;
      }
      /* Channel gains are applied first, and then the gamma table is looked up. */
      const CorvaneRgb target = {pipeline->gamma[round_channel(red * pipeline->red)],
                                 pipeline->gamma[round_channel(green * pipeline->green)],
                                 pipeline->gamma[round_channel(blue * pipeline->blue)]};
      /* A new LED starts at its target, not faded in from black. */
      const CorvaneRgb previous = led < had ? e->previous[led] : target;
      CorvaneRgb color;
      /* The negated test also sends NaN to the unsmoothed path; smoothness 100 freezes the
         colours. */
      if (!(smoothness > 0.0f)) {
        color = target;
      } else if (smoothness >= 100.0f) {
        color = previous;
      } else {
        color = (CorvaneRgb){smooth_channel(previous.r, target.r, f), smooth_channel(previous.g, target.g, f),
                             smooth_channel(previous.b, target.b, f)};
      }
      e->previous[led] = color;
      e->work[led] = color;
    }
  }
  /* LEDs the grid does not reach stay black and remember black. */
  for (size_t led = columns * used_rows; led < n; ++led) e->previous[led] = (CorvaneRgb){0, 0, 0};
  e->previous_len = n;

  /* The blur runs after smoothing, and previous takes the blurred colours, so the blur also feeds
     the next frame's smoothing. */
  if (radius > 0) {
    if (rows < 2) {
      blur_pass(e->work, e->grid[0], 1, n, 1, 0, e->kernel, radius);
      memcpy(e->work, e->grid[0], n * sizeof(CorvaneRgb));
    } else {
      const size_t total = columns * used_rows;
      /* Cells past n are zeroed so they blur in as black; rows are blurred first, then columns
         with stride `columns`. */
      memset(e->grid[0], 0, total * sizeof(CorvaneRgb));
      memcpy(e->grid[0], e->work, (n < total ? n : total) * sizeof(CorvaneRgb));
      blur_pass(e->grid[0], e->grid[1], used_rows, columns, 1, columns, e->kernel, radius);
      blur_pass(e->grid[1], e->grid[2], columns, used_rows, columns, 1, e->kernel, radius);
      memcpy(e->work, e->grid[2], (n < total ? n : total) * sizeof(CorvaneRgb));
    }
    memcpy(e->previous, e->work, n * sizeof(CorvaneRgb));
  }
  memcpy(rgb, e->work, 3 * n);
  return 0;
}
