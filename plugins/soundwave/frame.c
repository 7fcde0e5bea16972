/* One frame: spectrum, silence timer, composition of the output canvas and sampling onto the LEDs. */
#include <string.h>

#include "soundwave.h"

/* Indexed by single_color_mode 1..9. Entry 0 is never read, because mode 0 clears the row with
   memset instead. */
static const CorvaneRgb single_colors[10] = {{0, 0, 0},       {0xFF, 0xFF, 0xFF}, {0xFF, 0x00, 0x00},
                                             {0xFF, 0xA5, 0x00}, {0xFF, 0xFF, 0x00}, {0x00, 0xFF, 0x00},
                                             {0x00, 0xFF, 0xFF}, {0x00, 0x00, 0xFF}, {0x80, 0x00, 0x80},
                                             {0x40, 0x00, 0xFF}};

/* Channel c multiplied by a factor: floor(c x factor) clamped, for every c. */
static void build_dimmer(uint8_t* table, float factor) {
  /* Factor 0.5 turns channel 255 into floor(127.5) = 127. Factor 1 keeps every channel as it is,
     and factor 0 makes every channel 0. */
  for (int c = 0; c < 256; ++c) table[c] = plugin_f32_to_u8(plugin_floorf((float)c * factor));
}

static CorvaneRgb dim(const uint8_t* table, CorvaneRgb c) { return (CorvaneRgb){table[c.r], table[c.g], table[c.b]}; }

/* Picks one canvas column per strip LED. For even n, each LED sits at the centre of an equal
   slice: n = 4 gives columns 32, 96, 160, 224. For odd n, the middle LED sits on column 128 and
   the others step by 256 / (n + 1) on either side: n = 3 gives 65, 128, 130. */
void soundwave_strip_columns(uint8_t* columns, size_t n) {
  if (n % 2 == 0) {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = ((uint64_t)i * 256u + 128u) / n; /* floor(i x 256 / n + 128 / n) exactly */
      columns[i] = (uint8_t)(k > 255 ? 255 : k);
    }
    return;
  }
  const uint64_t half = n / 2;
  /* From 255 LEDs up, the step becomes 1, and the clamp keeps any index past 255 at 255. */
  uint64_t step = n + 1 <= 256 ? 256 / (n + 1) : 0;
  if (step < 1) step = 1;
  for (size_t i = 0; i < n; ++i) {
    uint64_t k;
    if (i == half) {
      k = 128;
    } else if (i < half) {
      k = (i + 1) * step + half;
    } else {
      k = i * step + half + 1;
    }
    columns[i] = (uint8_t)(k > 255 ? 255 : k);
  }
}

void soundwave_matrix_columns(uint8_t* columns, size_t count, uint32_t width) {
  /* Below width 10, LEDs sit at slice centres (width 4 gives 32, 96, 160, 224). From width 10 on,
     the step is 256 / (width - 1) and the right half shifts back half a step. So width 10 runs
     from column 14 to column 241. */
  const float s = width < 10 ? 256.0f / (float)width : 256.0f / (float)(width - 1);
  for (size_t x = 0; x < count; ++x) {
    const float at = width >= 10 && x >= width / 2 ? (float)x * s - s / 2.0f : (float)x * s + s / 2.0f;
    const uint32_t k = plugin_f32_to_u32(plugin_floorf(at));
    columns[x] = (uint8_t)(k > 255 ? 255 : k);
  }
}

void soundwave_matrix_rows(uint8_t* rows, size_t count, uint32_t height) {
  /* Sampled rows start at row 2, so row 0 (the level meter) and row 1 (the single-colour row) are
     never read. Height 2 gives rows 17 and 48. */
  const float s = 62.0f / (float)height;
  for (size_t y = 0; y < count; ++y) {
    const uint32_t row = plugin_f32_to_u32(plugin_floorf((float)y * s + 2.0f + s / 2.0f));
    rows[y] = (uint8_t)(row > 63 ? 63 : row);
  }
}

enum SamplingKind { SAMPLE_SINGLE, SAMPLE_STRIP, SAMPLE_MATRIX };

static enum SamplingKind sampling_kind(uint32_t w, uint32_t h, size_t n) {
  /* These layouts show a single colour: one LED in a line or column, or any layout under 2 wide
     and under 2 high. Any other layout that is under 2 in one direction is sampled as a strip. */
  if ((h < 2 && (n == 1 || w < 2)) || (h >= 2 && w < 2 && n == 1)) return SAMPLE_SINGLE;
  if (h < 2 || w < 2) return SAMPLE_STRIP;
  return SAMPLE_MATRIX;
}

/* Rebuilds the sampling map the layout needs when its layout changed. 0, or -100 out of memory
 * (the old map stays). */
static int32_t prepare_maps(SoundwaveEffect* e, uint32_t w, uint32_t h, size_t n) {
  const enum SamplingKind kind = sampling_kind(w, h, n);
  /* The strip map is rebuilt only when the LED count changes, so a resize that keeps the count
     reuses the existing map. */
  if (kind == SAMPLE_STRIP && (e->strip_columns == NULL || e->strip_leds != n)) {
    uint8_t* columns = plugin_alloc(n);
    if (columns == NULL) return -100;
    soundwave_strip_columns(columns, n);
    plugin_free(e->strip_columns);
    e->strip_columns = columns;
    e->strip_leds = n;
  }
  if (kind == SAMPLE_MATRIX) {
    /* Only the cells that hold an LED are ever read. */
    const size_t columns_needed = w < n ? w : n;
    const size_t rows_needed = h < n ? h : n;
    /* A rebuild happens when the size changes or when more LEDs need longer maps. A falling LED
       count keeps the longer maps. */
    if (e->matrix_columns == NULL || e->matrix_width != w || e->matrix_height != h ||
        e->matrix_columns_len < columns_needed || e->matrix_rows_len < rows_needed) {
      uint8_t* columns = plugin_alloc(columns_needed);
      uint8_t* rows = plugin_alloc(rows_needed);
      if (columns == NULL || rows == NULL) {
        plugin_free(columns);
        plugin_free(rows);
        return -100;
      }
      soundwave_matrix_columns(columns, columns_needed, w);
      soundwave_matrix_rows(rows, rows_needed, h);
      /* The old maps are freed only after both new ones exist, so a failed allocation leaves the
         previous pair usable. */
      plugin_free(e->matrix_columns);
      plugin_free(e->matrix_rows);
      e->matrix_columns = columns;
      e->matrix_rows = rows;
      e->matrix_columns_len = columns_needed;
      e->matrix_rows_len = rows_needed;
      e->matrix_width = w;
      e->matrix_height = h;
    }
  }
  return 0;
}

static void put(uint8_t* rgb, size_t led, CorvaneRgb c) {
  rgb[3 * led] = c.r;
  rgb[3 * led + 1] = c.g;
  rgb[3 * led + 2] = c.b;
}

static void sample(const SoundwaveEffect* e, uint32_t w, uint32_t h, uint8_t* rgb, size_t n) {
  const CorvaneRgb* out = e->output;
  switch (sampling_kind(w, h, n)) {
    case SAMPLE_SINGLE:
      /* Every LED takes canvas index 256, which is column 0 of row 1, the single-colour row. */
      for (size_t i = 0; i < n; ++i) put(rgb, i, out[SOUNDWAVE_COLUMNS]);
      break;
    case SAMPLE_STRIP:
      for (size_t i = 0; i < n; ++i) put(rgb, i, out[e->strip_columns[i]]);
      break;
    case SAMPLE_MATRIX: {
      size_t led = 0;
      /* LEDs fill the layout row by row. Any LEDs beyond width x height are set to black after the
         loop. */
      for (size_t y = 0; y < h && led < n; ++y) {
        const size_t row = (size_t)e->matrix_rows[y] * SOUNDWAVE_COLUMNS;
        for (size_t x = 0; x < w && led < n; ++x, ++led) put(rgb, led, out[row + e->matrix_columns[x]]);
      }
      if (led < n) memset(rgb + 3 * led, 0, 3 * (n - led));
      break;
    }
  }
}

/* Makes sure the sampling map fits the layout, then fetches the spectrum and paints both patterns.
   It composes the output canvas from the bars, the meter and the single-colour row, and finally
   samples that canvas onto the LEDs. The angle and the silence timer advance only on frames that
   received a spectrum. */
int32_t soundwave_render(SoundwaveEffect* e, uint8_t* rgb, size_t n) {
  const SoundwaveParams* p = &e->params;
  const uint32_t w = e->width > 0 ? e->width : 1;
  const uint32_t h = e->height > 0 ? e->height : 1;
  if (prepare_maps(e, w, h, n) != 0) return -100;

  /* The spectrum; without one the frame is black and nothing moves. */
  memset(e->bins, 0, sizeof e->bins);
  CorvaneAudioCapture capture;
  memset(&capture, 0, sizeof capture);
  /* avg_size is passed as the requested bin count. A missing capture callback is treated the same
     as a frame with no audio. */
  const int32_t status = e->audio_capture != NULL ? e->audio_capture(e->ctx, p->avg_size, &capture) : 0;
  if (status <= 0 || capture.bins == NULL || capture.bin_count == 0) {
    memset(rgb, 0, 3 * n);
    return 0;
  }
  /* At most 256 bins are copied; any bins beyond count stay zero from the memset above. */
  const size_t count = capture.bin_count < SOUNDWAVE_BINS ? capture.bin_count : SOUNDWAVE_BINS;
  memcpy(e->bins, capture.bins, count * sizeof(float));

  /* A NaN angle (from a NaN speed) would otherwise never come back. */
  if (e->angle >= 360.0f || e->angle != e->angle) e->angle = 0.0f;
  /* A negative angle becomes 360, and the next frame's check then turns that into 0. */
  if (e->angle < 0.0f) e->angle = 360.0f;
  soundwave_draw_pattern(e, p->bg_mode, e->background, p->bg_brightness, e->angle);
  soundwave_draw_pattern(e, p->fg_mode, e->foreground, 100.0f, e->angle);

  /* Loudness and silence. */
  const float timeout = p->bg_timeout;
  /* Bin 5 drives both the loudness level and the level meter; with fewer than 6 bins, both start
     from 0. */
  float level = count >= 6 ? e->bins[5] : 0.0f;
  e->timer += 1.0f;
  if (timeout > 0.0f) {
    /* Only even-indexed bins are checked. Any of them reaching 0.0001 restarts the silence count. */
    for (size_t i = 0; i < count; i += 2) {
      if (e->bins[i] >= 0.0001f) {
        e->timer = 0.0f;
        break;
      }
    }
    /* After timeout frames of silence, the level ramps from 0 to 1 over a further 2 x timeout
       frames. For example, timeout 120 with timer 240 gives level 0.5. The timer is capped at 3 x
       timeout, where the level reaches 1. */
    if (e->timer >= timeout) {
      if (e->timer > 3.0f * timeout) e->timer = 3.0f * timeout;
      level = (e->timer - timeout) / (2.0f * timeout);
    }
  }
  const int silent = timeout > 0.0f && e->timer >= timeout;
  const float loudness = plugin_clampf(level, 0.0f, 1.0f);
  uint8_t by_loudness[256];
  build_dimmer(by_loudness, loudness);
  /* The background rule as one table: unchanged, dimmed by the loudness, or black. */
  uint8_t background_table[256];
  /* With silent_bg set, the background appears only while silent, dimmed by the silence ramp, and
     is black otherwise. Without silent_bg, reactive_bg dims the background by loudness; with
     neither flag, the background is shown as painted. */
  if (p->silent_bg ? silent : p->reactive_bg) {
    memcpy(background_table, by_loudness, sizeof background_table);
  } else if (p->silent_bg) {
    memset(background_table, 0, sizeof background_table);
  } else {
    for (int c = 0; c < 256; ++c) background_table[c] = (uint8_t)c;
  }

  /* Spectrum bars grow from row 63 upwards. */
  const CorvaneRgb* bg = e->background;
  const CorvaneRgb* fg = e->foreground;
  CorvaneRgb* out = e->output;
  for (int r = 0; r < SOUNDWAVE_ROWS; ++r) {
    /* Row r shows the foreground when its column's bin exceeds (64 - r) / 64. A bin of 0.5 lights
       rows 33 to 63, while row 0 would need a bin above 1. */
    const float threshold = (float)(64 - r) / 64.0f;
    const size_t row = (size_t)r * SOUNDWAVE_COLUMNS;
    for (int c = 0; c < SOUNDWAVE_COLUMNS; ++c) {
      out[row + c] = e->bins[c] > threshold ? fg[row + c] : dim(background_table, bg[row + c]);
    }
  }
  /* The level meter on row 0, from the middle outwards. */
  const float meter = (count >= 6 ? e->bins[5] : 0.0f) - 0.05f;
  for (int c = 0; c < SOUNDWAVE_COLUMNS; ++c) {
    /* d is the distance from the centre pair, columns 127 and 128. A meter value of 0.5 lights
       every column with d below 64, which is columns 64 to 191. */
    const int d = c < 128 ? 127 - c : c - 128;
    out[c] = meter > (float)d * 0.0078125f ? fg[c] : dim(background_table, bg[c]);
  }
  /* The single-colour row. */
  if (!silent) {
    CorvaneRgb* row1 = out + SOUNDWAVE_COLUMNS;
    const int32_t mode = p->single_color_mode;
    /* Modes other than 0..9, 11 and 12 leave row 1 exactly as the bars and background drew it. */
    if (mode == 0) {
      memset(row1, 0, SOUNDWAVE_COLUMNS * sizeof *row1);
    } else if (mode >= 1 && mode <= 9) {
      for (int c = 0; c < SOUNDWAVE_COLUMNS; ++c) row1[c] = dim(by_loudness, single_colors[mode]);
    } else if (mode == 11) {
      uint8_t table[256];
      /* Row 1 of the background was already scaled by bg_brightness when it was painted. Here it
         is dimmed again by level x bg_brightness / 100. */
      build_dimmer(table, plugin_clampf(level * p->bg_brightness / 100.0f, 0.0f, 1.0f));
      for (int c = 0; c < SOUNDWAVE_COLUMNS; ++c) row1[c] = dim(table, bg[SOUNDWAVE_COLUMNS + c]);
    } else if (mode == 12) {
      if (p->fg_mode < 20) {
        /* For solid and bar foregrounds, the row colour comes from column 0 of a row that rises
           with loudness. Loudness 0 gives row 63 (64 clamped), and loudness 1 gives row 2. */
        uint32_t source_row = plugin_f32_to_u32(plugin_floorf(64.0f - 62.0f * loudness));
        if (source_row > 63) source_row = 63;
        const CorvaneRgb c0 = dim(by_loudness, fg[(size_t)source_row * SOUNDWAVE_COLUMNS]);
        for (int c = 0; c < SOUNDWAVE_COLUMNS; ++c) row1[c] = c0;
      } else {
        for (int c = 0; c < SOUNDWAVE_COLUMNS; ++c) row1[c] = dim(by_loudness, fg[SOUNDWAVE_COLUMNS + c]);
      }
    }
  }

  /* anim_speed is measured in degrees per 60 frames, so a speed of 120 turns the patterns 2
     degrees each frame. */
  e->angle += p->anim_speed / 60.0f;
  sample(e, w, h, rgb, n);
  return 0;
}
