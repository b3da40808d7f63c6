"""Our networks and the cascade written in PyTorch, for the test oracles that run under
/usr/bin/python3 (and the benchmarks that compare with PyTorch).

varnak::testing::run_python puts this directory on sys.path, so a test script imports what it
needs: `from reference_nets import HyperspectralNet, SpectralSSMEncoder`. Module construction
order, parameter names and numerics are those of the C++ networks: after the same seed both hold
the same initial weights.
"""
import torch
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
        # The continuum removal runs in float32 also under mixed precision (a no-op on the CPU).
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


class SSSRRouter(nn.Module):
    def __init__(self, d_model=64):
        super().__init__()
        self.head = nn.Sequential(nn.Linear(d_model, 32), nn.ReLU(inplace=True), nn.Linear(32, 1))

    def forward(self, fingerprints):
        if fingerprints.dim() == 4:
            B, D, H, W = fingerprints.shape
            x = fingerprints.permute(0, 2, 3, 1).reshape(-1, D)
            return torch.sigmoid(self.head(x)).reshape(B, H, W)
        return torch.sigmoid(self.head(fingerprints)).squeeze(-1)


# The cascade (varnak::zuri::cascade_soft_inference), as the design gives it: every forest member
# and the spectral encoder pass over the whole scene at once.
def get_global_soft_probs(node_info, data, G):
    forests = node_info["forests"]
    l2g = forests[0]["local_to_global"]
    B, _, H, W = data.shape
    prob_sum = torch.zeros(B, forests[0]["num_classes"], H, W)
    for m in forests:
        net = HyperspectralNet(num_bands=m["num_bands"], num_classes=m["num_classes"],
                               num_filters=m["num_filters"], num_blocks=m["num_blocks"],
                               base_filters=m["base_filters"])
        net.load_state_dict(m["state_dict"])
        net.eval()
        with torch.no_grad():
            prob_sum += torch.softmax(net(data).cpu(), dim=1)
    prob_avg = prob_sum / len(forests)
    out = torch.zeros(B, G, H, W)
    for l, g in l2g.items():
        if g < G:
            out[:, g] = prob_avg[:, l]
    return out


def forest_routing_prob(node_probs, left_classes, G):
    B, Gp, H, W = node_probs.shape
    p = torch.zeros(B, 1, H, W)
    for c in left_classes:
        if c < Gp:
            p += node_probs[:, c:c + 1]
    return torch.clamp(p, 1e-6, 1 - 1e-6)


def head(info, fp):
    r = SSSRRouter(d_model=info["d_model"])
    r.load_state_dict(info["router_state"])
    r.eval()
    with torch.no_grad():
        return r(fp).unsqueeze(1)


def cascade(tree, tm, data, enc, G, node_id="root", path_weight=None, fp=None, routing="hybrid"):
    B, _, H, W = data.shape
    if fp is None and routing in ("hybrid", "soft"):
        enc.eval()
        with torch.no_grad():
            fp = enc(data).cpu()
    if path_weight is None:
        path_weight = torch.ones(B, 1, H, W)
    if node_id not in tm:
        out = torch.zeros(B, G, H, W)
        if len(tree["classes"]) == 1 and tree["classes"][0] < G:
            out[:, tree["classes"][0]] = 1.0
        return out * path_weight
    info = tm[node_id]
    node_probs = get_global_soft_probs(info, data, G)
    if tree["left"] is None and tree["right"] is None:
        return node_probs * path_weight
    left = tree["left"]["classes"]
    if routing == "forest" or info["router_state"] is None:
        p_left = forest_routing_prob(node_probs, left, G)
    elif routing == "soft":
        p_left = head(info, fp)
    else:
        f = forest_routing_prob(node_probs, left, G)
        s = head(info, fp)
        conf = torch.clamp(2.0 * torch.abs(s - 0.5), 0, 1)
        p_left = torch.clamp(f + conf * (s - f), 1e-6, 1 - 1e-6)
    p_right = 1.0 - p_left
    result = torch.zeros(B, G, H, W)
    result += cascade(tree["left"], tm, data, enc, G, node_id + "_L", path_weight * p_left, fp,
                      routing)
    result += cascade(tree["right"], tm, data, enc, G, node_id + "_R", path_weight * p_right, fp,
                      routing)
    return result


class TensorDump:
    """Tensors written for the C++ side to read back (varnak::testing::read_tensor_dump): one raw
    file <i>.bin per tensor in `out`, and on close() a manifest.txt of "name<TAB>dtype<TAB>shape"
    lines in dump order."""

    def __init__(self, out):
        self.out = out
        self.manifest = []

    def __call__(self, name, t):
        t = t.detach().contiguous()
        t.numpy().tofile(f"{self.out}/{len(self.manifest)}.bin")
        shape = ",".join(str(s) for s in t.shape)
        self.manifest.append(f"{name}\t{str(t.dtype).replace('torch.', '')}\t{shape}")

    def close(self):
        with open(f"{self.out}/manifest.txt", "w") as fh:
            fh.write("\n".join(self.manifest) + "\n")
