#include "ov/eval/feature_wiring.hpp"

namespace ov::eval {

void wire_all_features() {
  // No feature library is part of this build yet; each one adds its wire() call here, in
  // the fixed order, when it lands. Each wire() keeps its own once-flag, so this function
  // needs none.
}

}  // namespace ov::eval
