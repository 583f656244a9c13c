// SPDX-License-Identifier: MIT
// A C++ program built without optimisation against a static core library built without it:
// the inline functions both use (std::isfinite) are the program's own and the library's own,
// and they link.
#include <cmath>
#include <cstdio>

#include <vornel/vornel_session.h>

int main(int argc, char**) {
  VornelCoefficients c = vornel_coefficients_default();
  if (!vornel_setting_parse("trails", &c)) return 1;
  std::printf("unoptimised: vornel %s, trails a0 %g\n", vornel_version(), c.a0);
  return std::isfinite(argc * c.a0) ? 0 : 2;
}
