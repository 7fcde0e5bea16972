/* The 26 patterns painted on a canvas. Everything named a 32-bit float is computed as one, so that
 * the results match to the step (floor(100 x 2.55) is 255 in float, 254 in double). */
#include <math.h>

#include "soundwave.h"

/* The entries follow the order of the WHITE..VIOLET enum below, with index 0 black. */
static const CorvaneRgb named[10] = {{0, 0, 0},       {0xFF, 0xFF, 0xFF}, {0xFF, 0x00, 0x00}, {0xFF, 0xA5, 0x00},
                                     {0xFF, 0xFF, 0x00}, {0x00, 0xFF, 0x00}, {0x00, 0xFF, 0xFF}, {0x00, 0x00, 0xFF},
                                     {0x80, 0x00, 0x80}, {0x40, 0x00, 0xFF}};

enum { WHITE = 1, RED, ORANGE, YELLOW, GREEN, CYAN, BLUE, PURPLE, VIOLET };

typedef struct Palette {
  uint8_t count;
  uint8_t stops[6];
} Palette;

/* Each palette lists 2, 3 or 6 stops. Patterns 10..19 pick their palette by pattern - 10. */
static const Palette palettes[10] = {
    {2, {RED, BLUE}},
    {2, {CYAN, ORANGE}},
    {2, {CYAN, PURPLE}},
    {2, {CYAN, VIOLET}},
    {3, {GREEN, YELLOW, RED}},
    {3, {GREEN, WHITE, RED}},
    {3, {BLUE, CYAN, WHITE}},
    {3, {RED, WHITE, BLUE}},
    {6, {RED, YELLOW, GREEN, CYAN, BLUE, PURPLE}},
    {6, {PURPLE, BLUE, CYAN, GREEN, YELLOW, RED}},
};

/* The floating-point remainder of x by 360, in 0..360. */
static float mod360(float x) {
  const float r = fmodf(x, 360.0f);
  /* fmodf keeps the sign of x, so -30 first gives -30 and then 330 after the correction. */
  return r < 0.0f ? r + 360.0f : r;
}

/* A whole number of degrees as an index of the hue table. */
static size_t hue_index(float degrees) {
  /* A wheel angle plus the animation angle: 0 to 720, where the remainder is one subtraction. */
  if (degrees >= 0.0f && degrees < 720.0f) {
    /* This fast path covers a wheel angle plus the animation angle. For example, 400.7 truncates
       to 400, and one subtraction gives 40. */
    const uint32_t whole = (uint32_t)degrees;
    return whole >= 360u ? whole - 360u : whole;
  }
  /* Any other input is floored and wrapped. A remainder that rounds up to 360 is mapped to 0. */
  const uint32_t i = plugin_f32_to_u32(mod360(plugin_floorf(degrees)));
  return i < 360 ? i : 0;
}

static CorvaneRgb scaled(CorvaneRgb c, uint32_t v) {
  /* The shift divides by 256, not 255, so v = 255 turns a channel of 255 into 254. */
  return (CorvaneRgb){(uint8_t)((c.r * v) >> 8), (uint8_t)((c.g * v) >> 8), (uint8_t)((c.b * v) >> 8)};
}

static void fill(CorvaneRgb* canvas, size_t from, size_t count, CorvaneRgb color) {
  for (size_t i = from; i < from + count; ++i) canvas[i] = color;
}

void soundwave_build_wheels(SoundwaveEffect* effect) {
  for (int row = 0; row < SOUNDWAVE_ROWS; ++row) {
    for (int column = 0; column < SOUNDWAVE_COLUMNS; ++column) {
      const float dx = (float)(column - 128);
      const size_t at = (size_t)row * SOUNDWAVE_COLUMNS + (size_t)column;
      /* atan2f converted to degrees, plus 180, gives 0..360 around each wheel centre. The result
         depends only on the pixel position, so it is computed once at create. */
      effect->wheel_centre[at] = mod360(atan2f((float)(row - 32), dx) * 57.29578f + 180.0f);
      effect->wheel_bottom[at] = mod360(atan2f((float)(row - 64), dx) * 57.29578f + 180.0f);
    }
  }
}

void soundwave_hue_table(CorvaneRgb* hues, uint8_t v) {
  for (uint32_t h = 0; h < 360; ++h) {
    /* up rises from 0 to 250 across each 60-degree sector; for example, h = 30 gives 127. The six
       sectors fade through red, yellow, green, cyan, blue and magenta at peak channel v. */
    const uint32_t up = 1530u * (h % 60u) / 360u;
    const uint8_t upv = (uint8_t)(up * v / 255u);
    const uint8_t downv = (uint8_t)((255u - up) * v / 255u);
    switch (h / 60u) {
      case 0: hues[h] = (CorvaneRgb){v, upv, 0}; break;
      case 1: hues[h] = (CorvaneRgb){downv, v, 0}; break;
      case 2: hues[h] = (CorvaneRgb){0, v, upv}; break;
      case 3: hues[h] = (CorvaneRgb){0, downv, v}; break;
      case 4: hues[h] = (CorvaneRgb){upv, 0, v}; break;
      default: hues[h] = (CorvaneRgb){v, 0, downv}; break;
    }
  }
}

/* The colour of pattern 20 at a hue h in 0..360. */
static CorvaneRgb wave_color(float h, uint32_t v) {
  /* The three channels are sine waves a third of a turn apart, each mapped to 0..254 and then
     scaled by v. */
  const float t = h / 360.0f * 6.2831855f;
  const CorvaneRgb c = {plugin_f32_to_u8(plugin_floorf((sinf(t) + 1.0f) * 127.0f)),
                        plugin_f32_to_u8(plugin_floorf((sinf(t - 2.0943952f) + 1.0f) * 127.0f)),
                        plugin_f32_to_u8(plugin_floorf((sinf(t + 2.0943952f) + 1.0f) * 127.0f))};
  return scaled(c, v);
}

static size_t stop_index(int32_t index, size_t count) {
  if (index < 0) return 0;
  return (size_t)index >= count ? count - 1 : (size_t)index;
}

static void draw_horizontal_bars(CorvaneRgb* canvas, const Palette* palette, uint32_t v) {
  const size_t n = palette->count;
  CorvaneRgb stops[6];
  for (size_t i = 0; i < n; ++i) stops[i] = scaled(named[palette->stops[i]], v);
  const float per_column = (float)n / 128.0f;
  for (int x = 0; x < SOUNDWAVE_COLUMNS; ++x) {
    /* On row 0, the right half steps forward through the stops. With n = 3, columns 128..170 take
       stop 0, columns 171..213 take stop 1, and columns 214..255 take stop 2. The left half counts
       down from n, and stop_index clamps that count to the last stop. */
    const int32_t index = x < 128 ? (int32_t)n - plugin_f32_to_i32(plugin_floorf((float)x * per_column))
                                  : plugin_f32_to_i32(plugin_floorf((float)(x - 128) * per_column));
    canvas[x] = stops[stop_index(index, n)];
  }
  for (int y = 1; y < SOUNDWAVE_ROWS; ++y) {
    /* Lower rows take lower stops. Only row 63 reaches stop 0, because y x n / 63 equals n only
       when y is 63. */
    const int32_t index = (int32_t)n - plugin_f32_to_i32(plugin_floorf((float)(y * (int)n) / 63.0f));
    fill(canvas, (size_t)y * SOUNDWAVE_COLUMNS, SOUNDWAVE_COLUMNS, stops[stop_index(index, n)]);
  }
}

void soundwave_draw_pattern(SoundwaveEffect* effect, int32_t pattern, CorvaneRgb* canvas, float brightness,
                            float angle) {
  /* Computed in float so that brightness 100 floors to exactly 255. */
  const uint8_t v = plugin_f32_to_u8(plugin_floorf(plugin_clampf(brightness, 0.0f, 100.0f) * 2.55f));
  /* Pattern 0 and any value outside 1..25 paint the whole canvas black. */
  if (pattern <= 0 || pattern >= SOUNDWAVE_PATTERNS) {
    fill(canvas, 0, SOUNDWAVE_PIXELS, (CorvaneRgb){0, 0, 0});
  } else if (pattern <= 9) {
    fill(canvas, 0, SOUNDWAVE_PIXELS, scaled(named[pattern], v));
  } else if (pattern <= 19) {
    draw_horizontal_bars(canvas, &palettes[pattern - 10], v);
  } else if (pattern == 20) {
    for (int x = 0; x < SOUNDWAVE_COLUMNS; ++x) {
      /* The hue advances about 1.41 degrees per column and shifts backwards as the angle grows. */
      const CorvaneRgb c = wave_color(mod360(plugin_floorf((float)x * 1.4117647f - angle)), v);
      for (int y = 0; y < SOUNDWAVE_ROWS; ++y) canvas[y * SOUNDWAVE_COLUMNS + x] = c;
    }
  } else if (pattern == 25) {
    fill(canvas, 0, SOUNDWAVE_PIXELS, wave_color(mod360(plugin_floorf(1.4117647f - angle)), v));
  } else {
    /* The effect's hue table is scratch space rebuilt on every call. This is what lets the
       background and foreground calls use different brightness values. */
    CorvaneRgb* hues = effect->hues;
    soundwave_hue_table(hues, v);
    if (pattern == 21) {
      for (int x = 0; x < SOUNDWAVE_COLUMNS; ++x) {
        /* 256 - x plus an angle of at most 360 stays below 720, so every lookup takes the fast
           path of hue_index. */
        const CorvaneRgb c = hues[hue_index((float)(256 - x) + angle)];
        for (int y = 0; y < SOUNDWAVE_ROWS; ++y) canvas[y * SOUNDWAVE_COLUMNS + x] = c;
      }
    } else if (pattern == 24) {
      fill(canvas, 0, SOUNDWAVE_PIXELS, hues[hue_index(angle)]);
    } else {
      /* 22 and 23: the colour wheels */
      const float* wheel = pattern == 22 ? effect->wheel_centre : effect->wheel_bottom;
      for (size_t i = 0; i < SOUNDWAVE_PIXELS; ++i) canvas[i] = hues[hue_index(wheel[i] + angle)];
    }
  }
}
