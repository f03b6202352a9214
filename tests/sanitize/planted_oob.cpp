// A deliberate out-of-bounds read: the sanitizer build must stop on it.
#include <cstdio>
#include <vector>

int main(int argc, char**) {
  std::vector<double> v(4, 1.0);
  double* p = v.data();
  std::printf("%f\n", p[argc + 3]);
  return 0;
}
