// The networks against the same architecture written in PyTorch: after the same seed both give
// bitwise the same initial weights, and the same outputs and gradients to float rounding.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"
#include "varnak/io/statedict.h"
#include "varnak/models/bandencoder.h"
#include "varnak/models/cubemodel.h"
#include "varnak/models/voxelconv.h"

namespace {

using namespace varnak::models;
namespace vt = varnak::testing;

// The reference architecture in PyTorch. argv[1]: a directory holding input.bin (float32,
// shape below) and target.bin (int64); the script writes one raw file per tensor there and a
// manifest of "name<TAB>dtype<TAB>shape" lines in dump order.
const char* kReference = R"PY(
import sys, torch, numpy as np
import torch.nn as nn
import torch.nn.functional as F

class ContinuumRemoval(nn.Module):
    def __init__(self, use_fp16=False):
        super().__init__()
        self.use_fp16 = use_fp16
    def forward(self, x):
        if self.use_fp16:
            x = torch.clamp(x, min=1e-6)
        B, C, H, W = x.shape
        spectra = x.permute(0, 2, 3, 1).reshape(B * H * W, C)
        band_indices = torch.linspace(0, 1, C, device=x.device).unsqueeze(0)
        spec_min = spectra.min(dim=1, keepdim=True)[0]
        spec_max = spectra.max(dim=1, keepdim=True)[0]
        continuum = spec_min + (spec_max - spec_min) * band_indices
        removed = spectra / (continuum + 1e-8)
        return removed.reshape(B, H, W, C).permute(0, 3, 1, 2)

class Single3DBlock(nn.Module):
    def __init__(self, in_filters, out_filters, kernel_size=(7, 3, 3)):
        super().__init__()
        pad = (kernel_size[0] // 2, kernel_size[1] // 2, kernel_size[2] // 2)
        self.block = nn.Sequential(nn.Conv3d(in_filters, out_filters, kernel_size, padding=pad),
                                   nn.BatchNorm3d(out_filters), nn.ReLU(inplace=True))
    def forward(self, x):
        return self.block(x)

class Spectral3DStack(nn.Module):
    def __init__(self, num_bands, num_filters=8, num_blocks=3, kernel_size=(7, 3, 3)):
        super().__init__()
        blocks, c = [], 1
        for _ in range(num_blocks):
            blocks.append(Single3DBlock(c, num_filters, kernel_size))
            c = num_filters
        self.stack = nn.Sequential(*blocks)
        self.out_channels = num_filters * num_bands
    def forward(self, x):
        x = self.stack(x.unsqueeze(1))
        B, Fn, C, H, W = x.shape
        return x.reshape(B, Fn * C, H, W)

class SEBlock(nn.Module):
    def __init__(self, channels, reduction=16):
        super().__init__()
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Sequential(nn.Linear(channels, channels // reduction), nn.ReLU(inplace=True),
                                nn.Linear(channels // reduction, channels), nn.Sigmoid())
    def forward(self, x):
        b, c, _, _ = x.shape
        y = self.pool(x).view(b, c)
        return x * self.fc(y).view(b, c, 1, 1)

class ConvBlock(nn.Module):
    def __init__(self, in_channels, out_channels, dropout=0.3):
        super().__init__()
        self.block = nn.Sequential(
            nn.Conv2d(in_channels, out_channels, 3, padding=1), nn.BatchNorm2d(out_channels),
            nn.ReLU(inplace=True), nn.Dropout2d(dropout),
            nn.Conv2d(out_channels, out_channels, 3, padding=1), nn.BatchNorm2d(out_channels),
            nn.ReLU(inplace=True))
    def forward(self, x):
        return self.block(x)

class Encoder2D(nn.Module):
    def __init__(self, in_channels, base_filters=64):
        super().__init__()
        bf = base_filters
        self.enc1 = ConvBlock(in_channels, bf)
        self.enc2 = ConvBlock(bf, 2 * bf)
        self.enc3 = ConvBlock(2 * bf, 4 * bf)
        self.enc4 = ConvBlock(4 * bf, 8 * bf)
        self.pool = nn.MaxPool2d(2)
        self.bottleneck = ConvBlock(8 * bf, 16 * bf)
    def forward(self, x):
        e1 = self.enc1(x)
        e2 = self.enc2(self.pool(e1))
        e3 = self.enc3(self.pool(e2))
        e4 = self.enc4(self.pool(e3))
        return self.bottleneck(self.pool(e4)), [e1, e2, e3, e4]

class Decoder2D(nn.Module):
    def __init__(self, num_classes, base_filters=32):
        super().__init__()
        f = base_filters
        self.up4 = nn.ConvTranspose2d(16 * f, 8 * f, kernel_size=2, stride=2)
        self.dec4 = ConvBlock(16 * f, 8 * f)
        self.up3 = nn.ConvTranspose2d(8 * f, 4 * f, kernel_size=2, stride=2)
        self.dec3 = ConvBlock(8 * f, 4 * f)
        self.up2 = nn.ConvTranspose2d(4 * f, 2 * f, kernel_size=2, stride=2)
        self.dec2 = ConvBlock(4 * f, 2 * f)
        self.up1 = nn.ConvTranspose2d(2 * f, f, kernel_size=2, stride=2)
        self.dec1 = ConvBlock(2 * f, f)
        self.final = nn.Conv2d(f, num_classes, kernel_size=1)
    def _match_size(self, x, target):
        if x.shape[2:] != target.shape[2:]:
            x = F.interpolate(x, size=target.shape[2:], mode="bilinear", align_corners=False)
        return x
    def forward(self, b, skips):
        e1, e2, e3, e4 = skips
        x = self.dec4(torch.cat([self._match_size(self.up4(b), e4), e4], dim=1))
        x = self.dec3(torch.cat([self._match_size(self.up3(x), e3), e3], dim=1))
        x = self.dec2(torch.cat([self._match_size(self.up2(x), e2), e2], dim=1))
        x = self.dec1(torch.cat([self._match_size(self.up1(x), e1), e1], dim=1))
        return self.final(x)

class HyperspectralNet(nn.Module):
    def __init__(self, num_bands, num_classes, num_filters=8, num_blocks=3, base_filters=32,
                 use_fp16=False):
        super().__init__()
        self.hullnorm = ContinuumRemoval(use_fp16=use_fp16)
        self.spectral_3d = Spectral3DStack(num_bands=num_bands, num_filters=num_filters,
                                           num_blocks=num_blocks)
        spectral_out = self.spectral_3d.out_channels
        self.chanweight = SEBlock(channels=spectral_out)
        self.encoder = Encoder2D(in_channels=spectral_out, base_filters=base_filters)
        self.decoder = Decoder2D(num_classes=num_classes, base_filters=base_filters)
    def forward(self, x):
        with torch.autocast(device_type="cuda", enabled=False):
            x = self.hullnorm(x.float())
        b, skips = self.encoder(self.chanweight(self.spectral_3d(x)))
        return self.decoder(b, skips)

class SpectralSSM(nn.Module):
    def __init__(self, d_model=64, d_state=16):
        super().__init__()
        self.d_model = d_model
        f, t = d_state, 3 * d_state
        def branch(k):
            return nn.Sequential(nn.Conv1d(1, f, kernel_size=k, padding=(k - 1) // 2),
                                 nn.BatchNorm1d(f), nn.GELU(),
                                 nn.Conv1d(f, f, kernel_size=k, padding=(k - 1) // 2),
                                 nn.BatchNorm1d(f), nn.GELU())
        self.narrow_branch = branch(7)
        self.mid_branch = branch(15)
        self.wide_branch = branch(31)
        self.se_gate = nn.Sequential(nn.AdaptiveAvgPool1d(1), nn.Flatten(), nn.Linear(t, t // 2),
                                     nn.GELU(), nn.Linear(t // 2, t), nn.Sigmoid())
        self.out_proj = nn.Sequential(nn.Linear(t, d_model), nn.LayerNorm(d_model))
    def forward(self, x):
        x1 = x.unsqueeze(1)
        f = torch.cat([self.narrow_branch(x1), self.mid_branch(x1), self.wide_branch(x1)], dim=1)
        f = f * self.se_gate(f).unsqueeze(-1)
        return self.out_proj(f.mean(dim=2))

class SpectralSSMEncoder(nn.Module):
    def __init__(self, d_model=64, d_state=16, use_fp16=False):
        super().__init__()
        self.continuum = ContinuumRemoval(use_fp16=use_fp16)
        self.ssm = SpectralSSM(d_model=d_model, d_state=d_state)
        self.d_model = d_model
    def forward(self, x):
        B, C, H, W = x.shape
        with torch.autocast(device_type="cuda", enabled=False):
            x = self.continuum(x.float())
        fp = self.ssm(x.permute(0, 2, 3, 1).reshape(B * H * W, C))
        return fp.reshape(B, H, W, self.d_model).permute(0, 3, 1, 2)

out = sys.argv[1]
manifest = []
def dump(name, t):
    t = t.detach().contiguous()
    t.numpy().tofile(f"{out}/{len(manifest)}.bin")
    shape = ",".join(str(s) for s in t.shape)
    manifest.append(f"{name}\t{str(t.dtype).replace('torch.', '')}\t{shape}")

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
with open(f"{out}/manifest.txt", "w") as fh:
    fh.write("\n".join(manifest) + "\n")
)PY";

const std::vector<int64_t> kShape = {1, 20, 35, 37};

struct Entry {
  std::string name;
  torch::Tensor value;
};

void write_raw(const vt::fs::path& path, const torch::Tensor& t) {
  torch::Tensor c = t.contiguous();
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(c.data_ptr()), static_cast<std::streamsize>(c.nbytes()));
}

std::vector<Entry> read_reference(const vt::fs::path& dir) {
  std::vector<Entry> entries;
  std::istringstream manifest(vt::read_text(dir / "manifest.txt"));
  std::string line;
  for (size_t i = 0; std::getline(manifest, line); ++i) {
    std::istringstream fields(line);
    std::string name, dtype, dims;
    std::getline(fields, name, '\t');
    std::getline(fields, dtype, '\t');
    std::getline(fields, dims, '\t');
    std::vector<int64_t> shape;
    std::istringstream dim_list(dims);
    for (std::string d; std::getline(dim_list, d, ',');) shape.push_back(std::stoll(d));
    const auto type = dtype == "int64" ? torch::kLong : torch::kFloat;
    std::string bytes = vt::read_text(dir / (std::to_string(i) + ".bin"));
    torch::Tensor t = torch::empty(shape, type);
    EXPECT_EQ(bytes.size(), t.nbytes()) << name << " " << dtype;
    std::memcpy(t.data_ptr(), bytes.data(), std::min(bytes.size(), t.nbytes()));
    entries.push_back({name, t});
  }
  return entries;
}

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
  write_raw(dir / "input.bin", x);
  write_raw(dir / "target.bin", target);

  const auto result = vt::run_python(kReference, {dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<Entry> theirs = read_reference(dir.path());

  // With LibTorch's conv3d in the spectral stack every operation is PyTorch's own, and the
  // results agree to the last bits. Our stack convolves over band windows instead: the same
  // sums in another order. The rounding differences then pass through the whole network, and
  // the batch normalisations of the small maps deep in the encoder (a few values per channel)
  // amplify them, so that run is held to a bound relative to each tensor's own scale.
  for (const bool reference : {true, false}) {
    varnak::models::force_reference_voxel_conv(reference);
    size_t weight_entries = 0;
    const std::vector<Entry> ours = run_ours(x, target, weight_entries);
    varnak::models::force_reference_voxel_conv(false);
    const std::string run = reference ? " (LibTorch's conv3d)" : " (band windows)";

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
