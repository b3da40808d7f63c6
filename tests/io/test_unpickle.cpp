// The restricted unpickler on hand-made streams: what it accepts, and that every malformed,
// hostile or oversized stream ends in an error naming the source (never a crash or a hang).
#include <gtest/gtest.h>
#include <ATen/ATen.h>

#include "io/picklestreams.h"
#include "support/testsupport.h"
#include "varnak/io/pyvalue.h"
#include "varnak/io/unpickle.h"
#include "varnak/io/weightfile.h"
#include "varnak/utils/inputfile.h"

#include <ctime>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using varnak::io::PyValue;
using varnak::io::unpickle;
using varnak::utils::InputFileError;

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int b = 0; b < 4; ++b) s[b] = static_cast<char>((v >> (8 * b)) & 0xff);
  return s;
}
std::string str(const std::string& s) { return "X" + le32(static_cast<uint32_t>(s.size())) + s; }
std::string bytes(const std::string& s) { return "B" + le32(static_cast<uint32_t>(s.size())) + s; }
const std::string kProto2 = "\x80\x02";
const std::string kLoadFromBytes = "ctorch.storage\n_load_from_bytes\n";
const std::string kEncode = "c_codecs\nencode\n";

TEST(Unpickle, BuildsValuesFromTheAllowedOpcodes) {
  // {"s": "x", 7: [True, None, 2.5, -2**40], "t": (b"\x00\xff", -3), "big": 2**63 - 1,
  //  "s": None} through DICT, LIST and TUPLE2, the second "s" fetched back from the memo.
  const std::string stream =
      kProto2 + "(" + str("s") + "q\x01" + str("x") + "K\x07" + "(\x88N" +
      "G\x40\x04\x00\x00\x00\x00\x00\x00"s + std::string("\x8a\x06\x00\x00\x00\x00\x00\xff", 8) +
      "l" + str("t") + bytes(std::string("\x00\xff", 2)) + "J\xfd\xff\xff\xff" + "\x86" +
      str("big") + "\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x7f" + "h\x01" + "N" + "d.";
  const PyValue v = unpickle(stream, "mem");
  ASSERT_TRUE(v.is_dict());
  ASSERT_EQ(v.entries().size(), 4u);  // the repeated key "s" replaced the first value in place
  EXPECT_EQ(v.entries()[0].first.as_str(), "s");
  EXPECT_TRUE(v.at("s").is_none());
  const PyValue* list = v.find(PyValue(7));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items().size(), 4u);
  EXPECT_TRUE(list->items()[0].as_bool());
  EXPECT_TRUE(list->items()[1].is_none());
  EXPECT_EQ(list->items()[2].as_float(), 2.5);
  EXPECT_EQ(list->items()[3].as_int(), -(int64_t(1) << 40));
  const PyValue& t = v.at("t");
  ASSERT_TRUE(t.is_tuple());
  EXPECT_EQ(t.items()[0].as_bytes(), std::string("\x00\xff", 2));
  EXPECT_EQ(t.items()[1].as_int(), -3);
  EXPECT_EQ(v.at("big").as_int(), INT64_MAX);
}

TEST(Unpickle, LoadFromBytesYieldsTheEmbeddedTensor) {
  const at::Tensor t = at::arange(6, at::kDouble).reshape({2, 3}).t();
  const std::string stream =
      kProto2 + kLoadFromBytes + bytes(varnak::io::tensor_to_bytes(t)) + "\x85R.";
  const PyValue v = unpickle(stream, "mem");
  ASSERT_TRUE(v.is_tensor());
  EXPECT_EQ(v.as_tensor().scalar_type(), at::kDouble);
  EXPECT_TRUE(at::equal(v.as_tensor(), t));
}

// Protocol 2 has no bytes opcode: Python writes bytes as _codecs.encode(text, 'latin1').
TEST(Unpickle, ReadsProtocol2Bytes) {
  // pickle.dumps(b'ab\xff', protocol=2)
  const PyValue v = unpickle(kProto2 + kEncode + "q\x00"s + str("ab\xc3\xbf") + "q\x01"s +
                                 str("latin1") + "q\x02\x86q\x03Rq\x04."s,
                             "mem");
  ASSERT_TRUE(v.is_bytes());
  EXPECT_EQ(v.as_bytes(), "ab\xff");
}

TEST(Unpickle, RejectsBadStreamsWithTheSourceName) {
  std::string deep;  // 1000 lists, each appended to the previous one
  for (int k = 0; k < 1000; ++k) deep += "]";
  for (int k = 0; k < 999; ++k) deep += "a";
  const std::string tensor_bytes = varnak::io::tensor_to_bytes(at::ones({2}));
  const struct {
    std::string stream, expected;
  } cases[] = {
      {"", "truncated"},
      {kProto2 + "N", "truncated"},
      {kProto2 + "N.extra", "data after STOP"},
      {"\x80\x09N.", "unsupported pickle protocol 9"},
      {kProto2 + "cos\nsystem\n" + str("true") + "\x85R.", "forbidden global 'os.system'"},
      {kProto2 + "ctorch._utils\n_rebuild_parameter\n.",
       "forbidden global 'torch._utils._rebuild_parameter'"},
      {kProto2 + "ctorch\nFloatStorage\n.", "forbidden global 'torch.FloatStorage'"},
      {kProto2 + str("builtins") + str("eval") + "\x93.", "forbidden global 'builtins.eval'"},
      {kProto2 + "I1\n.", "unsupported opcode 0x49 ('I')"},
      {kProto2 + "]q\x00h\x00"
                 "a."s,
       "nested deeper than"},  // a list holding itself
      {kProto2 + deep + ".", "nested deeper than"},
      {kProto2 + std::string(200, '('), "more than 128 MARKs open at once"},
      {kProto2 + "h\x05.", "memo entry 5 is not set"},
      {kProto2 + "a.", "stack underflow"},
      {kProto2 + "N(a.", "stack underflow"},  // APPEND may not reach below a MARK
      {kProto2 + "(N.", "unbalanced stack"},
      {kProto2 + "NN.", "unbalanced stack"},
      {kProto2 + "X\xff\xff\xff\x7f", "truncated"},  // a huge length, no huge allocation
      {kProto2 + "}]K\x01s.", "unsupported dict key type 'list'"},
      {kProto2 + "}K\x01u.", "no MARK"},
      {kProto2 + "}(K\x01u.", "odd number of items"},
      {kProto2 + "N)R.", "REDUCE on a NoneType"},
      {kProto2 + "\x8a\x09" + std::string(9, '\x01') + ".", "does not fit in 64 bits"},
      {kProto2 + "(" + str("storage") + "tQ.", "persistent ids are only allowed"},
      {kProto2 + "N)b.", "BUILD is only supported on an OrderedDict"},
      {kProto2 + kLoadFromBytes + "K\x01\x85R.", "_load_from_bytes needs one bytes argument"},
      {kProto2 + kEncode + str("ab") + str("utf8") + "\x86R.",
       "_codecs.encode is only supported as encode(str, 'latin1')"},
      {kProto2 + kEncode + str("\xe2\x82\xac") + str("latin1") + "\x86R.",  // U+20AC
       "_codecs.encode of text that is not latin-1"},
      {kProto2 + kEncode + str("\xc3") + str("latin1") + "\x86R.",  // a cut sequence
       "_codecs.encode of text that is not latin-1"},
      {kProto2 + kLoadFromBytes + bytes("junk") + "\x85R.",
       "the embedded torch.save data loaded at byte 44: neither a torch.save zip archive nor a "
       "legacy torch.save stream"},
      {kProto2 + kLoadFromBytes + bytes(tensor_bytes.substr(0, tensor_bytes.size() / 2)) + "\x85R.",
       "the embedded torch.save data loaded at byte " + std::to_string(tensor_bytes.size() / 2 + 40) +
           ": not a torch.save zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string msg = varnak::testing::expect_error<InputFileError>(
        [&] { unpickle(c.stream, "model.pkl"); }, c.expected);
    EXPECT_TRUE(varnak::testing::names_file_first(msg, "model.pkl")) << msg;
  }
}

// Values, stack entries, memo entries and the values of the tree (however often one is shared)
// are limited; a stream beyond a limit is refused naming the limit, not as malformed. A limit is
// its floor and so many more per byte of the input: the bytes of a stream pay for the objects
// and memo entries it sets (one opcode each), not for the values its tree refers to again and
// again.
TEST(Unpickle, EnforcesValueAndMemoLimits) {
  // Sharing multiplies what the value tree would hold: (x, x) nested 30 times is 121 objects
  // in the stream but 2**31 values once expanded.
  std::string shared = kProto2 + "N";
  for (int k = 0; k < 30; ++k) shared += "q\x00h\x00\x86"s;
  const struct {
    std::string stream;
    size_t max_values, max_memo;
    uint64_t per_byte;     // values and memo entries per input byte
    std::string expected;  // empty: it loads
  } cases[] = {
      {kProto2 + "(" + std::string(20, ']') + "l.", 10, 100, 0,
       "the pickle data at byte 13: more than 10 values, the reader's limit for one pickle stream"},
      {kProto2 + "(" + std::string(20, 'N') + "l.", 10, 100, 0,
       "more than 10 values on the stack, the reader's limit for one pickle stream"},
      {kProto2 + "Nq\x00q\x01q\x02."s, 100, 2, 0,
       "the pickle data at byte 7: memo index 2, beyond the reader's limit of 2 memo entries"},
      {kProto2 + "Nq\x00q\x01q\x00."s, 100, 2, 0, ""},  // reusing a slot is fine
      {shared + ".", 1000, 100, 0,
       "the pickle data: its value holds more than 1000 values, counting each at every reference"},
      // The 25 bytes pay for the 21 lists.
      {kProto2 + "(" + std::string(20, ']') + "l.", 10, 100, 1, ""},
      // Memo indices below 2 plus one per byte of the 9 bytes.
      {kProto2 + "Nr" + le32(10) + ".", 100, 2, 1, ""},
      {kProto2 + "Nr" + le32(11) + ".", 100, 2, 1,
       "the pickle data at byte 3: memo index 11, beyond the reader's limit of 11 memo entries (1 "
       "per input byte plus 2, for an input of 9 bytes)"},
      {shared + ".", 1000, 100, 1,
       "the pickle data: its value holds more than 1154 values, counting each at every "
       "reference, the reader's limit for one pickle stream (1 per input byte plus 1000, for an "
       "input of 154 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    varnak::io::UnpickleLimits limits;
    limits.max_values = c.max_values;
    limits.max_memo = c.max_memo;
    limits.values_per_input_byte = c.per_byte;
    limits.memo_per_input_byte = c.per_byte;
    if (c.expected.empty()) {
      EXPECT_NO_THROW(unpickle(c.stream, "m", limits));
      continue;
    }
    const std::string msg = varnak::testing::expect_error<InputFileError>(
        [&] { unpickle(c.stream, "m", limits); }, c.expected);
    EXPECT_EQ(msg.rfind("cannot read 'm': ", 0), 0u) << msg;
  }
}

namespace ps = varnak::testing::pickle;

// Integer keys that a hash table hashing integers to themselves (std::unordered_map) puts in one
// bucket: the table first grown by the keys 0, 1, ..., grown - 1, then multiples of its bucket
// count below `below`, as many as it takes before it grows again.
std::vector<uint64_t> one_bucket_keys(uint64_t grown, uint64_t below) {
  std::unordered_map<uint64_t, int> table;
  for (uint64_t k = 0; k < grown; ++k) table[k];
  const uint64_t buckets = table.bucket_count();
  std::vector<uint64_t> keys;
  for (uint64_t k = 1; k * buckets < below; ++k) {
    table[k * buckets];
    if (table.bucket_count() != buckets) break;
    keys.push_back(k * buckets);
  }
  return keys;
}

// What a small input can make the reader hold or do: objects, table entries and values shared
// through the memo count at every reference, tensor elements beyond what the file's storages
// hold count (an expanded view, a tensor reached many times) at four bytes an element or more,
// the sizes and strides of views count, a long key set again and again and an embedded storage
// loaded again and again count every time, and a compressed zip record (torch.save never writes
// one) is refused before it is inflated. Each case is refused naming the file and the bound that
// ran over, within the reader's bounds of twice the input plus 16 MiB held, and 4 KiB for each
// tensor read from bytes of its own (a storage loaded again, from another copy of one text, or
// from one zip record under another key, brings no more), and four times the input plus 64 MiB processed (without the bounds each would
// hold or process 64 MiB or more; unbounded, far more).
TEST(UnpickleLimits, HoldingsAndWorkAreBoundedByTheInput) {
  varnak::testing::TempDir dir;
  const auto python = varnak::testing::run_python(R"PY(
import collections, io, pickle, sys, zipfile, torch
out = sys.argv[1]
def saved(obj):
    buf = io.BytesIO()
    torch.save(obj, buf)
    return buf.getvalue()
def copied(data, method, extra={}):  # the same records, the tensor data stored with `method`
    src, buf = zipfile.ZipFile(io.BytesIO(data)), io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as dst:
        for name in src.namelist():
            dst.writestr(name, src.read(name),
                         compress_type=method if '/data/' in name else zipfile.ZIP_STORED)
        for name, content in extra.items():
            dst.writestr(name, content)
    return buf.getvalue()
class Embedded:
    def __init__(self, data):
        self.data = data
    def __reduce__(self):
        return (torch.storage._load_from_bytes, (self.data,))
big = torch.zeros(1 << 24, dtype=torch.uint8)  # 16 MiB that deflate to a few KiB
with open(out + '/deflated.pkl', 'wb') as f:
    pickle.dump({'w': Embedded(copied(saved(big), zipfile.ZIP_DEFLATED))}, f, protocol=4)
with open(out + '/expanded.pth', 'wb') as f:  # one element seen as 64 MiB
    f.write(saved({'w': torch.zeros(1).expand(4096, 4096)}))
with open(out + '/padded.zip', 'wb') as f:  # one small tensor, 64 KiB that no one reads
    f.write(copied(saved(torch.zeros(4)), zipfile.ZIP_STORED, {'archive/pad': b'p' * 65536}))
# One float32 record, referred to by 20,000 tensors under keys that differ only in case (the
# directory is searched without regard to case, as torch.load searches it).
class Storage:
    def __init__(self, key):
        self.key = key
class Tensor:
    def __init__(self, key):
        self.key = key
    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2,
                (Storage(self.key), 0, (1,), (1,), False, collections.OrderedDict()))
class Pickler(pickle.Pickler):
    def persistent_id(self, obj):
        return ('storage', torch.FloatStorage, obj.key, 'cpu', 1) if isinstance(obj, Storage) else None
key = 'abcdefghijklmnop'
variants = [''.join(c.upper() if i >> k & 1 else c for k, c in enumerate(key)) for i in range(20000)]
stream = io.BytesIO()
Pickler(stream, protocol=2).dump([Tensor(k) for k in variants])
with zipfile.ZipFile(out + '/case_variants.pth', 'w') as z:
    z.writestr('archive/data.pkl', stream.getvalue())
    z.writestr('archive/data/' + key, bytes(4))
    z.writestr('archive/version', '3\n')
)PY",
                                                  {dir.path().string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;

  const std::string mib(size_t(1) << 20, 's');
  const std::string key = str(std::string(size_t(1) << 16, 'k'));  // 64 KiB
  const auto repeated = [](const std::string& opcodes, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += opcodes;
    return out;
  };
  // (s, s), ((s, s), (s, s)), ...: 2**10 references to one 64 KiB str.
  std::string doubling = kProto2 + str(std::string(size_t(1) << 16, 'd'));
  for (int k = 0; k < 10; ++k) doubling += "q\x00h\x00\x86"s;
  ps::LegacyStorage storage;  // 1 MiB of float32, loaded from one bytes value 100 times
  storage.data = std::string(size_t(1) << 20, '\0');
  storage.numel = 1 << 18;
  ps::LegacyStorage one;  // one float32
  one.data = ps::float_range(1);
  one.numel = 1;
  const std::string zip_tensor = varnak::io::tensor_to_bytes(at::zeros({1 << 18}));
  const auto reload = [&](const std::string& embedded, int n) {
    return ps::kProto4 + kLoadFromBytes + "q\x01" + bytes(embedded) + "\x85q\x02(" +
           repeated("h\x01h\x02R", n) + "l.";
  };
  // A list of 20,000 views of one float, each of 64 dimensions: the sizes and strides of
  // each take 1 KiB, from 16 bytes of input (every argument fetched back from the memo).
  std::string views = ps::kProto4 + "]" + ps::kRebuildTensor + "q\x00("s + kLoadFromBytes +
                      bytes(one.encode()) + "\x85Rq\x01" + ps::int32(0) + "q\x02(" +
                      repeated("K\x01", 64) + "tq\x03(" + repeated("K\x00"s, 64) + "tq\x04" +
                      "\x89q\x05" + ps::kOrderedDict + "q\x06tRa";
  views += repeated("h\x00(h\x01h\x02h\x03h\x04h\x05h\x06tRa"s, 19999) + ".";
  // One float32 of Python's protocol 2, _load_from_bytes(_codecs.encode(text, 'latin1')), its
  // text, the callables and 'latin1' fetched back from the memo: loaded 50,000 times, each load
  // from new bytes of the one text.
  std::string one_text;  // the latin-1 text of the storage's bytes, in UTF-8
  for (const char c : one.encode()) {
    const auto b = static_cast<uint8_t>(c);
    one_text += b < 0x80 ? std::string(1, c)
                         : std::string{static_cast<char>(0xc0 | (b >> 6)),
                                       static_cast<char>(0x80 | (b & 0x3f))};
  }
  const std::string reencoded = ps::kProto2 + kLoadFromBytes + "q\x00"s + kEncode + "q\x01" +
                                str(one_text) + "q\x02" + str("latin1") + "q\x03(" +
                                repeated("h\x00h\x01h\x02h\x03\x86R\x85R"s, 50000) + "l.";
  ps::LegacyStorage half;  // one float16, seen as 2048 x 3072: 12 MiB stored, 24 MiB as float32
  half.storage_class = "HalfStorage";
  half.data = std::string(2, '\0');
  half.numel = 1;
  const fs::path deflated_pkl = dir / "deflated.pkl";
  const fs::path expanded_pth = dir / "expanded.pth";
  const fs::path case_variants_pth = dir / "case_variants.pth";
  const std::string held = "reading would create more than";
  const std::string processed = "reading would process more than";
  const struct {
    std::string name, stream;  // a stream for unpickle, or none: read_torch_file(name)
    std::string expected;      // what the refusal says
    uint64_t tensors = 0;      // storages read from bytes of their own
  } cases[] = {
      {"shared_str.pkl", kProto2 + "(" + str(mib) + "q\x00"s + repeated("h\x00"s, 100) + "l.",
       held},
      {"shared_bytes.pkl", kProto2 + "(" + bytes(mib) + "q\x00"s + repeated("h\x00"s, 100) + "l.",
       held},
      {"doubling.pkl", doubling + ".", held},
      {"legacy_reloaded.pkl", reload(storage.encode(), 100), held, 1},
      {"zip_reloaded.pkl", reload(zip_tensor, 100), held, 1},
      // One float32 loaded 50,000 times from one bytes value, and from new bytes of one text.
      {"tiny_reloaded.pkl", reload(one.encode(), 50000), held, 1},
      {"text_reencoded.pkl", reencoded, held, 1},
      {deflated_pkl.string(), varnak::testing::read_text(deflated_pkl),
       "record 'archive/data/0' is compressed", 1},
      // 200,000 ints in a list that a later SETITEM drops: the objects the parser holds.
      {"ignored_ints.pkl",
       kProto2 + "}" + str("x") + "(" + repeated(ps::int32(-1), 200000) + "ls" + str("x") + "Ns.",
       held},
      // One list of 2,000 values, 400 times through the memo: the values of the tree.
      {"shared_list.pkl",
       kProto2 + "((" + std::string(2000, 'N') + "lq\x00"s + repeated("h\x00"s, 399) + "l.", held},
      // One float seen as 4096 x 4096 (stride 0), in a plain pickle and in a torch.save file.
      {"expanded.pkl", ps::kProto4 + ps::python_tensor(one, 0, {4096, 4096}, {0, 0}) + ".", held,
       1},
      {expanded_pth.string(), "", held, 1},
      // One record read as 20,000 storages, through keys that differ only in case.
      {case_variants_pth.string(), "", held, 1},
      {"expanded_half.pkl", ps::kProto4 + ps::python_tensor(half, 0, {2048, 3072}, {0, 0}) + ".",
       held, 1},
      {"views.pkl", views, held, 1},
      // A 1 MiB tensor referred to 41 times through the memo.
      {"shared_tensor.pkl",
       ps::kProto4 + "(" + ps::python_tensor(storage, 0, {1 << 18}, {1}) + "q\x00"s +
           repeated("h\x00"s, 40) + "l.",
       held, 1},
      // 2,000 dicts, each keyed by one shared 64 KiB str, each replacing the last.
      {"replaced_dicts.pkl",
       kProto2 + "}" + str("d") + "q\x00}"s + key + "q\x01Nss"s +
           repeated("h\x00}h\x01Nss"s, 1999) + ".",
       processed},
      // One shared 64 KiB key set 2,000 times in one dict.
      {"key_set_again.pkl", kProto2 + "}" + key + "q\x00Ns"s + repeated("h\x00Ns"s, 1999) + ".",
       processed},
      // One shared zip of a small tensor and 64 KiB besides, loaded 2,000 times.
      {"padded_reloaded.pkl", reload(varnak::testing::read_text(dir / "padded.zip"), 2000),
       processed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnak::io::UnpickleStats stats;
    const auto read = [&] {
      if (c.stream.empty()) {
        varnak::io::read_torch_file(c.name, {}, &stats);
      } else {
        unpickle(c.stream, c.name, {}, &stats);
      }
    };
    const uint64_t input = c.stream.empty() ? fs::file_size(c.name) : c.stream.size();
    const std::string msg = varnak::testing::expect_error<InputFileError>(read, c.expected);
    const bool bound = c.expected == held || c.expected == processed;
    EXPECT_TRUE(varnak::testing::names_file_first(msg, c.name)) << msg;
    if (bound)  // which bound, and by how much
      EXPECT_NE(msg.find(" more would overrun it by "), std::string::npos) << msg;
    EXPECT_EQ(stats.created_limit, 2 * input + (uint64_t(16) << 20) + 4096 * c.tensors);
    EXPECT_LE(stats.created_bytes, stats.created_limit);
    EXPECT_EQ(stats.processed_limit, 4 * input + (uint64_t(64) << 20));
    // The compressed 16 MiB are never inflated: what is held is the reader's own objects.
    if (c.name.find("deflated") != std::string::npos)
      EXPECT_LT(stats.created_bytes, uint64_t(1) << 20);
  }
}

// CPU time of the calling thread, in seconds: the reader's own work (the tensor library's idle
// worker threads would blur the process's figure).
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Memo indices and dict keys that a hash table hashing integers to themselves puts in one bucket
// (std::unordered_map), set again and again, cost the reader no more steps than other keys: a
// flood of f = 8.5 times the keys and operations takes less than f * f / 2 times the CPU time
// (work that is linear in the keys grows about f times, a table of one bucket f * f times).
TEST(UnpickleLimits, KeysOfOneBucketTakeLinearTime) {
  // A table of the keys 0, 1, ... just grown (about twice as many buckets as keys), then as many
  // keys of one bucket as it takes before it grows again, then 8000 operations per key, on the
  // keys of the bucket in turn.
  const auto flood_keys = [](uint64_t n, uint64_t below) {
    std::unordered_map<uint64_t, int> table;
    for (uint64_t k = 0; k < n; ++k) table[k];
    const uint64_t grown = table.bucket_count() + 1;
    return std::make_pair(grown, one_bucket_keys(grown, below));
  };
  constexpr uint64_t kRounds = 8000;
  const auto memo_flood = [&](uint64_t n) {
    const auto [grown, keys] = flood_keys(n, uint64_t(1) << 20);
    std::string s = ps::kProto2 + "N";
    for (uint64_t k = 0; k < grown; ++k) s += "r" + ps::le(k, 4);
    for (uint64_t r = 0; r < (kRounds + 1) * keys.size(); ++r)
      s += "r" + ps::le(keys[r % keys.size()], 4);
    return s + ".";
  };
  // The keys of the bucket are memoized as they are first set, and fetched back from the memo.
  const auto dict_flood = [&](uint64_t n) {
    const auto [grown, keys] = flood_keys(n, uint64_t(1) << 31);
    std::string s = ps::kProto2 + "}(";
    for (uint64_t k = 0; k < grown; ++k) s += ps::int32(static_cast<int32_t>(k)) + "N";
    for (size_t k = 0; k < keys.size(); ++k)
      s += ps::int32(static_cast<int32_t>(keys[k])) + "r" + ps::le(k, 4) + "N";
    s += "u";
    for (uint64_t r = 0; r < kRounds * keys.size(); ++r)
      s += "j" + ps::le(r % keys.size(), 4) + "Ns";
    return s + ".";
  };
  const auto cpu_time = [](const std::string& stream) {  // the least of three loads
    double least = 1e9;
    for (int run = 0; run < 3; ++run) {
      const double start = thread_cpu_seconds();
      EXPECT_NO_THROW(unpickle(stream, "flood.pkl"));
      least = std::min(least, thread_cpu_seconds() - start);
    }
    return least;
  };
  const struct {
    std::string name;
    std::function<std::string(uint64_t)> flood;
  } cases[] = {{"memo", memo_flood}, {"dict", dict_flood}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string small = c.flood(50), large = c.flood(400);
    const double f = static_cast<double>(large.size()) / static_cast<double>(small.size());
    ASSERT_GT(f, 7.0);
    const double t_small = cpu_time(small), t_large = cpu_time(large);
    EXPECT_LT(t_large, t_small * f * f / 2) << "CPU time " << t_small << " s at " << small.size()
                                            << " bytes, " << t_large << " s at " << large.size();
  }
}

// The zip directory of a torch.save file is checked before any record is read, and is the one
// directory records are read from: a record that is compressed, whose two sizes differ, that
// reaches past the end of the data, whose name appears twice, or that is flagged as strongly
// encrypted or as patched data (which zipfile and torch.load refuse), and a file with two
// directories (its zip64 end record naming another than its 32-bit end record) are refused, as a
// file and as bytes embedded in a model archive.
TEST(UnpickleLimits, ZipRecordsAreCheckedBeforeReading) {
  varnak::testing::TempDir dir;
  const auto python = varnak::testing::run_python(R"PY(
import io, struct, sys, zipfile, zlib, torch
out = sys.argv[1]
buf = io.BytesIO()
torch.save({'w': torch.arange(4.)}, buf)
good = buf.getvalue()
def rewritten(method=zipfile.ZIP_STORED, twice=False):
    src, buf = zipfile.ZipFile(io.BytesIO(good)), io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as dst:
        for name in src.namelist():
            dst.writestr(name, src.read(name),
                         compress_type=method if '/data/' in name else zipfile.ZIP_STORED)
        if twice:
            dst.writestr('archive/data/0', src.read('archive/data/0'))
    return buf.getvalue()
def patched(field, value, form='<I'):  # a central directory field of 'archive/data/0'
    data = bytearray(good)
    pos = data.index(b'PK\x01\x02')
    while True:
        name_len, extra_len, comment_len = struct.unpack('<HHH', data[pos + 28:pos + 34])
        if data[pos + 46:pos + 46 + name_len] == b'archive/data/0':
            break
        pos += 46 + name_len + extra_len + comment_len
    struct.pack_into(form, data, pos + field, value)
    return bytes(data)
def two_directories():
    # The stored records of `good` and, after them, a deflated copy of its version record; the
    # 32-bit end record names the directory of the stored records, the zip64 end record a second
    # directory in which the version record is the deflated copy.
    end = good.rindex(b'PK\x05\x06')
    count, dir_size, dir_pos = struct.unpack('<HII', good[end + 10:end + 20])
    body, first = good[:dir_pos], good[dir_pos:dir_pos + dir_size]
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    content = good_zip.read('archive/version')
    packed = packer.compress(content) + packer.flush()
    name = b'archive/version'
    local_pos = len(body)
    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0, zlib.crc32(content),
                        len(packed), len(content), len(name), 0) + name + packed
    second, pos = b'', 0
    while pos < len(first):
        n, e, c = struct.unpack('<HHH', first[pos + 28:pos + 34])
        header = bytearray(first[pos:pos + 46 + n + e + c])
        if header[46:46 + n] == name:
            struct.pack_into('<H', header, 10, 8)
            struct.pack_into('<II', header, 20, len(packed), len(content))
            struct.pack_into('<I', header, 42, local_pos)
        second += bytes(header)
        pos += 46 + n + e + c
    first_pos = len(body)
    second_pos = first_pos + len(first)
    end64_pos = second_pos + len(second)
    return (body + first + second +
            struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, len(second),
                        second_pos) +
            struct.pack('<IIQI', 0x07064b50, 0, end64_pos, 1) +
            struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(first), first_pos, 0))
good_zip = zipfile.ZipFile(io.BytesIO(good))
two = two_directories()
# Python reads the second directory
assert zipfile.ZipFile(io.BytesIO(two)).getinfo('archive/version').compress_type == zipfile.ZIP_DEFLATED
assert torch.equal(torch.load(io.BytesIO(two))['w'], torch.arange(4.))
files = {
    'two_directories.pth': two,
    'compressed.pth': rewritten(zipfile.ZIP_DEFLATED),
    'sizes.pth': patched(24, 20),  # declares 20 bytes, stores 16
    'past_end.pth': patched(42, len(good) - 40),  # its local header near the end
    'twice.pth': rewritten(twice=True),
    'strong.pth': patched(8, 0x40, '<H'),  # general-purpose flags: strong encryption
    'patch.pth': patched(8, 0x20, '<H'),  # patched data
    'good.pth': rewritten(),
}
for name, bit in (('strong.pth', 'flag bit 6'), ('patch.pth', 'flag bit 5')):  # zipfile refuses
    try:
        zipfile.ZipFile(io.BytesIO(files[name])).read('archive/data/0')
        raise SystemExit(name + ': zipfile read it')
    except NotImplementedError as e:
        assert bit in str(e), e
for name, data in files.items():
    with open(out + '/' + name, 'wb') as f:
        f.write(data)
)PY",
                                                  {dir.path().string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  ASSERT_NO_THROW(varnak::io::read_torch_file(dir / "good.pth"));  // rewritten, still sound
  const struct {
    std::string file, expected;
  } cases[] = {
      {"two_directories.pth",
       "its zip64 end of central directory and its end of central directory disagree"},
      {"compressed.pth", "record 'archive/data/0' is compressed"},
      {"sizes.pth", "record 'archive/data/0' declares 20 bytes but stores 16"},
      {"past_end.pth", "record 'archive/data/0' reaches past the end of the data"},
      {"twice.pth", "record 'archive/data/0' appears twice"},
      {"strong.pth",
       "record 'archive/data/0': its strong-encryption flag (general-purpose bit 6) is set"},
      {"patch.pth", "record 'archive/data/0': its patched-data flag (general-purpose bit 5) is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = dir / c.file;
    const std::string msg = varnak::testing::expect_error<InputFileError>(
        [&] { varnak::io::read_torch_file(path); });
    EXPECT_EQ(msg.rfind("cannot read '" + path.string() + "': " + c.expected, 0), 0u) << msg;
    // Embedded, the data are the entry of the file at fault: loaded by the REDUCE before STOP.
    const std::string embedded =
        ps::kProto4 + kLoadFromBytes + bytes(varnak::testing::read_text(path)) + "\x85R.";
    const std::string inner =
        varnak::testing::expect_error<InputFileError>([&] { unpickle(embedded, "m.pkl"); });
    EXPECT_EQ(inner.rfind("cannot read 'm.pkl': the embedded torch.save data loaded at byte " +
                              std::to_string(embedded.size() - 2) + ": " + c.expected,
                          0),
              0u)
        << inner;
  }
}

// Python's pickle of tensors: the storage in torch.save's legacy format, the view rebuilt by
// _rebuild_tensor_v2 with its offset and strides; an OrderedDict keeps its items and drops the
// attributes restored by BUILD.
TEST(Unpickle, ReadsPythonPickledTensors) {
  ps::LegacyStorage floats;
  floats.data = ps::float_range(6);
  floats.numel = 6;
  ps::LegacyStorage longs;
  longs.storage_class = "LongStorage";
  longs.data = ps::le(7, 8) + ps::le(static_cast<uint64_t>(-2), 8);
  longs.numel = 2;
  ps::LegacyStorage bools;
  bools.storage_class = "BoolStorage";
  bools.data = std::string("\x01\x00\x05", 3);  // any non-zero byte reads as True
  bools.numel = 3;
  ps::LegacyStorage empty;
  const at::Tensor range = at::arange(6, at::kFloat);
  const struct {
    std::string value;
    at::Tensor expected;
  } cases[] = {
      {ps::python_tensor(floats, 0, {2, 3}, {3, 1}), range.reshape({2, 3})},
      {ps::python_tensor(floats, 0, {3, 2}, {1, 3}), range.reshape({2, 3}).t()},
      {ps::python_tensor(floats, 2, {2}, {2}), range.slice(0, 2, 6, 2)},
      {ps::python_tensor(floats, 5, {}, {}), range[5]},
      {ps::python_tensor(longs, 0, {2}, {1}), at::tensor({int64_t(7), int64_t(-2)})},
      {ps::python_tensor(bools, 0, {3}, {1}), at::tensor({1, 0, 1}).to(at::kBool)},
      {ps::python_tensor(empty, 0, {0, 4}, {4, 1}), at::zeros({0, 4})},
  };
  for (const auto& c : cases) {
    const PyValue v = unpickle(ps::kProto4 + c.value + ".", "m");
    ASSERT_TRUE(v.is_tensor());
    const at::Tensor& t = v.as_tensor();
    EXPECT_EQ(t.scalar_type(), c.expected.scalar_type());
    EXPECT_EQ(t.sizes(), c.expected.sizes());
    EXPECT_EQ(t.strides(), c.expected.strides());
    EXPECT_TRUE(at::equal(t, c.expected)) << t;
  }
  // OrderedDict([('w', tensor)]) with its _metadata attribute, as a state_dict() pickles.
  const std::string odict = ps::kProto4 + ps::kOrderedDict + "(" + str("w") +
                            ps::python_tensor(floats, 0, {6}, {1}) + "u}(" + str("_metadata") +
                            ps::kOrderedDict + "ub.";
  const PyValue d = unpickle(odict, "m");
  ASSERT_TRUE(d.is_dict());
  ASSERT_EQ(d.entries().size(), 1u);
  EXPECT_TRUE(at::equal(d.at("w").as_tensor(), range));
}

// What Python itself writes with pickle.dump, checked against the same tensors in a torch.save
// zip file; and a torch.save file of many small tensors, each of which costs the reader more
// than twice what it takes of the file.
TEST(UnpickleInterop, ReadsWhatPythonPickles) {
  varnak::testing::TempDir dir;
  const auto result = varnak::testing::run_python(R"PY(
import collections, pickle, sys, torch
torch.manual_seed(0)
base = torch.randn(4, 5, dtype=torch.float64)
values = [torch.randn(2, 3), base.t(), base[1:, 2:4], base[2, 3], torch.arange(5) - 2,
          torch.tensor([True, False]), torch.zeros(0, 3), torch.randn(3).half(),
          torch.randint(0, 255, (4,), dtype=torch.uint8), torch.randn(2, requires_grad=True),
          torch.nn.Linear(2, 2).state_dict()['weight']]
with open(sys.argv[1] + '/py.pkl', 'wb') as f:
    pickle.dump(values, f, protocol=4)
torch.save([v.detach().clone() for v in values], sys.argv[1] + '/ref.pt')
torch.save(collections.OrderedDict(('layer%d.weight' % i, torch.tensor([float(i)]))
                                   for i in range(20000)), sys.argv[1] + '/many.pt')
)PY",
                                                  {dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string path = (dir / "py.pkl").string();
  const PyValue got = unpickle(varnak::testing::read_text(path), path);
  const PyValue ref = varnak::io::read_torch_file(dir / "ref.pt");
  ASSERT_EQ(got.items().size(), ref.items().size());
  for (size_t k = 0; k < got.items().size(); ++k) {
    const at::Tensor& a = got.items()[k].as_tensor();
    const at::Tensor& b = ref.items()[k].as_tensor();
    EXPECT_EQ(a.scalar_type(), b.scalar_type()) << k;
    EXPECT_EQ(a.sizes(), b.sizes()) << k;
    EXPECT_TRUE(at::equal(a, b)) << k;
  }
  const PyValue many = varnak::io::read_torch_file(dir / "many.pt");
  ASSERT_EQ(many.entries().size(), 20000u);
  EXPECT_EQ(many.at("layer19999.weight").as_tensor().item<float>(), 19999.0f);
}

// Broken legacy storages and views outside their storage: an error naming the source.
TEST(Unpickle, RejectsBrokenPythonTensors) {
  ps::LegacyStorage good;
  good.data = ps::float_range(6);
  good.numel = 6;
  auto with = [&](auto change) {
    ps::LegacyStorage s = good;
    change(s);
    return s;
  };
  const std::string zip_tensor = varnak::io::tensor_to_bytes(at::ones({6}));
  const struct {
    std::string value, expected;
  } cases[] = {
      {ps::python_tensor(good, 0, {7}, {1}), "outside its storage of 6 elements"},
      {ps::python_tensor(good, 0, {2, 3}, {3, 2}), "outside its storage"},
      {ps::python_tensor(good, 6, {1}, {1}), "outside its storage"},
      {ps::python_tensor(good, -1, {1}, {1}), "outside its storage"},
      {ps::python_tensor(good, 0, {3}, {-1}), "negative tensor size or stride"},
      {ps::python_tensor(good, 0, {2, 3}, {3}), "differ in length"},
      {ps::python_tensor(with([](auto& s) { s.data.pop_back(); }), 0, {1}, {1}),
       "truncated legacy storage data"},
      {ps::python_tensor(with([](auto& s) { s.trailing = "x"; }), 0, {1}, {1}),
       "data after the legacy storage"},
      {ps::python_tensor(with([](auto& s) { s.count = 5; }), 0, {1}, {1}),
       "declares 6 elements but holds a count of 5"},
      {ps::python_tensor(with([](auto& s) { s.count = int64_t(1) << 62; }), 0, {1}, {1}),
       "declares 6 elements"},
      {ps::python_tensor(with([](auto& s) { s.numel = 0x7fffffff; s.count = -1; }), 0, {1}, {1}),
       "truncated legacy storage data"},
      {ps::python_tensor(with([](auto& s) { s.little_endian = false; }), 0, {1}, {1}),
       "big-endian"},
      {ps::python_tensor(with([](auto& s) { s.listed_key = "1"; }), 0, {1}, {1}),
       "lists other storages"},
      {ps::python_tensor(with([](auto& s) { s.storage_class = "ComplexFloatStorage"; }), 0, {1},
                         {1}),
       "forbidden global 'torch.ComplexFloatStorage'"},
      {ps::kRebuildTensor + "(" + kLoadFromBytes + bytes("not a storage") + "\x85R" +
           ps::int32(0) + ps::int_tuple({1}) + ps::int_tuple({1}) + "\x89" + ps::kOrderedDict +
           "tR",
       "neither a torch.save zip archive nor a legacy torch.save stream"},
      {ps::kRebuildTensor + "(" + kLoadFromBytes + bytes(zip_tensor) + "\x85R" + ps::int32(0) +
           ps::int_tuple({1}) + ps::int_tuple({1}) + "\x89" + ps::kOrderedDict + "tR",
       "_rebuild_tensor_v2 without a storage"},
      {kLoadFromBytes + bytes(good.encode()) + "\x85R", "bare storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string msg = varnak::testing::expect_error<InputFileError>(
        [&] { unpickle(ps::kProto4 + c.value + ".", "model.pkl"); }, c.expected);
    EXPECT_TRUE(varnak::testing::names_file_first(msg, "model.pkl")) << msg;
  }
}

TEST(PyValue, DictKeepsFirstPositionAndLastValue) {
  PyValue d = PyValue::dict({{"a", 1}, {2, "two"}, {"a", 3}});
  ASSERT_EQ(d.entries().size(), 2u);
  EXPECT_EQ(d.entries()[0].first.as_str(), "a");
  EXPECT_EQ(d.at("a").as_int(), 3);
  d.set(2, PyValue::list({1.5, PyValue()}));
  d.set("z", true);
  EXPECT_EQ(d.entries()[1].second.items()[0].as_float(), 1.5);
  EXPECT_EQ(d.entries()[2].first.as_str(), "z");
  EXPECT_THROW(d.at("missing"), std::runtime_error);
  EXPECT_THROW(d.at("a").as_str(), std::invalid_argument);
  EXPECT_THROW(d.set(PyValue::tuple(), 1), std::invalid_argument);
}

}  // namespace
