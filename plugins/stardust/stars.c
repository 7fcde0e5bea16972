/* The generator, star placement and the frame. */
#define _POSIX_C_SOURCE 200809L
#include <string.h>
#include <time.h>

#include "stardust.h"

/* One xorshift step on the shared generator state. A zero state would stay zero forever, so it is
   stored as 1 instead, while the caller still gets the zero value once. */
uint64_t stardust_next(uint64_t* state) {
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  *state = x == 0 ? 1 : x;
  return x;
}

/* Keeps the top 24 bits and scales them by 2^-24, giving a value in [0, 1). For example, x >> 40
   == 8388608 gives 0.5. */
float stardust_fraction(uint64_t x) { return (float)(x >> 40) * (1.0f / 16777216.0f); }

uint64_t stardust_seed_from_clock(void) {
  const uint64_t mix = 0xa0761d6478bd642fULL;
  struct timespec now;
  /* A failed clock read or a time before the epoch falls back to a fixed seed. */
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0x3e4164dd07f7183aULL;
  const uint64_t s = (uint64_t)now.tv_sec * 1000000000ULL + (uint64_t)now.tv_nsec;
  /* If s equals mix, the xor would be zero, so 1 is added to keep the seed nonzero. */
  return (s ^ mix) + (s == mix ? 1 : 0);
}

/* Both new lists are allocated before the old ones are freed, so a failed allocation leaves the
   effect untouched. When n is 0, both pointers become NULL and the lengths become 0. */
int32_t stardust_reset_leds(StardustEffect* effect, size_t n) {
  Star* stars = NULL;
  uint8_t* occupied = NULL;
  if (n > 0) {
    stars = plugin_calloc(n, sizeof *stars);
    occupied = plugin_calloc(n, 1);
    if (stars == NULL || occupied == NULL) {
      plugin_free(stars);
      plugin_free(occupied);
      return -100;
    }
  }
  plugin_free(effect->stars);
  plugin_free(effect->occupied);
  effect->stars = stars;
  effect->occupied = occupied;
  effect->star_count = 0;
  effect->occupied_len = n;
  effect->led_count = n;
  return 0;
}

static void set_taken(StardustEffect* effect, uint64_t led, uint8_t taken) {
  /* LEDs outside the flag array are ignored rather than written. */
  if (led < effect->occupied_len) effect->occupied[led] = taken;
}

/* Maps u in [0, 1) to a fully saturated hue. c rises and falls across each 60-degree sector. For u
   = 0.25: h = 90, sector = 1.5, d = 0.5, c = 0.5, which gives (128, 255, 0). */
static CorvaneRgb hue_color(float u) {
  float h = u * 360.0f;
  h -= 360.0f * plugin_floorf(h / 360.0f);
  const float sector = h / 60.0f;
  const float mod2 = sector - 2.0f * plugin_floorf(sector / 2.0f);
  const float d = mod2 - 1.0f;
  const float c = 1.0f - (d < 0.0f ? -d : d);
  float r, g, b;
  if (h < 60.0f) {
    r = 1.0f, g = c, b = 0.0f;
  } else if (h < 120.0f) {
    r = c, g = 1.0f, b = 0.0f;
  } else if (h < 180.0f) {
    r = 0.0f, g = 1.0f, b = c;
  } else if (h < 240.0f) {
    r = 0.0f, g = c, b = 1.0f;
  } else if (h < 300.0f) {
    r = c, g = 0.0f, b = 1.0f;
  } else {
    r = 1.0f, g = 0.0f, b = c;
  }
  return (CorvaneRgb){plugin_f32_to_u8(plugin_roundf(r * 255.0f)), plugin_f32_to_u8(plugin_roundf(g * 255.0f)),
                      plugin_f32_to_u8(plugin_roundf(b * 255.0f))};
}

int stardust_activate_star(StardustEffect* effect, size_t slot, size_t n, float now) {
  const int had_star = slot < effect->star_count;
  /* Frees the slot's own LED first, so the star may land on it again. */
  if (had_star) set_taken(effect, effect->stars[slot].led, 0);
  int found = 0;
  uint64_t led = 0;
  /* Tries up to n random picks, then scans for the first free LED. Only when every LED is taken
     does it restore the old flag and report failure. */
  for (size_t attempt = 0; attempt < n && !found; ++attempt) {
    const uint64_t e = stardust_next(&effect->state) % n;
    if (e < effect->occupied_len && !effect->occupied[e]) led = e, found = 1;
  }
  for (size_t e = 0; !found && e < n && e < effect->occupied_len; ++e) {
    if (!effect->occupied[e]) led = e, found = 1;
  }
  if (!found) {
    if (had_star) set_taken(effect, effect->stars[slot].led, 1);
    return 0;
  }
  /* The wait before fading in is in [0, 1) seconds. */
  const float wait = stardust_fraction(stardust_next(&effect->state));
  CorvaneRgb color = {255, 255, 255};
  /* Random mode picks a hue, otherwise a palette entry is chosen. With no palette, the star is
     white. */
  if (effect->random) {
    color = hue_color(stardust_fraction(stardust_next(&effect->state)));
  } else if (effect->color_count > 0) {
    color = effect->colors[stardust_next(&effect->state) % effect->color_count];
  }
  set_taken(effect, led, 1);
  effect->stars[slot] = (Star){led, now, wait, color, effect->scaled_background, STAR_WAITING};
  /* A slot equal to star_count appends a new star; any smaller slot replaces an existing one. */
  if (slot == effect->star_count) ++effect->star_count;
  return 1;
}

/* Linear blend, where p = 1 gives toward. For toward 200, from 0 and p = 0.25 the result is 50. */
static uint8_t blend(uint8_t toward, uint8_t from, float p) {
  return plugin_f32_to_u8(plugin_roundf((float)toward * p + (float)from * (1.0f - p)));
}

static CorvaneRgb mix(CorvaneRgb toward, CorvaneRgb from, float p) {
  return (CorvaneRgb){blend(toward.r, from.r, p), blend(toward.g, from.g, p), blend(toward.b, from.b, p)};
}

static float next_duration(StardustEffect* effect, float speed) {
  const float u = stardust_fraction(stardust_next(&effect->state));
  /* The duration falls in [speed/50, 3*speed/50). A speed of 50 gives 1 to 3 seconds. */
  return (2.0f * u + 1.0f) * speed / 50.0f;
}

static void advance(StardustEffect* effect, Star* star, float t) {
  const CorvaneRgb background = effect->scaled_background;
  /* Each phase change resets start to t, so d always counts from the start of the current phase. */
  const float d = t - star->start;
  switch (star->phase) {
    case STAR_WAITING:
      star->current = background;
      if (d >= star->duration) {
        star->phase = STAR_FADING_IN;
        star->start = t;
        star->duration = next_duration(effect, effect->fade_in_speed);
      }
      break;
    case STAR_FADING_IN:
      if (d >= star->duration) {
        star->phase = STAR_SHINING;
        star->start = t;
        star->duration = next_duration(effect, effect->star_on_time);
        star->current = star->color;
      } else {
        star->current = mix(star->color, background, plugin_clampf(d / star->duration, 0.0f, 1.0f));
      }
      break;
    case STAR_SHINING:
      star->current = star->color;
      if (d >= star->duration) {
        star->phase = STAR_FADING_OUT;
        star->start = t;
        star->duration = next_duration(effect, effect->fade_out_speed);
      }
      break;
    case STAR_FADING_OUT:
      if (d < star->duration) {
        /* Fading out moves from the star's colour back to the background. */
        star->current = mix(background, star->color, plugin_clampf(d / star->duration, 0.0f, 1.0f));
        break;
      }
      star->phase = STAR_FINISHED; /* and shows the background at once */
      star->current = background;
      break;
    default:
      star->current = background;
      break;
  }
}

void stardust_render(StardustEffect* effect, uint8_t* rgb, size_t n, double elapsed) {
  const float t = elapsed > 0.0 ? (float)elapsed : 0.0f; /* NaN counts as 0 too */
  /* For n = 30 and density 10, target is ceil(3.0) = 3 stars. */
  size_t target = (size_t)plugin_f32_to_u64(plugin_ceilf((float)n * effect->density / 100.0f));
  if (target > n) target = n;
  /* Surplus stars are dropped from the end, and their LEDs are released. */
  while (effect->star_count > target) {
    --effect->star_count;
    set_taken(effect, effect->stars[effect->star_count].led, 0);
  }
  while (effect->star_count < target) {
    /* Growing stops early once no free LED remains. */
    if (!stardust_activate_star(effect, effect->star_count, n, t)) break;
  }
  for (size_t k = 0; k < effect->star_count; ++k) advance(effect, &effect->stars[k], t);
  /* Finished stars restart on a new LED in the same frame, so the star count stays the same. */
  for (size_t k = 0; k < effect->star_count; ++k) {
    if (effect->stars[k].phase != STAR_FINISHED) continue;
    set_taken(effect, effect->stars[k].led, 0);
    stardust_activate_star(effect, k, n, t);
  }
  const CorvaneRgb background = effect->scaled_background;
  /* rgb must hold 3*n bytes. The background is written first and the stars are drawn over it. */
  for (size_t i = 0; i < n; ++i) {
    rgb[3 * i] = background.r;
    rgb[3 * i + 1] = background.g;
    rgb[3 * i + 2] = background.b;
  }
  for (size_t k = 0; k < effect->star_count; ++k) {
    const Star* star = &effect->stars[k];
    if (star->led >= n) continue;
    rgb[3 * star->led] = star->current.r;
    rgb[3 * star->led + 1] = star->current.g;
    rgb[3 * star->led + 2] = star->current.b;
  }
}
