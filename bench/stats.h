#pragma once

// The minimum, median and maximum of a benchmark's figures.

#include <algorithm>
#include <vector>

namespace portix::bench {

struct Stats {
  double min = 0, median = 0, max = 0;
};

// `v` must not be empty.
inline Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {v.front(), n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

}  // namespace portix::bench
