// ov/testing/scoped_umask.hpp: a process umask for the life of a scope, so that tests of
// file modes do not depend on the umask of whoever runs them.
//   ov::testing::ScopedUmask umask(022);  // restored at scope end
#pragma once

#include <sys/stat.h>

namespace ov::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace ov::testing
