// The networks against the same architecture written in PyTorch: after the same seed both give
// bitwise the same initial weights, and the same outputs and gradients to float rounding.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/tensorfiles.h"
#include "support/testsupport.h"
#include "varnak/io/statedict.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/models/voxelconv.h"

namespace {

using namespace varnak::models;
namespace vt = varnak::testing;

// The reference architecture in PyTorch (tests/support/reference_nets.py). argv[1]: a directory holding input.bin (float32,
// shape below) and target.bin (int64); the script writes one raw file per tensor there and a
// manifest of "name<TAB>dtype<TAB>shape" lines in dump order.
const char* kReference = R"PY(
import sys, torch, numpy as np
import torch.nn.functional as F
from reference_nets import HyperspectralNet, SpectralSSMEncoder, TensorDump

out = sys.argv[1]
dump = TensorDump(out)

SHAPE = (1, 20, 35, 37)
x = torch.from_numpy(np.fromfile(f"{out}/input.bin", dtype=np.float32).reshape(SHAPE))
target = torch.from_numpy(np.fromfile(f"{out}/target.bin", dtype=np.int64).reshape(1, 35, 37))

torch.manual_seed(42)
net = HyperspectralNet(num_bands=20, num_classes=5, num_filters=2, num_blocks=3, base_filters=4)
enc = SpectralSSMEncoder(d_model=16, d_state=4)
for k, v in net.state_dict().items():
    dump("net." + k, v)
for k, v in enc.state_dict().items():
    dump("enc." + k, v)

net.train(); enc.train()
torch.manual_seed(123)
y = net(x)
loss = F.cross_entropy(y, target, ignore_index=0)
loss.backward()
dump("train.net", y)
dump("train.loss", loss)
for k, p in net.named_parameters():
    dump("grad." + k, p.grad)
with torch.no_grad():
    dump("train.enc", enc(x))

# Evaluation with the running statistics that the training pass left behind.
net.eval(); enc.eval()
with torch.no_grad():
    dump("eval.net", net(x))
    dump("eval.enc", enc(x))
dump.close()
)PY";

const std::vector<int64_t> kShape = {1, 20, 35, 37};

struct Entry {
  std::string name;
  torch::Tensor value;
};

// Our networks' state dictionaries, then the outputs and gradients of one training pass and
// the outputs of one evaluation pass, named as the reference script dumps them.
std::vector<Entry> run_ours(const torch::Tensor& x, const torch::Tensor& target,
                            size_t& weight_entries) {
  torch::manual_seed(42);
  HyperspectralNet net(HyperspectralNetOptions(20, 5).num_filters(2).num_blocks(3).base_filters(4));
  SpectralSSMEncoder enc(SpectralSSMEncoderOptions().d_model(16).d_state(4));
  std::vector<Entry> ours;
  for (const auto& [k, v] : varnak::io::state_dict(*net)) ours.push_back({"net." + k, v.clone()});
  for (const auto& [k, v] : varnak::io::state_dict(*enc)) ours.push_back({"enc." + k, v.clone()});
  weight_entries = ours.size();

  net->train();
  enc->train();
  torch::manual_seed(123);
  torch::Tensor y = net(x);
  torch::Tensor loss = torch::nn::functional::cross_entropy(
      y, target, torch::nn::functional::CrossEntropyFuncOptions().ignore_index(0));
  loss.backward();
  ours.push_back({"train.net", y.detach()});
  ours.push_back({"train.loss", loss.detach()});
  for (const auto& p : net->named_parameters()) ours.push_back({"grad." + p.key(), p.value().grad()});
  torch::NoGradGuard no_grad;
  ours.push_back({"train.enc", enc(x)});

  net->eval();
  enc->eval();
  ours.push_back({"eval.net", net(x)});
  ours.push_back({"eval.enc", enc(x)});
  return ours;
}

TEST(PyTorchParity, InitialWeightsOutputsAndGradients) {
  vt::TempDir dir;
  torch::manual_seed(7);
  const torch::Tensor x = torch::rand(kShape) * 0.9 + 0.05;
  const torch::Tensor target = torch::randint(0, 5, {1, kShape[2], kShape[3]}, torch::kLong);
  vt::write_raw(dir / "input.bin", x);
  vt::write_raw(dir / "target.bin", target);

  const auto result = vt::run_python(kReference, {dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<Entry> theirs;
  for (auto& [name, value] : vt::read_tensor_dump(dir.path())) theirs.push_back({name, value});

  // With LibTorch's conv3d in the spectral stack every operation is PyTorch's own, and the
  // results agree to the last bits. Our stack runs its own convolution kernels instead: the
  // same sums in another order. The rounding differences then pass through the whole network, and
  // the batch normalisations of the small maps deep in the encoder (a few values per channel)
  // amplify them, so that run is held to a bound relative to each tensor's own scale.
  for (const bool reference : {true, false}) {
    varnak::models::force_reference_voxel_conv(reference);
    size_t weight_entries = 0;
    const std::vector<Entry> ours = run_ours(x, target, weight_entries);
    varnak::models::force_reference_voxel_conv(false);
    const std::string run = reference ? " (LibTorch's conv3d)" : " (own kernels)";

    // Same names in the same order: the state dictionaries' keys, then the outputs. The
    // gradients follow LibTorch's parameter order, which equals PyTorch's named_parameters().
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(theirs[i].name, ours[i].name) << "entry " << i;
      const torch::Tensor& a = ours[i].value;
      const torch::Tensor& b = theirs[i].value;
      ASSERT_EQ(a.sizes(), b.sizes()) << ours[i].name;
      ASSERT_EQ(a.scalar_type(), b.scalar_type()) << ours[i].name;
      if (i < weight_entries) {
        EXPECT_TRUE(torch::equal(a, b)) << ours[i].name << " differs from PyTorch's initial value";
        continue;
      }
      const double diff = (a - b).abs().max().item<double>();
      const double scale = b.abs().max().item<double>();
      const double atol = reference ? 1e-6 : std::max(1e-6, 5e-4 * scale);
      EXPECT_TRUE(torch::allclose(a, b, 1e-5, atol))
          << ours[i].name << run << " max |diff| " << diff << ", largest value " << scale;
    }
  }
}

}  // namespace
