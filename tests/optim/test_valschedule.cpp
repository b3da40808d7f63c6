#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "varnak/optim/valschedule.h"

namespace {

using varnak::optim::ValidationSchedule;

std::vector<int64_t> validated(const ValidationSchedule& s, int64_t epochs) {
  std::vector<int64_t> out;
  for (int64_t e = 1; e <= epochs; ++e)
    if (s.validates(e, epochs)) out.push_back(e);
  return out;
}

// The epochs each rule validates, and a count that is the number of them, for runs that end on
// a validation, between two, before the first and with no epochs at all.
TEST(ValidationSchedule, CountIsTheNumberOfValidatedEpochs) {
  struct Case {
    ValidationSchedule schedule;
    int64_t epochs;
    std::vector<int64_t> epochs_validated;
  };
  const Case cases[] = {
      {{10, false}, 25, {10, 20}},      // varnak-train: every tenth
      {{10, false}, 20, {10, 20}},
      {{10, false}, 9, {}},
      {{20, true}, 45, {20, 40, 45}},   // a forest member: every val_interval-th and the last
      {{20, true}, 40, {20, 40}},
      {{20, true}, 7, {7}},
      {{1, true}, 3, {1, 2, 3}},
      {{10, false}, 0, {}},
      {{20, true}, 0, {}},
      {{20, true}, -3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.schedule.interval << ", and_last "
                                    << c.schedule.and_last << ", " << c.epochs << " epochs");
    EXPECT_EQ(validated(c.schedule, c.epochs), c.epochs_validated);
    EXPECT_EQ(c.schedule.count(c.epochs), static_cast<int64_t>(c.epochs_validated.size()));
  }
  for (const bool and_last : {false, true})
    for (int64_t interval = 1; interval <= 7; ++interval)
      for (int64_t epochs = 0; epochs <= 30; ++epochs) {
        const ValidationSchedule s{interval, and_last};
        EXPECT_EQ(s.count(epochs), static_cast<int64_t>(validated(s, epochs).size()))
            << interval << " " << and_last << " " << epochs;
      }
}

}  // namespace
