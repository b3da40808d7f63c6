/*
 * Turns split coordinates into int64 on the CPU, testing shape, then element type, then range, so
 * that each test can rely on the ones before it.
 */
#include "varnak/datasets/pixelcoords.h"

#include "varnak/utils/pytext.h"

#include <ATen/ATen.h>

#include <stdexcept>
#include <vector>

namespace varnak::datasets {

at::Tensor checked_coords(const at::Tensor& coords, const std::string& context,
                          const std::string& name, int64_t H, int64_t W,
                          const std::string& map_name) {
  const std::string who = context + ": " + name;
  if (!coords.defined() || coords.dim() != 2 || coords.size(1) != 2) {
    const std::string shape =
        coords.defined()
            ? utils::py_tuple(std::vector<int64_t>(coords.sizes().begin(), coords.sizes().end()))
            : std::string("None");
    throw std::invalid_argument(who + " must be an (N, 2) array of (row, column), got shape " +
                                shape);
  }
  // Refused rather than cast: the conversion below would silently cut 1.7 to 1 and turn a boolean
  // mask into zeros and ones.
  if (coords.is_floating_point() || coords.is_complex() || coords.scalar_type() == at::kBool) {
    throw std::invalid_argument(who + " must hold integers, got " +
                                c10::toString(coords.scalar_type()));
  }
  at::Tensor c = coords.to(at::kCPU, at::kLong);
  // min() and max() throw on a tensor without elements, so an empty (0, 2) array skips the range
  // test and is returned as valid.
  if (c.size(0) > 0) {
    const at::Tensor rows = c.select(1, 0), cols = c.select(1, 1);
    const bool inside = rows.min().item<int64_t>() >= 0 && rows.max().item<int64_t>() < H &&
                        cols.min().item<int64_t>() >= 0 && cols.max().item<int64_t>() < W;
    if (!inside) {
      throw std::invalid_argument(who + " holds a pixel outside the " + std::to_string(H) +
                                  " x " + std::to_string(W) + " " + map_name);
    }
  }
  return c;
}

}  // namespace varnak::datasets
