/* The colour pipeline (white point, brightness, gamma) and the blur kernel. */
#include <math.h>

#include "screenglow.h"

/* Turns the kelvin value into per-channel gains on a piecewise curve over t = kelvin / 100 (20 to
   100 after the clamp), scales them by brightness, and fills a 256-entry gamma table used after
   the gains. */
void color_pipeline_new(ColorPipeline* pipeline, const ScreenglowParams* params) {
  const float t = plugin_clampf((float)params->color_temperature, 2000.0f, 10000.0f) / 100.0f;
  float red, green, blue;
  if (t <= 66.0f) {
    red = 255.0f;
    green = 99.4708f * logf(t) - 161.11957f;
    blue = t <= 19.0f ? 0.0f : 138.51773f * logf(t - 10.0f) - 305.0448f;
  } else {
    red = 329.69873f * powf(t - 60.0f, -0.13320476f);
    green = 288.12216f * powf(t - 60.0f, -0.07551485f);
    blue = 255.0f;
  }
  const float brightness = params->brightness;
  /* The two divisors make 6500 K neutral. */
  pipeline->red = plugin_clampf(red, 0.0f, 255.0f) / 255.0f * brightness;
  pipeline->green = plugin_clampf(green, 0.0f, 255.0f) / 255.0f / 0.9965102f * brightness;
  pipeline->blue = plugin_clampf(blue, 0.0f, 255.0f) / 255.0f / 0.9805566f * brightness;
  /* Gamma is floored at 0.1 so the table never uses a zero or negative exponent; gamma 1 gives the
     identity table. */
  const float g = params->gamma > 0.1f ? params->gamma : 0.1f;
  for (int i = 0; i < 256; ++i) {
    pipeline->gamma[i] = plugin_f32_to_u8(plugin_roundf(powf((float)i / 255.0f, g) * 255.0f));
  }
}

void screenglow_blur_kernel(float* kernel, uint32_t radius) {
  /* Sigma grows with the radius: radius 2 gives sigma 1.5 over 5 weights, which are then divided
     by their sum so a flat colour passes unchanged. */
  const float sigma = 0.5f * (float)radius + 0.5f;
  float sum = 0.0f;
  for (uint32_t i = 0; i <= 2 * radius; ++i) {
    const float k = (float)i - (float)radius;
    kernel[i] = expf(-(k * k) / (2.0f * sigma * sigma));
    sum += kernel[i];
  }
  for (uint32_t i = 0; i <= 2 * radius; ++i) kernel[i] /= sum;
}
