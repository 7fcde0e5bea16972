// An extension's HTTP stream (worker thread, 8 KiB chunks through the 128-event queue, read with
// read_event) against a plain libcurl transfer that discards the body, both fetching the same 8 MiB
// from the loopback test server in the same run. Counters: "stream_MiB_s", "curl_MiB_s" and
// "x_curl", the ratio of the two times.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "extension/handles/http_handles.h"
#include "kit/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returning size * count tells libcurl that every byte was handled; a smaller return would abort
// the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_HttpStreamThroughput(benchmark::State& state) {
  // The argument is in MiB: 8 << 20 gives 8,388,608 bytes.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  kit::HttpServer server;
  server.on("GET", "/body", {200, std::string(size, 'b'), "application/octet-stream"});
  const std::string url = server.base_url() + "/body";
  plugin::extension::HttpHandles handles;
  plugin::extension::HttpRequestOptions options;
  options.url = url;
  // The response cap equals the body size, so the full body fits within it.
  options.max_response_bytes = size;

  // Both transfers run in every iteration, so each is timed by hand and summed separately.
  Clock::duration stream_time{}, curl_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto handle = handles.stream(options);
    if (!handle) {
      state.SkipWithError("stream failed");
      return;
    }
    std::size_t received = 0;
    for (;;) {
      // An absent outer result and an empty inner one are both treated as failure.
      auto event = handles.read_event(*handle, 0);
      if (!event || !*event) {
        state.SkipWithError("read_event failed");
        return;
      }
      // Only chunk bytes are counted. HttpEnd is checked after, so a chunk is never lost to the
      // break.
      if (const auto* chunk = std::get_if<plugin::extension::HttpChunk>(&**event)) received += chunk->bytes.size();
      if (std::holds_alternative<plugin::extension::HttpEnd>(**event)) break;
      if (std::holds_alternative<plugin::extension::HttpError>(**event)) {
        state.SkipWithError("stream error");
        return;
      }
    }
    stream_time += Clock::now() - start;
    benchmark::DoNotOptimize(received);

    start = Clock::now();
    // A new easy handle is made and cleaned up inside the timed span, so curl's time includes
    // setup and teardown.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    // This stops libcurl from using signals, which matters in a program with other threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_time += Clock::now() - start;
    if (code != CURLE_OK) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  // These are per-iteration seconds. For example, 8 MiB in 0.02 s gives 400 MiB/s. An x_curl above
  // 1 means the stream was slower, and the zero check keeps it from dividing by zero.
  const double n = static_cast<double>(state.iterations());
  const double stream_s = std::chrono::duration<double>(stream_time).count() / n;
  const double curl_s = std::chrono::duration<double>(curl_time).count() / n;
  const double mib = static_cast<double>(size) / (1 << 20);
  state.counters["stream_MiB_s"] = mib / stream_s;
  state.counters["curl_MiB_s"] = mib / curl_s;
  state.counters["x_curl"] = curl_s > 0 ? stream_s / curl_s : 0;
}

BENCHMARK(BM_HttpStreamThroughput)->Arg(8)->ArgName("MiB")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
