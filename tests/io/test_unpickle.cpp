// The restricted unpickler on hand-made streams: what it accepts, and that every malformed,
// hostile or oversized stream ends in an error naming the source (never a crash or a hang).
#include <gtest/gtest.h>
#include <ATen/ATen.h>

#include "varnak/io/pyvalue.h"
#include "varnak/io/unpickle.h"
#include "varnak/io/weightfile.h"

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using varnak::io::PyValue;
using varnak::io::unpickle;

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int b = 0; b < 4; ++b) s[b] = static_cast<char>((v >> (8 * b)) & 0xff);
  return s;
}
std::string str(const std::string& s) { return "X" + le32(static_cast<uint32_t>(s.size())) + s; }
std::string bytes(const std::string& s) { return "B" + le32(static_cast<uint32_t>(s.size())) + s; }
const std::string kProto2 = "\x80\x02";
const std::string kLoadFromBytes = "ctorch.storage\n_load_from_bytes\n";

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
      {kProto2 + "ccollections\nOrderedDict\n)R.", "forbidden global 'collections.OrderedDict'"},
      {kProto2 + str("builtins") + str("eval") + "\x93.", "forbidden global 'builtins.eval'"},
      {kProto2 + "I1\n.", "unsupported opcode 0x49 ('I')"},
      {kProto2 + "]q\x00h\x00" "a."s, "nested deeper than"},  // a list holding itself
      {kProto2 + deep + ".", "nested deeper than"},
      {kProto2 + std::string(200, '('), "MARKs nested too deeply"},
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
      {kProto2 + kLoadFromBytes + bytes("junk") + "\x85R.", "(embedded torch.save data)"},
      {kProto2 + kLoadFromBytes + bytes(tensor_bytes.substr(0, tensor_bytes.size() / 2)) +
           "\x85R.",
       "(embedded torch.save data)"},
  };
  for (const auto& c : cases) {
    try {
      unpickle(c.stream, "model.pkl");
      ADD_FAILURE() << "no error for a stream expected to fail with: " << c.expected;
    } catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("model.pkl", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    }
  }
}

TEST(Unpickle, EnforcesValueAndMemoLimits) {
  varnak::io::UnpickleLimits limits;
  limits.max_values = 10;
  std::string many = kProto2 + "(" + std::string(20, 'N') + "l.";
  EXPECT_THROW(unpickle(many, "m", limits), std::runtime_error);
  limits = {};
  limits.max_memo = 2;
  EXPECT_THROW(unpickle(kProto2 + "Nq\x00q\x01q\x02."s, "m", limits), std::runtime_error);
  EXPECT_NO_THROW(unpickle(kProto2 + "Nq\x00q\x01q\x00."s, "m", limits));  // reusing a slot is fine
  // Sharing multiplies what the value tree would hold: (x, x) nested 30 times is 121 objects
  // in the stream but 2**31 values once expanded.
  limits = {};
  limits.max_values = 1000;
  std::string shared = kProto2 + "N";
  for (int k = 0; k < 30; ++k) shared += "q\x00h\x00\x86"s;
  EXPECT_THROW(unpickle(shared + ".", "m", limits), std::runtime_error);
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
