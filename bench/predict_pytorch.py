"""varnak-predict's cascade in PyTorch, for comparison: the networks and the cascade of
tests/support/reference_nets.py (the whole scene through every forest member, and through the
spectral encoder in one pass), the archive read with pickle, the cube with SciPy. Prints each
mode's time and the peak resident set so far; scores are not computed.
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
from reference_nets import SpectralSSMEncoder, cascade  # noqa: E402

torch.set_num_threads(8)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def variable(path):
    contents = scipy.io.loadmat(path)
    return contents[next(k for k in contents if not k.startswith("__"))]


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
