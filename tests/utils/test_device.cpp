/*
 * Checks that the chosen device agrees with what torch::cuda reports and that device texts have
 * their expected form, with or without a GPU.
 */
#include <gtest/gtest.h>
#include <torch/cuda.h>

#include "varnak/utils/device.h"

namespace {

using namespace varnak::utils;

TEST(Device, ChoiceAndTexts) {
  const c10::Device device = choose_device();
  EXPECT_EQ(device.is_cuda(), torch::cuda::is_available());
  EXPECT_FALSE(device.has_index());
  EXPECT_EQ(device_type_text(c10::Device(c10::DeviceType::CPU)), "cpu");
  EXPECT_EQ(device_type_text(c10::Device(c10::DeviceType::CUDA)), "cuda");
  EXPECT_EQ(device_text(c10::Device(c10::DeviceType::CPU)), "cpu");
  if (!torch::cuda::is_available()) {
    EXPECT_EQ(device_text(c10::Device(c10::DeviceType::CUDA)), "cuda");
  } else {
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(device_text(c10::Device(c10::DeviceType::CUDA)).rfind("cuda (", 0), 0u);
  }
  EXPECT_NO_THROW(release_cached_memory());
}

}  // namespace
