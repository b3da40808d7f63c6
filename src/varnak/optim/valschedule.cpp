/*
 * Decides by remainder and division alone which epochs are validated.
 */
#include "varnak/optim/valschedule.h"

namespace varnak::optim {

bool ValidationSchedule::validates(int64_t epoch, int64_t epochs) const {
  return epoch % interval == 0 || (and_last && epoch == epochs);
}

int64_t ValidationSchedule::count(int64_t epochs) const {
  if (epochs < 1) return 0;
  // With interval 10, 25 epochs give 2, or 3 with and_last.
  return epochs / interval + (and_last && epochs % interval != 0 ? 1 : 0);
}

}  // namespace varnak::optim
