// Weight files: our own round trip, both directions with Python's torch.save / torch.load
// (weights_only=True), atomic writes, and clear errors for every kind of bad file.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/testsupport.h"
#include "varnak/io/statedict.h"
#include "varnak/io/unpickle.h"
#include "varnak/io/weightfile.h"
#include "varnak/utils/inputfile.h"

#include <ATen/core/Dict.h>
#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/serialization/export.h>
#include <torch/csrc/jit/serialization/pickler.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using varnak::io::load_weights;
using varnak::io::save_weights;
using varnak::io::StateDict;
using varnak::testing::read_text;
using varnak::testing::run_python;
using varnak::testing::TempDir;

// Keyed by the text Python prints for a dtype, so script output and manifests can be compared as
// strings. The map also feeds the dtype case of the byte comparison further down: an entry added
// here is written and compared there too. Iteration follows the sorted names, which fixes the
// order of the keys in that case.
const std::map<std::string, at::ScalarType> kPythonDtypes = {
    {"torch.float32", at::kFloat}, {"torch.float64", at::kDouble}, {"torch.float16", at::kHalf},
    {"torch.bfloat16", at::kBFloat16}, {"torch.int64", at::kLong}, {"torch.int32", at::kInt},
    {"torch.int16", at::kShort}, {"torch.int8", at::kChar}, {"torch.uint8", at::kByte},
    {"torch.bool", at::kBool}};

// Reverse lookup by a linear walk of the table. A type the table lacks gives "?", which equals no
// dtype name from Python, so the comparison fails with a readable value.
std::string python_dtype(at::ScalarType t) {
  for (const auto& [name, type] : kPythonDtypes)
    if (type == t) return name;
  return "?";
}

// Spells a shape as Python prints list(v.shape): sizes 2 and 3 give "[2, 3]", and a 0-dim tensor
// gives "[]" because the loop does not run.
std::string python_shape(const at::Tensor& t) {
  std::string s = "[";
  for (int64_t d = 0; d < t.dim(); ++d) s += (d ? ", " : "") + std::to_string(t.size(d));
  return s + "]";
}

// sum(value_i * (i + 1)) over the flattened tensor, in float64: Python prints the same.
double checksum(const at::Tensor& t) {
  // The position weights make the sum depend on order: 1, 2, 3 gives 1 + 4 + 9 = 14, while 3, 2, 1
  // gives 3 + 4 + 3 = 10, so a transposed or shuffled tensor is noticed. flatten() goes by logical
  // order, so a view and its compact copy agree.
  const at::Tensor flat = t.to(at::kDouble).flatten();
  // For an empty tensor the range from 1 to 1 is empty as well and the sum is 0, so no special
  // case is needed.
  return (flat * torch::arange(1, flat.numel() + 1, at::kDouble)).sum().item<double>();
}

// Keeps file order and repeated keys, so comparing two results checks the order of the entries and
// not just which keys exist.
std::vector<std::string> keys_of(const StateDict& sd) {
  std::vector<std::string> keys;
  for (const auto& kv : sd) keys.push_back(kv.first);
  return keys;
}

// Built on getline, so a final separator adds no empty part: "a\nb\n" gives two lines and empty
// text gives none. Empty parts in the middle are kept. The manifest reader depends on this for
// 0-dim shapes.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

// A file that must not load, and what its error message says.
struct BadFile {
  // The name is relative to the fixture's directory; the expected text is a fragment of the
  // message, without the path prefix.
  std::string name, expected;
};

// Expects `read` to refuse the file `path` in the one form, "cannot read '<path>': ...", with
// `expected` in the message.
template <typename Read>
void expect_read_error(const Read& read, const std::string& path, const std::string& expected) {
  // The callers run this in loops over tables of files; the trace tells which file a failure
  // belongs to.
  SCOPED_TRACE(path);
  const std::string msg =
      varnak::testing::expect_error<varnak::utils::InputFileError>(read, expected);
  // Checked apart from the fragment, since a message could hold the right reason and still not
  // begin with the file.
  EXPECT_TRUE(varnak::testing::names_file_first(msg, path)) << msg;
}

void expect_same(const StateDict& actual, const StateDict& expected) {
  // Fatal on purpose: the loop below indexes both dictionaries with one counter, which needs equal
  // lengths. The assertion leaves this helper, not the test that called it.
  ASSERT_EQ(keys_of(actual), keys_of(expected));
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [key, want] = expected[i];
    const at::Tensor& got = actual[i].second;
    EXPECT_EQ(got.scalar_type(), want.scalar_type()) << key;
    EXPECT_EQ(got.sizes(), want.sizes()) << key;
    EXPECT_TRUE(got.device().is_cpu()) << key;
    // A differing shape or dtype has been reported just above, and torch::equal can raise an error
    // on differing dtypes, which would end the test before the remaining keys are compared.
    if (got.sizes() == want.sizes() && got.scalar_type() == want.scalar_type())
      EXPECT_TRUE(torch::equal(got, want)) << key;
  }
}

// Every dtype a weight file carries, a 0-dim counter, an empty tensor and three kinds of views,
// keys deliberately not in sorted order.
StateDict varied_tensors() {
  using torch::indexing::None;
  using torch::indexing::Slice;
  // Fixes the random entries, so a failure shows the same values on the next run.
  torch::manual_seed(3);
  // The three views below each break a different shortcut. The transpose has strides 1 and 4 and
  // is not contiguous; rows 1 and 2 are contiguous but start at element 4 and use 8 of the 12
  // elements; every other column steps by 2. A writer that dumped the storage from its start would
  // get their values wrong.
  const at::Tensor base = torch::arange(12, at::kFloat).reshape({3, 4});
  return {
      {"z.weight", torch::randn({2, 3, 3})},
      {"a.double", torch::rand({4}, at::kDouble)},
      {"bn.num_batches_tracked", torch::scalar_tensor(5, at::kLong)},
      {"mask", torch::tensor({1, 0, 1}).to(at::kBool)},
      {"pixels", torch::arange(256).to(at::kByte)},
      {"half", torch::linspace(-2, 2, 5).to(at::kHalf)},
      {"bf16", torch::linspace(-2, 2, 5).to(at::kBFloat16)},
      {"int32", torch::arange(-3, 3, at::kInt)},
      {"int16", torch::arange(-3, 3, at::kShort)},
      {"int8", torch::arange(-3, 3, at::kChar)},
      {"empty", torch::empty({0, 4})},
      {"transposed", base.t()},
      {"rows", base.narrow(0, 1, 2)},
      {"every_other", base.index({Slice(), Slice(None, None, 2)})},
  };
}

TEST(WeightFile, RoundTripKeepsKeysOrderDtypesAndValues) {
  TempDir dir;
  const StateDict sd = varied_tensors();
  save_weights(sd, dir / "w.pth");
  // The expected side still holds the original views, so the comparison is by logical values: the
  // file need not reproduce their strides.
  expect_same(load_weights(dir / "w.pth", torch::kCPU), sd);
}

TEST(WeightFile, TensorsSharingStorageStayShared) {
  TempDir dir;
  const at::Tensor w = torch::randn({3});
  save_weights({{"w", w}, {"tied", w}}, dir / "w.pth");
  const StateDict back = load_weights(dir / "w.pth", torch::kCPU);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(torch::equal(back[0].second, w));
  // Equal values would also come from two separate copies; the same data address shows that both
  // entries refer to one storage after loading.
  EXPECT_EQ(back[0].second.data_ptr(), back[1].second.data_ptr());
}

TEST(WeightFile, WritesAtomicallyAndNamesThePathOnFailure) {
  TempDir dir;
  const fs::path path = dir / "best_model.pth";
  varnak::testing::write_text(path, "old");

  // A tensor that cannot be written: the old file stays, no temporary file is left.
  const std::string msg = varnak::testing::expect_error<std::invalid_argument>(
      [&] {
        // The good entry comes first, so the refusal has to leave the old file alone even though
        // part of the dictionary could be written. The fragment checked below is the key of the
        // bad entry.
        save_weights({{"ok", torch::ones({2})}, {"bad", torch::ones({2}, at::kComplexFloat)}},
                     path);
      },
      "'bad'");
  EXPECT_NE(msg.find(path.string()), std::string::npos) << msg;
  // An undefined tensor has no dtype or data to store.
  EXPECT_THROW(save_weights({{"u", at::Tensor()}}, path), std::invalid_argument);
  // A Python dict holds one value per key, so a repeated key could not survive a round trip; it is
  // refused, not merged.
  EXPECT_THROW(save_weights({{"k", torch::ones({1})}, {"k", torch::ones({1})}}, path),
               std::invalid_argument);
  // Checked after three refused saves, so a change made by any one of them shows here.
  EXPECT_EQ(read_text(path), "old");

  // A directory that does not exist.
  const fs::path nowhere = dir / "missing" / "w.pth";
  // A different exception type from the cases above: std::invalid_argument does not derive from
  // std::runtime_error, so callers can tell bad contents from a path that cannot be written.
  varnak::testing::expect_error<std::runtime_error>(
      [&] { save_weights({{"ok", torch::ones({2})}}, nowhere); }, nowhere.string());

  // Success replaces the file and leaves nothing else behind.
  save_weights({{"ok", torch::ones({2})}}, path);
  // The file held the text "old" until now, which is no archive, so loading one entry proves that
  // it was replaced.
  EXPECT_EQ(load_weights(path, torch::kCPU).size(), 1u);
  // Each regular file adds 1. A temporary file left by any of the saves above, failed or
  // successful, would make the count 2.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(WeightFile, TensorBytesRoundTrip) {
  // A transposed view, so the bytes must carry the logical 5 by 2 order and not the order in
  // memory.
  const at::Tensor t = torch::arange(10, at::kLong).reshape({2, 5}).t();
  const at::Tensor back = varnak::io::tensor_from_bytes(varnak::io::tensor_to_bytes(t), "mem");
  EXPECT_TRUE(torch::equal(back, t));
  EXPECT_THROW(varnak::io::tensor_from_bytes("not a zip", "mem"), varnak::utils::InputFileError);
}

// A weights file that does not fit the network it is loaded into is refused as the file's: the
// strict loader's text, word for word, after the one prefix.
TEST(WeightFile, FileThatDoesNotFitItsNetworkIsRefusedAsTheFiles) {
  TempDir dir;
  const fs::path path = dir / "best_model.pth";
  save_weights({{"weight", torch::zeros({3, 3})}, {"extra", torch::zeros({1})}}, path);
  // Linear(2, 3) has a weight of shape [3, 2] and a bias. The file above offers a [3, 3] weight,
  // no bias and an extra key, so one load runs into all three kinds of mismatch and the message
  // must list them together.
  torch::nn::Linear net(2, 3);
  // The clone is needed: a plain copy of the handle shares its storage with the weight, and the
  // later comparison would then hold even if the load had changed it.
  const at::Tensor before = net->weight.clone();
  EXPECT_EQ(varnak::testing::expect_error<varnak::utils::InputFileError>(
                [&] { varnak::io::load_weights_into(*net, path, torch::kCPU, "Linear"); }),
            "cannot read '" + path.string() +
                "': Error(s) in loading state_dict for Linear:\n\tMissing key(s) in state_dict: "
                "\"bias\".\n\tUnexpected key(s) in state_dict: \"extra\".\n\tsize mismatch for "
                "weight: copying a param with shape torch.Size([3, 3]) from checkpoint, the shape "
                "in current model is torch.Size([3, 2]).");
  // A refused load must leave the network as it was.
  EXPECT_TRUE(torch::equal(net->weight, before));
  // This second Linear has its own random initial weights, so equality after the load shows that
  // the values came from the file.
  save_weights(varnak::io::state_dict(*torch::nn::Linear(2, 3)), path);
  varnak::io::load_weights_into(*net, path, torch::kCPU, "Linear");
  EXPECT_TRUE(torch::equal(net->weight, varnak::io::load_weights(path, torch::kCPU)[0].second));
}

// A state dict of the kinds the programs write: a 3-D convolution's weight and bias, a batch
// norm's parameters, running statistics and counter (0-d int64), a linear layer's weight.
StateDict small_state() {
  // The values are fixed, with no random numbers, because the stored fixture is compared byte for
  // byte. Changing a key, value, dtype, shape or the order of entries here makes the fixture
  // stale. The in-place div_ and sub_ leave each tensor covering its own storage.
  return {
      {"conv.weight", torch::arange(18, at::kFloat).div_(8).reshape({2, 1, 1, 3, 3})},
      {"conv.bias", torch::tensor({0.5f, -0.25f})},
      {"bn.weight", torch::ones({2})},
      {"bn.bias", torch::zeros({2})},
      {"bn.running_mean", torch::tensor({0.125f, -1.5f})},
      {"bn.running_var", torch::tensor({1.0f, 2.0f})},
      {"bn.num_batches_tracked", torch::tensor(int64_t{3})},
      {"head.weight", torch::arange(6, at::kFloat).sub_(2.5).reshape({3, 2})},
  };
}

// tests/fixtures/weights/small_state.pt is save_weights(small_state()) as the weights writer of
// commit 3eb3643 wrote it, through LibTorch 1.13's pickler (2,575 bytes). The file written
// today has the same bytes, and the size the free-space check counts is its size.
TEST(WeightFile, KeepsItsBytes) {
  TempDir dir;
  const fs::path stored =
      varnak::testing::source_dir() / "tests" / "fixtures" / "weights" / "small_state.pt";
  save_weights(small_state(), dir / "w.pth");
  // Compared inside EXPECT_TRUE, so a mismatch does not print two binary files into the test log.
  EXPECT_TRUE(read_text(dir / "w.pth") == read_text(stored));
  // The size is computed from the dictionary alone and must match the stored file exactly, zip
  // overhead included.
  EXPECT_EQ(varnak::io::weights_file_bytes(small_state()), fs::file_size(stored));
}

// The torch.save bytes of `root` as LibTorch's pickler writes them (protocol 2, no type tags):
// the form of every weights file and embedded tensor written so far.
std::string libtorch_bytes(const c10::IValue& root) {
  std::string pickle, out;
  // Without a tensor table the pickler writes references to storages into the pickle and collects
  // the tensors themselves in tensorData(), from where the archive writer stores them as separate
  // records.
  torch::jit::Pickler pickler([&](const char* data, size_t size) { pickle.append(data, size); },
                              nullptr, nullptr, nullptr, nullptr, /*tag_aggregates=*/false);
  // The order is fixed by the pickle format: protocol header, one value, then the stop opcode.
  pickler.protocol();
  pickler.pushIValue(root);
  pickler.stop();
  // The callback must report how many bytes it took; a smaller number counts as a failed write.
  caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, size_t size) {
    out.append(static_cast<const char*>(data), size);
    return size;
  });
  torch::jit::writeArchiveAndTensors("data", pickle.data(), pickle.size(), pickler.tensorData(),
                                     writer);
  // Writes the zip directory, which comes last in the archive. Without this call the bytes
  // collected so far could not be opened.
  writer.writeEndOfFile();
  return out;
}

// A tensor as a file holds it: one covering its whole storage as it is (sharing it with others),
// any other as a compact copy.
at::Tensor as_written(const at::Tensor& t) {
  // Three conditions together: row-major without gaps, starting at element 0, and no bytes left
  // over. Twelve floats in a 48-byte storage pass. A slice of elements 2 to 4 fails on its offset
  // and becomes a copy of 12 bytes, so the unused elements do not reach the file.
  const bool whole = t.is_contiguous() && t.storage_offset() == 0 &&
                     t.storage().nbytes() == static_cast<size_t>(t.numel()) * t.element_size();
  // detach() keeps the storage, so two entries on one storage stay shared in the expected bytes;
  // the clone gets a storage of its own.
  return whole ? t.detach() : t.clone(at::MemoryFormat::Contiguous);
}

// Our writer against LibTorch's pickler where their paths part: keys that repeat the texts of
// the storage records, memo entries past 255 and integers past 32 bits, every dtype, storages
// shared or not, an empty dict; and single tensors as the model archive embeds them.
TEST(WeightFile, WritesWhatLibTorchsPicklerWrites) {
  TempDir dir;
  const at::Tensor shared = torch::arange(12, at::kFloat);
  // Each of the 150 entries brings its own key and its own storage. Past index 255 a pickle memo
  // reference no longer fits in one byte and needs another opcode.
  StateDict many;
  for (int i = 0; i < 150; ++i)
    many.emplace_back("layer" + std::to_string(i) + ".weight", torch::full({i % 3 + 1}, i));
  StateDict dtypes;
  for (const auto& [name, dtype] : kPythonDtypes)
    dtypes.emplace_back(name, torch::arange(6).reshape({2, 3}).to(dtype));
  // In the last case the sizes step through the integer encodings of pickle: 5 fits one byte, 300
  // needs two, 70000 exceeds 65535 and needs four, and 2^31 + 5 no longer fits a signed 32-bit
  // integer. That last tensor has a leading size of 0, so it takes no memory.
  const std::vector<std::pair<std::string, StateDict>> cases = {
      {"no entries", {}},
      {"texts of the storage records as keys",
       {{"storage", torch::ones({2})}, {"cpu", torch::ones({2})}, {"0", torch::ones({1})},
        {"3", torch::ones({1})}, {"torch._utils\n_rebuild_tensor_v2", torch::ones({1})}}},
      {"memo entries past 255", many},
      {"every dtype", dtypes},
      {"shared and viewed storages",
       {{"a", shared}, {"a as rows", shared.view({3, 4})}, {"a again", shared},
        {"a transposed", shared.view({4, 3}).t()}, {"a sliced", shared.slice(0, 2, 5)}}},
      {"sizes of every integer width",
       {{"0-d", torch::tensor(int64_t{5})}, {"300", torch::zeros({300})},
        {"70000", torch::zeros({70000}, at::kByte)},
        {"past 32 bits", torch::zeros({0, (int64_t{1} << 31) + 5})}}},
  };
  for (const auto& [what, sd] : cases) {
    // c10::Dict iterates in insertion order, so the reference pickle lists the keys in the same
    // order as the state dict.
    c10::Dict<std::string, at::Tensor> dict;
    for (const auto& [key, tensor] : sd) dict.insert(key, as_written(tensor));
    const c10::IValue root(dict);  // a second handle on the dict: the pickler memoizes it
    // The writer is given the original tensors, views included, while the reference got them
    // through as_written; equal bytes show that the writer makes the same choice between sharing
    // and copying.
    save_weights(sd, dir / "w.pth");
    EXPECT_TRUE(read_text(dir / "w.pth") == libtorch_bytes(root)) << what;
    EXPECT_EQ(varnak::io::weights_file_bytes(sd), fs::file_size(dir / "w.pth")) << what;
  }
  // Here the tensor itself is the root of the pickle, with no dictionary around it: a view that
  // must be copied, a 0-dim tensor and a bool one.
  for (const at::Tensor& t : {torch::arange(10, at::kLong).reshape({2, 5}).t(),
                              torch::tensor(int64_t{7}), torch::ones({3}, at::kBool)})
    EXPECT_TRUE(varnak::io::tensor_to_bytes(t) == libtorch_bytes(c10::IValue(as_written(t))))
        << t.sizes();
}

// --- Python reads what we write --------------------------------------------------------------

TEST(WeightFileInterop, PythonLoadsOurFilesWithWeightsOnly) {
  TempDir dir;
  torch::manual_seed(0);
  torch::nn::Sequential model(torch::nn::Conv2d(torch::nn::Conv2dOptions(2, 3, 3)),
                              torch::nn::BatchNorm2d(3));
  model->train();
  model->forward(torch::randn({2, 2, 5, 5}));  // moves the running statistics and the counter
  const std::vector<std::pair<std::string, StateDict>> files = {
      {"model.pth", varnak::io::clone_state_dict(varnak::io::state_dict(*model), torch::kCPU)},
      {"varied.pth", varied_tensors()}};
  // The script takes the last argument as the embedded tensor and the ones before it as weight
  // files, so tensor.bin must be appended after the loop.
  std::vector<std::string> args;
  for (const auto& [name, sd] : files) {
    save_weights(sd, dir / name);
    args.push_back((dir / name).string());
  }
  const at::Tensor embedded = torch::linspace(0, 1, 7, at::kDouble).reshape({7, 1});
  {
    // The inner scope closes the stream, and so flushes it, before Python opens the file.
    std::ofstream out(dir / "tensor.bin", std::ios::binary);
    out << varnak::io::tensor_to_bytes(embedded);
  }
  args.push_back((dir / "tensor.bin").string());

  // Prints "type|" and the type name for each file, then one line per entry with key, dtype, shape
  // and checksum, in dictionary order. repr prints enough digits to read back the same float64.
  // Each loaded dictionary is saved again beside its source as ".back".
  const auto result = run_python(R"PY(
import sys, torch
def line(k, v):
    w = torch.arange(1, v.numel() + 1, dtype=torch.float64)
    print('|'.join([k, str(v.dtype), str(list(v.shape)), repr(float((v.double().flatten() * w).sum()))]))
for path in sys.argv[1:-1]:
    sd = torch.load(path, weights_only=True)
    print('type|' + type(sd).__name__)
    for k, v in sd.items():
        line(k, v)
    torch.save(sd, path + '.back')
line('embedded', torch.storage._load_from_bytes(open(sys.argv[-1], 'rb').read()))
)PY",
                                 args);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::vector<std::string> lines = split(result.out, '\n');
  size_t next = 0;
  // Consumes one output line per call, so calls must follow the order in which the script printed.
  // The fatal assertions leave the lambda only; the test goes on with the next key.
  auto expect_line = [&](const std::string& key, const at::Tensor& t) {
    ASSERT_LT(next, lines.size());
    const auto parts = split(lines[next++], '|');
    ASSERT_EQ(parts.size(), 4u) << lines[next - 1];
    EXPECT_EQ(parts[0], key);
    EXPECT_EQ(parts[1], python_dtype(t.scalar_type())) << key;
    EXPECT_EQ(parts[2], python_shape(t)) << key;
    // Both sides sum in float64 but may round differently. The tolerance is relative for large
    // sums and stays above zero for small ones: for a checksum of 1000 it is about 1e-6, for 0 it
    // is 1e-9.
    EXPECT_NEAR(std::stod(parts[3]), checksum(t), 1e-9 * (1 + std::abs(checksum(t)))) << key;
  };
  for (const auto& [name, sd] : files) {
    ASSERT_LT(next, lines.size());
    // Also shows that Python gets a plain dict, not an OrderedDict.
    EXPECT_EQ(lines[next++], "type|dict");
    for (const auto& [key, t] : sd) expect_line(key, t);
    // What Python wrote back from what it loaded is again the same dictionary.
    expect_same(load_weights((dir / name).string() + ".back", torch::kCPU), sd);
  }
  expect_line("embedded", embedded);
}

// --- files written by Python -----------------------------------------------------------------

// Writes, once per test process, files with torch.save and hand-made zips and pickles.
class PythonFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created before the script runs, since its path is the script's one argument.
    dir_ = new TempDir();
    // For each reference dictionary the script writes a manifest with one "key|dtype|sizes" line
    // per entry, and the raw row-major bytes of entry i in "name.i.bin". torch_zip builds archives
    // by hand because torch.save would not produce a view that reaches outside its storage or a
    // record shorter than declared. Embedded nests complete torch.save bytes inside an ordinary
    // pickle.
    const auto result = run_python(R"PY(
import collections, io, os, pickle, sys, zipfile
import torch
out = sys.argv[1]
torch.manual_seed(0)

def reference(name, sd):
    with open(os.path.join(out, name + '.manifest'), 'w') as m:
        for i, (k, v) in enumerate(sd.items()):
            m.write('%s|%s|%s\n' % (k, v.dtype, ','.join(map(str, v.shape))))
            with open(os.path.join(out, '%s.%d.bin' % (name, i)), 'wb') as f:
                f.write(v.detach().contiguous().numpy().tobytes())

model = torch.nn.Sequential(torch.nn.Conv2d(2, 3, 3), torch.nn.BatchNorm2d(3))
model.train()
model(torch.randn(2, 2, 5, 5))
sd = model.state_dict()
torch.save(sd, os.path.join(out, 'model_sd.pth'))
reference('model_sd', sd)

base = torch.arange(12, dtype=torch.float32).reshape(3, 4)
plain = {'view': base.t(), 'row0': base[0], 'rest': base[1:], 'count': torch.tensor(7),
         'flags': torch.tensor([True, False, True]), 'pixels': torch.arange(5, dtype=torch.uint8),
         'param': torch.nn.Parameter(torch.linspace(-1, 1, 4, dtype=torch.float64))}
torch.save(plain, os.path.join(out, 'plain.pt'))
reference('plain', plain)

# Hand-made torch zips: a pickler whose one storage is four floats in record data/0.
STORAGE = object()
class StoragePickler(pickle.Pickler):
    def persistent_id(self, obj):
        return ('storage', torch.FloatStorage, '0', 'cpu', 4) if obj is STORAGE else None
class Call:
    def __init__(self, fn, *args):
        self.fn, self.args = fn, args
    def __reduce__(self):
        return (self.fn, self.args)
def view(offset, size, stride):
    return Call(torch._utils._rebuild_tensor_v2, STORAGE, offset, size, stride, False,
                collections.OrderedDict())
def torch_zip(name, obj, records={'0': torch.arange(4.0).numpy().tobytes()}):
    buf = io.BytesIO()
    StoragePickler(buf, protocol=2).dump(obj)
    with zipfile.ZipFile(os.path.join(out, name), 'w') as z:
        z.writestr('archive/data.pkl', buf.getvalue())
        for key, data in records.items():
            z.writestr('archive/data/' + key, data)
        z.writestr('archive/version', '3\n')

torch_zip('ok_view.pth', {'w': view(1, (3,), (1,))})
torch_zip('oob_view.pth', {'w': view(1, (2, 2), (2, 1))})
torch_zip('huge_view.pth', {'w': view(0, (2, 2**62), (1, 2**62))})
torch_zip('short_record.pth', {'w': view(0, (4,), (1,))}, {'0': b'\0' * 8})
torch_zip('evil.pth', {'w': Call(os.system, 'true')})
torch.save({'a': torch.zeros(1), 'b': 1}, os.path.join(out, 'not_tensor.pth'))
torch.save([torch.zeros(1)], os.path.join(out, 'top_list.pth'))
torch.save({1: torch.zeros(1)}, os.path.join(out, 'int_key.pth'))
torch.save(sd, os.path.join(out, 'legacy.pth'), _use_new_zipfile_serialization=False)
with open(os.path.join(out, 'text.pth'), 'w') as f:
    f.write('this is not a weight file\n')
with open(os.path.join(out, 'model_sd.pth'), 'rb') as f:
    data = f.read()
with open(os.path.join(out, 'truncated.pth'), 'wb') as f:
    f.write(data[:len(data) // 2])

# Model-archive form: a plain protocol-4 pickle with tensors as _load_from_bytes(torch.save bytes).
class Embedded:
    def __init__(self, obj):
        self.obj = obj
    def __reduce__(self):
        buf = io.BytesIO()
        torch.save(self.obj, buf)
        return (torch.storage._load_from_bytes, (buf.getvalue(),))
archive = {'tree': {'classes': [3, 1, 2], 'depth': 0, 'left': None, 'right': None}, 7: 2.5,
           'flag': True, 'big': 2**40, 'neg': -2**40, 'raw': b'xy', 'pair': (1, 'a'),
           'w': Embedded(torch.arange(6, dtype=torch.float64).reshape(2, 3))}
def dump(name, obj):
    with open(os.path.join(out, name), 'wb') as f:
        pickle.dump(obj, f, protocol=4)
dump('archive.pkl', archive)
dump('archive_evil.pkl', {'x': Call(os.system, 'true')})
dump('archive_param.pkl', {'p': torch.nn.Parameter(torch.zeros(1))})
dump('archive_embedded_list.pkl', {'w': Embedded([torch.zeros(1)])})
)PY",
                                   {dir_->path().string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Cleared so that no stale pointer remains; when the tests are repeated in one process, the
    // set-up creates a new directory.
    dir_ = nullptr;
  }
  // Valid between set-up and tear-down of the suite. It does not check that the file exists, which
  // the "missing.pth" case uses.
  static fs::path file(const std::string& name) { return dir_->path() / name; }

  // Checks a loaded dictionary against the manifest and raw bytes Python wrote beside it.
  static void expect_reference(const StateDict& sd, const std::string& name) {
    const auto lines = split(read_text(file(name + ".manifest")), '\n');
    // Fatal because the loop reads sd[i] for each manifest line.
    ASSERT_EQ(sd.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto parts = split(lines[i], '|');
      const auto& [key, t] = sd[i];
      EXPECT_EQ(key, parts[0]);
      EXPECT_EQ(python_dtype(t.scalar_type()), parts[1]) << key;
      std::vector<int64_t> shape;
      // A 0-dim tensor has a line such as "count|torch.int64|", which splits into two parts, so
      // the missing third part stands for an empty shape. "3,4" gives sizes 3 and 4.
      for (const auto& d : split(parts.size() > 2 ? parts[2] : "", ',')) shape.push_back(std::stoll(d));
      EXPECT_EQ(t.sizes().vec(), shape) << key;
      const std::string raw = read_text(file(name + "." + std::to_string(i) + ".bin"));
      // Python stored the bytes in row-major order. A loaded view may have other strides, so it is
      // brought into the same order before the bytes are compared.
      const at::Tensor c = t.contiguous();
      // Fatal because memcmp below reads raw.size() bytes from the tensor and would run past its
      // end if the tensor were smaller.
      ASSERT_EQ(raw.size(), c.numel() * c.element_size()) << key;
      EXPECT_EQ(std::memcmp(raw.data(), c.data_ptr(), raw.size()), 0) << key;
    }
  }

  static TempDir* dir_;
};
TempDir* PythonFiles::dir_ = nullptr;

TEST_F(PythonFiles, LoadsStateDictsAndPlainDicts) {
  // model.state_dict(): an OrderedDict carrying _metadata, in a zip named after the file stem.
  const StateDict sd = load_weights(file("model_sd.pth"), torch::kCPU);
  expect_reference(sd, "model_sd");
  torch::nn::Sequential model(torch::nn::Conv2d(torch::nn::Conv2dOptions(2, 3, 3)),
                              torch::nn::BatchNorm2d(3));
  varnak::io::load_state_dict(*model, sd);
  // This model never ran a forward pass, so its own counter starts at 0; the 1 is from the single
  // training pass in the Python script.
  EXPECT_EQ(model[1]->as<torch::nn::BatchNorm2d>()->num_batches_tracked.item<int64_t>(), 1);

  // A plain dict of views sharing one storage, a Parameter, bool and uint8 tensors.
  const StateDict plain = load_weights(file("plain.pt"), torch::kCPU);
  expect_reference(plain, "plain");
  const at::Tensor view = varnak::io::find_tensor(plain, "view");
  // The loader keeps the strides found in the file and does not compact views, so the transpose is
  // still a transpose.
  EXPECT_FALSE(view.is_contiguous());
  // Both entries are views of the same base in Python, and the sharing has to survive loading.
  EXPECT_TRUE(view.storage().is_alias_of(varnak::io::find_tensor(plain, "rest").storage()));

  // A hand-made view with an offset inside its storage.
  EXPECT_TRUE(torch::equal(load_weights(file("ok_view.pth"), torch::kCPU)[0].second,
                           torch::tensor({1.0f, 2.0f, 3.0f})));
}

TEST_F(PythonFiles, BadFilesFailWithTheirPath) {
  // In oob_view the last element sits at 1 + 1*2 + 1*1 = 4, one past the indices 0 to 3. In
  // huge_view the index product exceeds 64 bits, so a check that wrapped around could accept it.
  // short_record declares 4 floats, 16 bytes, but stores 8. The truncated file has lost the zip
  // directory at its end.
  const BadFile cases[] = {
      {"missing.pth", "no such file"},
      {"text.pth", "not a torch.save zip archive"},
      {"truncated.pth", "not a torch.save zip archive"},
      {"evil.pth", "forbidden global 'posix.system'"},
      {"not_tensor.pth", "found a int under 'b'"},
      {"top_list.pth", "found a list"},
      {"int_key.pth", "found a key of type int"},
      {"oob_view.pth", "tensor view lies outside its storage of 4 elements"},
      {"huge_view.pth", "tensor view lies outside its storage of 4 elements"},
      {"short_record.pth", "holds 8 bytes"},
      {"archive.pkl", "not a torch.save zip archive"},
      {"legacy.pth", "it is a torch.save file of the legacy format "
                     "(_use_new_zipfile_serialization=False), not a zip archive"},
  };
  for (const auto& c : cases) {
    const fs::path path = file(c.name);
    expect_read_error([&] { load_weights(path, torch::kCPU); }, path.string(), c.expected);
  }
}

TEST_F(PythonFiles, ReadsProtocol4ArchivePickles) {
  const std::string path = file("archive.pkl").string();
  // The first argument is the content; the path is passed along to be named in errors.
  const varnak::io::PyValue v = varnak::io::unpickle(read_text(path), path);
  ASSERT_TRUE(v.is_dict());
  std::vector<std::string> keys;
  // The archive has one key that is not a string, the integer 7, shown as "#" so that its position
  // is still checked.
  for (const auto& [k, value] : v.entries()) keys.push_back(k.is_str() ? k.as_str() : "#");
  EXPECT_EQ(keys, (std::vector<std::string>{"tree", "#", "flag", "big", "neg", "raw", "pair", "w"}));
  const auto& tree = v.at("tree");
  ASSERT_EQ(tree.at("classes").items().size(), 3u);
  EXPECT_EQ(tree.at("classes").items()[0].as_int(), 3);
  EXPECT_EQ(tree.at("depth").as_int(), 0);
  EXPECT_TRUE(tree.at("left").is_none());
  EXPECT_EQ(v.find(varnak::io::PyValue(7))->as_float(), 2.5);
  EXPECT_TRUE(v.at("flag").as_bool());
  // 2^40 does not fit 32 bits, and the negative twin checks that the sign survives the longer
  // encoding.
  EXPECT_EQ(v.at("big").as_int(), int64_t(1) << 40);
  EXPECT_EQ(v.at("neg").as_int(), -(int64_t(1) << 40));
  EXPECT_EQ(v.at("raw").as_bytes(), "xy");
  EXPECT_TRUE(v.at("pair").is_tuple());
  EXPECT_EQ(v.at("pair").items()[1].as_str(), "a");
  // This value is a whole torch.save archive inside a bytes object, so reading it goes through the
  // pickle and then through the nested zip.
  EXPECT_TRUE(torch::equal(v.at("w").as_tensor(),
                           torch::arange(6, at::kDouble).reshape({2, 3})));

  // The parameter case marks a difference between the two readers: load_weights accepts the
  // Parameter in plain.pt, while this one refuses the function that rebuilds it. In the list case
  // the nested archive itself is readable, but its root is not a tensor.
  const BadFile bad[] = {
      {"archive_evil.pkl", "forbidden global 'posix.system'"},
      {"archive_param.pkl", "forbidden global 'torch._utils._rebuild_parameter'"},
      {"archive_embedded_list.pkl", "holds a list, not a tensor"},
      {"model_sd.pth", "unsupported opcode"},  // a zip is not a pickle stream
  };
  for (const auto& c : bad) {
    const std::string p = file(c.name).string();
    expect_read_error([&] { varnak::io::unpickle(read_text(p), p); }, p, c.expected);
  }
}

}  // namespace
