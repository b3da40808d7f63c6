// Which epochs of a training run are validated, for the training loop and for the plan of what
// the run writes (a row per validation, a weights file saved at a better validation).
#pragma once

#include <cstdint>

namespace varnak::optim {

struct ValidationSchedule {
  int64_t interval = 10;   // every interval-th epoch is validated (must be >= 1)
  bool and_last = false;   // and so is the run's last epoch

  // Whether epoch `epoch` (1-based) of a run of `epochs` epochs is validated.
  bool validates(int64_t epoch, int64_t epochs) const;
  // How many of the epochs 1..epochs are validated (none for a run of no epochs).
  int64_t count(int64_t epochs) const;
};

}  // namespace varnak::optim
