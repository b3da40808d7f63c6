// Checks of a loaded scene against what a program is about to do with it. They run before any
// network is built or any file is written, so that a scene the run cannot use is refused in the
// user's terms rather than by the tensor library halfway through.
#pragma once

#include <string>

#include "varnak/datasets/cubeloader.h"

namespace varnak::datasets {

// What a program does with a scene: trains networks on it, or only runs trained networks.
enum class SceneUse { training, prediction };

// The least scene the networks take: at least 16 pixels a side (four halvings down to a 1 x 1
// bottleneck) and, for training on the scene as one batch, at least 32 pixels in one direction
// (the bottleneck's batch normalisation needs more than one value per channel). Otherwise
// utils::InputFileError naming `data_path`, the scene's size and the minimum: "cannot read
// 'x.mat': the scene is 20 x 20 pixels (height x width), but training needs ...".
void check_scene_size(const HyperspectralDataset& scene, const std::string& data_path,
                      SceneUse use);

// Refuses a split whose validation or test share holds no pixel at all (a class may lack
// pixels in a share; the run is refused only when every class does): std::runtime_error naming
// the share, the rule that emptied it with the options' values, and the largest class's size.
// `train_ratio` and `val_ratio` are the values the split was made with. The training share is
// never empty: every class with pixels gives it one.
void check_shares(const HyperspectralDataset& scene, double train_ratio, double val_ratio);

}  // namespace varnak::datasets
