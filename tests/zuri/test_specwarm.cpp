// Encoder pre-training against the same steps written in PyTorch (same seed: same permutations,
// printed lines and weights), the encoder weights file as Python's weights-only loader reads it,
// and the refusals of bad input.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tensorfiles.h"
#include "support/testsupport.h"
#include "varnak/datasets/cubeloader.h"
#include "varnak/io/statedict.h"
#include "varnak/io/weightfile.h"
#include "varnak/zuri/specwarm.h"

namespace {

namespace vt = varnak::testing;
using vt::lines_of;
using vt::read_raw;
using vt::write_raw;
using torch::indexing::None;
using torch::indexing::Slice;
using varnak::zuri::pretrain_ssm;
using varnak::zuri::PretrainSSMOptions;

// The pre-training written in PyTorch. argv: dir seed epochs batch_size d_model d_state lr
// num_classes (-1: None) shown_path threads cpp_weights_file. Reads data.bin (float32 C,H,W),
// labels.bin (int64 H,W), train.bin / val.bin (int64 N,2) and shape.txt; prints what the
// function prints; dumps its returned encoder's state as <i>.bin with manifest.txt, the four
// generator draws made after the call as after.bin, and checks the file written by our code
// with weights_only=True into report.txt.
const char* kReference = R"PY(
import sys, torch, numpy as np
import torch.nn as nn
from reference_nets import SpectralSSMEncoder, TensorDump

def pretrain_ssm(data, labels, train_coords, val_coords, d_model=64, d_state=16,
                 num_classes=None, epochs=300, lr=0.001, batch_size=512, device="cuda",
                 save_path="specwarmed.pt"):
    if num_classes is None:
        num_classes = int(labels.max().item()) + 1
    encoder = SpectralSSMEncoder(d_model=d_model, d_state=d_state).to(device)
    head = nn.Linear(d_model, num_classes).to(device)
    optimizer = torch.optim.AdamW(list(encoder.parameters()) + list(head.parameters()),
                                  lr=lr, weight_decay=1e-4)
    scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(optimizer, mode="max", patience=20,
                                                           factor=0.5, min_lr=1e-5)
    criterion = nn.CrossEntropyLoss()
    def extract(coords):
        r, c = coords[:, 0], coords[:, 1]
        return data[:, r, c].T.float(), labels[r, c].long()
    def encode_batch(spectra_batch):
        x = spectra_batch.unsqueeze(-1).unsqueeze(-1).to(device)
        return encoder(x).squeeze(-1).squeeze(-1)
    train_spectra, train_y = extract(train_coords)
    val_spectra, val_y = extract(val_coords)
    val_y = val_y.to(device)
    n_train = train_spectra.shape[0]
    best_val_acc, best_state = 0.0, None
    print("\n=== Pre-training SSM Encoder ===")
    print(f"    d_model={d_model}  d_state={d_state}  epochs={epochs}  batch_size={batch_size}")
    print(f"    Train pixels: {len(train_coords)}  |  Val pixels: {len(val_coords)}")
    for epoch in range(1, epochs + 1):
        encoder.train(); head.train()
        perm = torch.randperm(n_train)
        epoch_loss, n_batches = 0.0, 0
        for start in range(0, n_train, batch_size):
            idx = perm[start:start + batch_size]
            batch_spectra = train_spectra[idx]
            batch_targets = train_y[idx].to(device)
            logits = head(encode_batch(batch_spectra))
            loss = criterion(logits, batch_targets)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            epoch_loss += loss.item()
            n_batches += 1
        avg_loss = epoch_loss / n_batches
        if epoch % 10 == 0:
            encoder.eval(); head.eval()
            with torch.no_grad():
                val_correct, val_total = 0, 0
                for v_start in range(0, len(val_spectra), batch_size):
                    v_batch = val_spectra[v_start:v_start + batch_size]
                    v_tgt = val_y[v_start:v_start + batch_size]
                    v_logits = head(encode_batch(v_batch))
                    val_correct += (v_logits.argmax(dim=1) == v_tgt).sum().item()
                    val_total += len(v_tgt)
                val_acc = val_correct / val_total
                scheduler.step(val_acc)
            current_lr = optimizer.param_groups[0]["lr"]
            print(f"  Epoch {epoch:4d} | Loss: {avg_loss:.4f} | Val Acc: {val_acc:.4f} | LR: {current_lr:.1e}")
            if val_acc > best_val_acc:
                best_val_acc = val_acc
                best_state = {k: v.cpu().clone() for k, v in encoder.state_dict().items()}
    if best_state is None:
        best_state = {k: v.cpu().clone() for k, v in encoder.state_dict().items()}
    encoder.load_state_dict({k: v.to(device) for k, v in best_state.items()})
    torch.save(best_state, save_path)
    print(f"\nSSM pre-trained | Best Val Acc: {best_val_acc:.4f} | Saved → {shown_path}")
    return encoder

out = sys.argv[1]
seed, epochs, batch_size, d_model, d_state = (int(a) for a in sys.argv[2:7])
lr = float(sys.argv[7])
num_classes = None if int(sys.argv[8]) < 0 else int(sys.argv[8])
shown_path = sys.argv[9]
torch.set_num_threads(int(sys.argv[10]))
cpp_file = sys.argv[11]

C, H, W = (int(s) for s in open(f"{out}/shape.txt").read().split())
data = torch.from_numpy(np.fromfile(f"{out}/data.bin", dtype=np.float32).reshape(C, H, W))
labels = torch.from_numpy(np.fromfile(f"{out}/labels.bin", dtype=np.int64).reshape(H, W))
train = torch.from_numpy(np.fromfile(f"{out}/train.bin", dtype=np.int64).reshape(-1, 2))
val = torch.from_numpy(np.fromfile(f"{out}/val.bin", dtype=np.int64).reshape(-1, 2))

torch.manual_seed(seed)
enc = pretrain_ssm(data, labels, train, val, d_model=d_model, d_state=d_state,
                   num_classes=num_classes, epochs=epochs, lr=lr, batch_size=batch_size,
                   device="cpu", save_path=f"{out}/python_specwarmed.pt")
torch.randint(0, 1 << 30, (4,)).numpy().tofile(f"{out}/after.bin")

dump = TensorDump(out)
for k, v in enc.state_dict().items():
    dump(k, v)
dump.close()

ours = torch.load(cpp_file, weights_only=True)
own = enc.state_dict()
report = [
    f"type {type(ours).__name__}",
    f"count {len(ours)}",
    f"keys_match {list(ours.keys()) == list(own.keys())}",
    f"all_ssm {all(k.startswith('ssm.') for k in ours)}",
    f"all_cpu {all(v.device.type == 'cpu' for v in ours.values())}",
    f"strict_load {SpectralSSMEncoder(d_model=d_model, d_state=d_state).load_state_dict(ours) is not None}",
]
open(f"{out}/report.txt", "w").write("\n".join(report) + "\n")
)PY";

// Calling rfind with position 0 tests for a prefix, so a line counts only if it starts with two
// spaces and "Epoch ". The "epochs=" in the settings line is not counted. Each comparison adds 0
// or 1.
int count_epoch_lines(const std::string& text) {
  int n = 0;
  for (const auto& line : lines_of(text)) n += line.rfind("  Epoch ", 0) == 0;
  return n;
}

// jasper_ridge with its real split, thinned to every fifth training and validation pixel.
// Without the scene every test is skipped.
class SpecwarmTest : public ::testing::Test {
 protected:
  // Static because the suite set-up, which has no test object, needs the list as well as the
  // per-test SetUp.
  static std::vector<vt::fs::path> scene_files() {
    const auto dir = vt::data_dir() / "jasper_ridge";
    return {dir / "JasperRidge.mat", dir / "JasperRidge_gt.mat"};
  }
  // Runs once for the suite, so the scene is read a single time. If a file is missing it returns
  // early and leaves scene_ null and both coordinate tensors undefined. No test body may touch
  // them then, which is what the check in SetUp is for.
  static void SetUpTestSuite() {
    if (!vt::missing_data(scene_files()).empty()) return;
    const auto dir = vt::data_dir() / "jasper_ridge";
    ::testing::internal::CaptureStdout();
    // The loader's output is captured and dropped. GoogleTest allows one stdout capture at a time,
    // so this one has to be closed before a test opens its own.
    scene_ = std::make_unique<varnak::datasets::HyperspectralDataset>(
        (dir / "JasperRidge.mat").string(), (dir / "JasperRidge_gt.mat").string());
    ::testing::internal::GetCapturedStdout();
    // The step of 5 keeps rows 0, 5, 10 and so on. That slice is a view with gaps in memory;
    // contiguous() packs it into plain row order, the layout in which the reference script reads
    // train.bin and val.bin back as pairs.
    train_ = scene_->train_coords.index({Slice(None, None, 5)}).contiguous();
    val_ = scene_->val_coords.index({Slice(None, None, 5)}).contiguous();
  }
  // Frees the scene when the suite ends instead of leaving it to the destruction of statics at
  // program exit.
  static void TearDownTestSuite() { scene_.reset(); }
  // Leaving the suite set-up early does not skip anything by itself, so the files are checked
  // again before each test.
  void SetUp() override { VARNAK_REQUIRE_DATA(scene_files()); }

  // Sizes small enough to train in a test. The parity test passes 64, 8, 4 and 0.01 to the Python
  // script as literals, so a change to batch_size, d_model, d_state or lr here must be repeated
  // there. The device is the CPU because the reference also runs there, and both sides must draw
  // from the same kind of generator.
  static PretrainSSMOptions small(int64_t epochs, const vt::fs::path& save_path) {
    PretrainSSMOptions o;
    o.d_model = 8;
    o.d_state = 4;
    o.epochs = epochs;
    o.lr = 0.01;
    o.batch_size = 64;
    o.device = "cpu";
    o.save_path = save_path.string();
    return o;
  }

  // Shared by all tests of the suite and passed straight into the function under test. A test that
  // wrote into these tensors would change the input of the tests after it.
  static inline std::unique_ptr<varnak::datasets::HyperspectralDataset> scene_;
  static inline torch::Tensor train_, val_;
};

// One run of both implementations. An empty num_classes is sent to the script as -1, which turns
// it into None and takes the largest label plus one.
struct ParityCase {
  int64_t epochs;
  std::optional<int64_t> num_classes;
  // Each epoch starts by switching to training mode and each tenth one ends in evaluation mode. So
  // 20 epochs end in evaluation mode, while 25 end in training mode because epoch 21 switched
  // back. With 0 epochs the encoder keeps the training mode in which modules are created.
  bool training_mode_after;  // the mode the last epoch leaves
};

// Runs the C++ function first, then the script on the same inputs and seed, because the script
// also opens the weights file the C++ run has just written. Output, generator position, mode and
// weights are then compared.
TEST_F(SpecwarmTest, MatchesPyTorchStepsAndWritesAWeightsOnlyFile) {
  // The cases cover the ways the kept weights are chosen. With 25 epochs, once a validation
  // accuracy is above 0, the weights of epoch 10 or 20 are restored and the work of epochs 21 to
  // 25 is discarded, so returning the last weights would show up as a difference.
  const ParityCase cases[] = {
      {0, std::nullopt, true},  // no training: the initial weights are saved
      {1, std::nullopt, true},  // one epoch, no validation: final weights
      {25, std::nullopt, true}, // validations at 10 and 20 only
      {20, 7, false},           // more head outputs than labels; ends on a validation epoch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("epochs " + std::to_string(c.epochs));
    // A new directory for each case, so that a dump or report left by the previous case cannot be
    // read as the result of this one.
    vt::TempDir dir;
    const auto& data = scene_->data;
    // The raw files carry neither type nor shape. The script assumes float32 for the cube and
    // int64 for the labels and coordinates.
    write_raw(dir / "data.bin", data);
    write_raw(dir / "labels.bin", scene_->labels);
    write_raw(dir / "train.bin", train_);
    write_raw(dir / "val.bin", val_);
    // Written in the order C, H, W, in which the script unpacks it to reshape the cube and the
    // label map.
    vt::write_text(dir / "shape.txt", std::to_string(data.size(0)) + " " +
                                          std::to_string(data.size(1)) + " " +
                                          std::to_string(data.size(2)));
    const vt::fs::path save_path = dir / "specwarmed.pt";
    PretrainSSMOptions opts = small(c.epochs, save_path);
    opts.num_classes = c.num_classes;

    // The script also seeds with 3 directly before its call. A random draw placed between this
    // line and the call would shift the initial weights and every permutation.
    torch::manual_seed(3);
    ::testing::internal::CaptureStdout();
    varnak::models::SpectralSSMEncoder encoder =
        pretrain_ssm(data, scene_->labels, train_, val_, opts);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Must stay the first draw after the call, and of the same type, range and count as the
    // script's, since it shows where the generator stands.
    const torch::Tensor after = torch::randint(0, 1 << 30, {4}, torch::kLong);

    // The order follows sys.argv in the script. save_path appears twice: first as the path to
    // print, so that the closing lines can be equal although Python saves to a file of its own,
    // and last as the C++ file to load. The thread count is passed on because splitting a
    // floating-point sum differently can change its rounding.
    const auto py = vt::run_python(
        kReference, {dir.path().string(), "3", std::to_string(c.epochs), "64", "8", "4", "0.01",
                     std::to_string(c.num_classes.value_or(-1)), save_path.string(),
                     std::to_string(at::get_num_threads()), save_path.string()});
    // Without a successful run there is no dump or report to read, so the test stops here and
    // shows Python's error output.
    ASSERT_EQ(py.exit_code, 0) << py.err;

    // Same lines, hence the same losses and accuracies; same generator use afterwards, hence
    // the same permutations and initial draws.
    EXPECT_EQ(printed, py.out);
    // Integer division gives the number of validations: 0 for 1 epoch, 2 for both 20 and 25. This
    // fixes the count independently of the reference.
    EXPECT_EQ(count_epoch_lines(printed), c.epochs / 10);
    EXPECT_TRUE(torch::equal(after, read_raw(dir / "after.bin", {4}, torch::kLong)));
    EXPECT_EQ(encoder->is_training(), c.training_mode_after);

    // The returned encoder holds PyTorch's weights, and exactly what the file holds.
    const varnak::io::StateDict ours = varnak::io::state_dict(*encoder);
    const varnak::io::StateDict theirs = vt::read_tensor_dump(dir.path());
    const varnak::io::StateDict file = varnak::io::load_weights(save_path, torch::kCPU);
    // The sizes are asserted, not just expected, because the loop below indexes all three lists
    // with the same i.
    ASSERT_EQ(ours.size(), 50u);
    ASSERT_EQ(theirs.size(), ours.size());
    ASSERT_EQ(file.size(), ours.size());
    // Entries are compared by position, so the order of the names counts too. The file must equal
    // the returned encoder exactly, since both come from the same state. The comparison with
    // Python allows 1e-5 plus 1e-4 of the reference value, for example 6e-5 at a weight of 0.5.
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].first, theirs[i].first);
      ASSERT_EQ(file[i].first, ours[i].first);
      EXPECT_TRUE(torch::equal(file[i].second, ours[i].second)) << ours[i].first;
      // Conversion to double lets integer entries such as batch counters go through the same
      // comparison. At a count of 1000 the tolerance is about 0.1, so a counter that is off by one
      // still fails.
      const torch::Tensor a = ours[i].second.to(torch::kDouble);
      const torch::Tensor b = theirs[i].second.to(torch::kDouble);
      EXPECT_TRUE(torch::allclose(a, b, 1e-4, 1e-5))
          << ours[i].first << " max |diff| " << (a - b).abs().max().item<double>();
    }

    // Python's weights-only loader reads the file: 50 CPU tensors under "ssm.", in the
    // encoder's order, loading strictly into an encoder of the same sizes.
    EXPECT_EQ(vt::read_text(dir / "report.txt"),
              "type dict\ncount 50\nkeys_match True\nall_ssm True\nall_cpu True\n"
              "strict_load True\n");
  }
}

// The reference cannot serve here: with no validation pixels it would divide zero by zero at epoch
// 10. The test therefore checks the printed lines and the saved state directly.
TEST_F(SpecwarmTest, WithoutValidationPixelsTheFinalWeightsAreKept) {
  vt::TempDir dir;
  // Zero rows but still two integer columns, so the tensor keeps the form of a coordinate list and
  // only its length is unusual.
  const torch::Tensor no_val = torch::empty({0, 2}, torch::kLong);
  torch::manual_seed(5);
  ::testing::internal::CaptureStdout();
  auto encoder = pretrain_ssm(scene_->data, scene_->labels, train_, no_val,
                              small(20, dir / "specwarmed.pt"));
  const std::string printed = ::testing::internal::GetCapturedStdout();

  // With validation pixels, 20 epochs would have printed two such lines.
  EXPECT_EQ(count_epoch_lines(printed), 0);
  const auto lines = lines_of(printed);
  // The count includes two blank lines, at index 0 before the title and at index 5 before the
  // result. It is asserted because the checks below index up to 6.
  ASSERT_EQ(lines.size(), 7u) << printed;
  EXPECT_EQ(lines[2], "    d_model=8  d_state=4  epochs=20  batch_size=64");
  EXPECT_EQ(lines[3], "    Train pixels: " + std::to_string(train_.size(0)) + "  |  Val pixels: 0");
  EXPECT_EQ(lines[4], "    No validation pixels: validation skipped, the final weights are kept");
  // The best accuracy keeps its starting value of zero, as nothing was measured.
  EXPECT_EQ(lines[6], "SSM pre-trained | Best Val Acc: 0.0000 | Saved → " +
                          (dir / "specwarmed.pt").string());
  EXPECT_TRUE(encoder->is_training());  // no validation ever switched it to evaluation

  const auto file = varnak::io::load_weights(dir / "specwarmed.pt", torch::kCPU);
  const auto ours = varnak::io::state_dict(*encoder);
  ASSERT_EQ(file.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_TRUE(torch::equal(file[i].second, ours[i].second)) << ours[i].first;
    // Integer entries are left out, since only floating-point values can be NaN or infinite.
    if (file[i].second.is_floating_point())
      EXPECT_TRUE(torch::isfinite(file[i].second).all().item<bool>()) << file[i].first;
  }
  // Twenty epochs of training moved the weights: the batch counters say 20 epochs of batches.
  const int64_t batches = (train_.size(0) + 63) / 64 * 20;
  // PyTorch's batch normalisation raises this counter by one per forward pass in training mode.
  // Adding 63 before dividing by 64 rounds up, so a short last batch counts: 130 pixels would make
  // 3 batches per epoch and 60 over the run.
  const torch::Tensor tracked =
      varnak::io::find_tensor(file, "ssm.narrow_branch.1.num_batches_tracked");
  EXPECT_EQ(tracked.item<int64_t>(), batches);
}

// Every case must throw with its own message and leave no trace: nothing printed, no file written
// and no random number drawn.
TEST_F(SpecwarmTest, BadInputIsRefusedBeforeAnythingIsBuiltOrWritten) {
  const torch::Tensor& data = scene_->data;
  const torch::Tensor& labels = scene_->labels;
  // A pixel that lies inside the full scene and also inside the label map cut to 50 rows, so it
  // adds no second error to the cases that use it.
  const torch::Tensor one = torch::tensor({{10, 10}}, torch::kLong);
  struct Case {
    const char* name;
    torch::Tensor data, labels, train, val;
    std::optional<int64_t> num_classes;
    int64_t batch_size;
    const char* message_part;
  };
  // Several values sit right at a limit. Row 100 is the first one outside rows 0 to 99. Column -1
  // matters because PyTorch indexing would accept it and read the last column. A num_classes of 3
  // allows labels 0 to 2, hence the 2 in the message.
  const Case cases[] = {
      {"no training pixel", data, labels, torch::empty({0, 2}, torch::kLong), val_, {}, 64,
       "no training pixels"},
      {"row below the scene", data, labels, torch::tensor({{100, 3}}, torch::kLong), val_, {}, 64,
       "outside the 100 x 100 scene"},
      {"negative column", data, labels, one, torch::tensor({{4, -1}}, torch::kLong), {}, 64,
       "val_coords holds a pixel outside"},
      {"label not below num_classes", data, labels, train_, val_, 3, 64,
       "must lie in 0 .. num_classes - 1 = 2"},
      {"coordinates of three columns", data, labels, torch::zeros({4, 3}, torch::kLong), val_, {},
       64, "(N, 2) array"},
      {"real coordinates", data, labels, torch::zeros({4, 2}, torch::kFloat), val_, {}, 64,
       "must hold integers"},
      {"label map of another size", data, labels.index({Slice(0, 50)}), one, val_, {}, 64,
       "labels must be an (H, W) map"},
      {"cube of two axes", data[0], labels, one, val_, {}, 64, "(C, H, W) cube"},
      {"batch size 0", data, labels, one, val_, {}, 0, "batch_size must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::TempDir dir;
    // Three epochs and a writable path, so that a call which wrongly got through would train and
    // leave a file for the checks below to find.
    PretrainSSMOptions opts = small(3, dir / "specwarmed.pt");
    opts.num_classes = c.num_classes;
    opts.batch_size = c.batch_size;
    // Seeding, drawing and seeding again gives the values an untouched generator must produce
    // next. Building a layer or a permutation before the refusal would use up draws and change
    // them.
    torch::manual_seed(11);
    const torch::Tensor expected_next = torch::rand({3});
    torch::manual_seed(11);
    ::testing::internal::CaptureStdout();
    vt::expect_error<std::invalid_argument>(
        [&] { pretrain_ssm(c.data, c.labels, c.train, c.val, opts); }, c.message_part);
    // Reading the output also ends the capture, which has to happen before the next case starts
    // one.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(vt::fs::exists(dir / "specwarmed.pt"));
    EXPECT_TRUE(torch::equal(torch::rand({3}), expected_next)) << "the generator was used";
  }
}

// The parent directory does not exist, so the save at the end has to fail. Zero epochs suffice
// because the initial weights are saved even without training.
TEST_F(SpecwarmTest, UnwritableSavePathFailsAfterTrainingWithoutAFile) {
  vt::TempDir dir;
  const vt::fs::path target = dir / "missing" / "specwarmed.pt";
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(pretrain_ssm(scene_->data, scene_->labels, train_, val_, small(0, target)),
               std::runtime_error);
  ::testing::internal::GetCapturedStdout();
  // Looks for the directory instead of the file, so it also fails if saving creates missing parent
  // directories.
  EXPECT_FALSE(vt::fs::exists(dir / "missing"));
}

}  // namespace
