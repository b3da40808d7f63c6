"""varnak-predict's cascade in PyTorch, for comparison: the networks of
tests/support/reference_nets.py, the archive read with pickle, the cube with SciPy, and the
cascade of each routing mode as the design gives it (the whole scene through every forest
member, and through the spectral encoder in one pass). Prints each mode's time and the peak
resident set so far; scores are not computed.
    /usr/bin/python3 bench/predict_pytorch.py zuri_models.pkl cube.mat gt.mat [mode ...]
"""
import os
import pickle
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import numpy as np  # noqa: E402
import scipy.io  # noqa: E402
import torch  # noqa: E402
from reference_nets import HyperspectralNet, SpectralSSMEncoder, SSSRRouter  # noqa: E402

torch.set_num_threads(8)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def variable(path):
    contents = scipy.io.loadmat(path)
    return contents[next(k for k in contents if not k.startswith("__"))]


def global_soft_probs(info, data, G):
    forests = info["forests"]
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
    for local, glob in forests[0]["local_to_global"].items():
        if glob < G:
            out[:, glob] = prob_avg[:, local]
    return out


def forest_routing_prob(node_probs, left, G):
    B, channels, H, W = node_probs.shape
    p = torch.zeros(B, 1, H, W)
    for c in left:
        if c < channels:
            p += node_probs[:, c:c + 1]
    return torch.clamp(p, 1e-6, 1 - 1e-6)


def head(info, fp):
    router = SSSRRouter(d_model=info["d_model"])
    router.load_state_dict(info["router_state"])
    router.eval()
    with torch.no_grad():
        return router(fp).unsqueeze(1)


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
    node_probs = global_soft_probs(info, data, G)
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
    result = torch.zeros(B, G, H, W)
    result += cascade(tree["left"], tm, data, enc, G, node_id + "_L", path_weight * p_left, fp,
                      routing)
    result += cascade(tree["right"], tm, data, enc, G, node_id + "_R",
                      path_weight * (1.0 - p_left), fp, routing)
    return result


start = time.time()
with open(sys.argv[1], "rb") as fh:
    archive = pickle.load(fh)
cube = variable(sys.argv[2]).astype(np.float32)
data = torch.from_numpy(np.ascontiguousarray(cube.transpose(2, 0, 1))).unsqueeze(0)
data = data / data.max()
G = int(variable(sys.argv[3]).max()) + 1
print(f"  archive and scene loaded: {time.time() - start:.1f} s, peak RSS {peak_mib():.0f} MiB")
for mode in sys.argv[4:] or ["forest", "hybrid", "soft"]:
    t0 = time.time()
    encoder = None
    if mode != "forest":
        encoder = SpectralSSMEncoder(d_model=archive.get("d_model") or 64,
                                     d_state=archive.get("d_state") or 16)
        encoder.load_state_dict(archive["ssm_state"])
        for p in encoder.parameters():
            p.requires_grad_(False)
    with torch.no_grad():
        cascade(archive["tree"], archive["trained_models"], data, encoder, G,
                routing=mode).squeeze(0).argmax(0)
    print(f"  {mode:6s} {time.time() - t0:.1f} s, peak RSS so far {peak_mib():.0f} MiB")
print(f"  total {time.time() - start:.1f} s, peak RSS {peak_mib():.0f} MiB")
