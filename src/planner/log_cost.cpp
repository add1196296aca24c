// LogCost arithmetic: estimates kept as 10 x log2(x), so that products
// are sums and every estimate fits 16 bits.

#include <cstring>

#include "planner/plan_internal.h"

LogCost log_cost(uint64_t n) {
  static const LogCost fraction[] = {0, 2, 3, 5, 6, 7, 8, 9};
  if (n < 2) return 0;
  int y = 40;
  if (n < 8) {
    while (n < 8) {
      y -= 10;
      n <<= 1;
    }
  } else {
    while (n > 255) {
      y += 40;
      n >>= 4;
    }
    while (n > 15) {
      y += 10;
      n >>= 1;
    }
  }
  return static_cast<LogCost>(fraction[n & 7] + y - 10);
}

LogCost log_cost_add(LogCost a, LogCost b) {
  // Adding b to a raises log2(a) by log2(1 + 2^-(a-b)/10), in tenths.
  static const uint8_t adjust[32] = {10, 10, 9, 9, 8, 8, 7, 7, 7, 6, 6, 6, 5, 5, 5, 4,
                                     4,  4,  4, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2};
  if (a < b) {
    const LogCost t = a;
    a = b;
    b = t;
  }
  if (a > b + 49) return a;
  if (a > b + 31) return static_cast<LogCost>(a + 1);
  return static_cast<LogCost>(a + adjust[a - b]);
}

LogCost est_log(LogCost n) { return n <= 10 ? 0 : static_cast<LogCost>(log_cost(static_cast<uint64_t>(n)) - 33); }

LogCost log_cost_of_double(double x) {
  if (x <= 1) return 0;
  if (x <= 2000000000) return log_cost(static_cast<uint64_t>(x));
  uint64_t bits = 0;
  memcpy(&bits, &x, sizeof bits);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  return static_cast<LogCost>((exponent - 1022) * 10);
}
