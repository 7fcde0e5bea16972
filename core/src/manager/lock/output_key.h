#pragma once

// Tables keyed by one output of one device, (port, output id), that the render thread searches
// every frame with views of its own strings, so that a look-up builds no string.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace manager {

using OutputKey = std::pair<std::string, std::string>;  // (port, output id)
using OutputKeyView = std::pair<std::string_view, std::string_view>;

struct OutputKeyHash {
  using is_transparent = void;
  std::size_t operator()(OutputKeyView key) const noexcept {
    const std::size_t port = std::hash<std::string_view>{}(key.first);
    const std::size_t output = std::hash<std::string_view>{}(key.second);
    return port ^ (output + 0x9e3779b97f4a7c15ULL + (port << 6) + (port >> 2));
  }
  std::size_t operator()(const OutputKey& key) const noexcept { return (*this)(OutputKeyView(key.first, key.second)); }
};

struct OutputKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};

template <class V>
using OutputKeyMap = std::unordered_map<OutputKey, V, OutputKeyHash, OutputKeyEqual>;

}  // namespace manager
