"""The pass of bench_encoder in PyTorch, with the networks of tests/support/reference_nets.py:
one evaluation pass without gradients of the spectral encoder (whole scene) or of a default
HyperspectralNet on a synthetic scene of 198 bands and 100 columns; prints the growth of the
peak resident set over the resident set before the pass.
    /usr/bin/python3 bench/bench_encoder.py [encoder|member] [rows] [d_state]
"""
import os
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import torch  # noqa: E402
from reference_nets import HyperspectralNet, SpectralSSMEncoder  # noqa: E402

net = sys.argv[1] if len(sys.argv) > 1 else "encoder"
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100
d_state = int(sys.argv[3]) if len(sys.argv) > 3 else 16
torch.set_num_threads(8)
torch.manual_seed(3)
cube = torch.rand(1, 198, rows, 100) + 0.1
model = SpectralSSMEncoder(d_state=d_state) if net == "encoder" else HyperspectralNet(198, 5)
model.eval()


def current_mib():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * 4096 / 2**20


before = current_mib()
start = time.time()
with torch.no_grad():
    out = model(cube)
seconds = time.time() - start
growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - before
print(f"{net} pass, 198 x {rows} x 100 (d_state {d_state}), threads {torch.get_num_threads()}: "
      f"{seconds:.3f} s, peak RSS {growth:.1f} MiB above the {before:.1f} MiB before "
      f"({growth * 2**20 / (rows * 100):.0f} bytes per pixel)")
