#include "varnak/zuri/archive.h"

#include "varnak/io/atomicfile.h"
#include "varnak/io/picklewrite.h"
#include "varnak/io/unpickle.h"
#include "varnak/utils/pytext.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

namespace varnak::zuri {
namespace {

using io::ByteSink;
using io::PyValue;
using io::StateDict;

// --- records -> values -----------------------------------------------------------------------

PyValue ints_value(const std::vector<int64_t>& ints) {
  PyValue::List items(ints.begin(), ints.end());
  return PyValue::list(std::move(items));
}

PyValue map_value(const std::map<int64_t, int64_t>& map) {
  PyValue::Dict entries;
  for (const auto& [key, value] : map) entries.emplace_back(key, value);
  return PyValue::dict(std::move(entries));
}

PyValue state_value(const StateDict& state) {
  PyValue::Dict entries;
  entries.reserve(state.size());
  for (const auto& [key, tensor] : state) entries.emplace_back(key, tensor);
  return PyValue::dict(std::move(entries));
}

PyValue tree_value(const TreeNodePtr& node) {
  if (!node) return PyValue();
  return PyValue::dict({{"classes", ints_value(node->classes)},
                        {"depth", node->depth},
                        {"left", tree_value(node->left)},
                        {"right", tree_value(node->right)}});
}

PyValue forest_value(const ForestModel& f) {
  return PyValue::dict({{"state_dict", state_value(f.state_dict)},
                        {"global_to_local", map_value(f.global_to_local)},
                        {"local_to_global", map_value(f.local_to_global)},
                        {"num_classes", f.num_classes},
                        {"num_bands", f.num_bands},
                        {"num_filters", f.num_filters},
                        {"num_blocks", f.num_blocks},
                        {"base_filters", f.base_filters}});
}

PyValue node_value(const NodeInfo& n) {
  PyValue::List forests;
  for (const auto& f : n.forests) forests.push_back(forest_value(f));
  return PyValue::dict({{"forests", PyValue::list(std::move(forests))},
                        {"router_state", n.router_state ? state_value(*n.router_state) : PyValue()},
                        {"node_classes", ints_value(n.node_classes)},
                        {"num_classes", n.num_classes},
                        {"num_bands", n.num_bands},
                        {"num_filters", n.num_filters},
                        {"num_blocks", n.num_blocks},
                        {"base_filters", n.base_filters},
                        {"d_model", n.d_model}});
}

// --- values -> records, with the checks ---------------------------------------------------

// Reads the records out of a value tree; every error names `source` and the entry.
class RecordReader {
 public:
  explicit RecordReader(const std::string& source) : source_(source) {}

  ModelArchive archive(const PyValue& v) const {
    if (!v.is_dict()) fail_top(std::string("expected dict, got ") + v.type_name());
    ModelArchive out;
    const PyValue* models = v.find(std::string_view("trained_models"));
    if (!models) fail_top("missing key 'trained_models'");
    const PyValue* tree_entry = v.find(std::string_view("tree"));
    if (!tree_entry) fail_top("missing key 'tree'");

    const std::string where = "trained_models";
    for (const auto& [key, info] : dict(*models, where)) {
      if (!key.is_str()) fail(where, std::string("expected str keys, got a key of type ") +
                                         key.type_name());
      out.trained_models.set(key.as_str(), node(info, where + "[" + quoted(key.as_str()) + "]"));
    }
    out.tree = tree(*tree_entry, "tree");
    if (const PyValue* ssm = v.find(std::string_view("ssm_state")); ssm && !ssm->is_none())
      out.ssm_state = state_dict(*ssm, "ssm_state");
    if (const PyValue* d = v.find(std::string_view("d_model"))) out.d_model = size(*d, "d_model");
    if (const PyValue* d = v.find(std::string_view("d_state"))) out.d_state = size(*d, "d_state");
    return out;
  }

 private:
  [[noreturn]] void fail_top(const std::string& what) const {
    throw std::runtime_error(source_ + ": " + what);
  }
  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    throw std::runtime_error(source_ + ": " + where + ": " + what);
  }
  [[noreturn]] void wrong_kind(const std::string& where, const char* expected,
                               const PyValue& v) const {
    fail(where, std::string("expected ") + expected + ", got " + v.type_name());
  }
  static std::string quoted(const std::string& key) { return utils::py_str_repr(key); }

  const PyValue::Dict& dict(const PyValue& v, const std::string& where) const {
    if (!v.is_dict()) wrong_kind(where, "dict", v);
    return v.entries();
  }
  const PyValue::List& list(const PyValue& v, const std::string& where) const {
    if (!v.is_list()) wrong_kind(where, "list", v);
    return v.items();
  }
  const PyValue& field(const PyValue& record, const char* key, const std::string& where) const {
    dict(record, where);
    const PyValue* value = record.find(std::string_view(key));
    if (!value) fail(where, std::string("missing key '") + key + "'");
    return *value;
  }
  int64_t integer(const PyValue& v, const std::string& where) const {
    if (!v.is_int()) wrong_kind(where, "int", v);
    return v.as_int();
  }
  int64_t size(const PyValue& v, const std::string& where) const {
    const int64_t n = integer(v, where);
    if (n <= 0) fail(where, "expected a positive int, got " + std::to_string(n));
    return n;
  }
  int64_t size_field(const PyValue& record, const char* key, const std::string& where) const {
    return size(field(record, key, where), where + "." + key);
  }
  // A non-empty list of distinct class ids >= 0.
  std::vector<int64_t> classes(const PyValue& v, const std::string& where) const {
    std::vector<int64_t> out;
    const auto& items = list(v, where);
    if (items.empty()) fail(where, "expected a non-empty list of class ids");
    std::set<int64_t> seen;
    for (size_t k = 0; k < items.size(); ++k) {
      const int64_t id = integer(items[k], where + "[" + std::to_string(k) + "]");
      if (id < 0) fail(where + "[" + std::to_string(k) + "]", "negative class id " + std::to_string(id));
      if (!seen.insert(id).second) fail(where, "class id " + std::to_string(id) + " is repeated");
      out.push_back(id);
    }
    return out;
  }
  StateDict state_dict(const PyValue& v, const std::string& where) const {
    StateDict out;
    const auto& entries = dict(v, where);
    out.reserve(entries.size());
    for (const auto& [key, tensor] : entries) {
      if (!key.is_str())
        fail(where, std::string("expected str keys, got a key of type ") + key.type_name());
      const std::string at = where + "[" + quoted(key.as_str()) + "]";
      if (!tensor.is_tensor()) wrong_kind(at, "Tensor", tensor);
      if (!tensor.as_tensor().defined()) fail(at, "expected Tensor, got an undefined tensor");
      out.emplace_back(key.as_str(), tensor.as_tensor());
    }
    return out;
  }
  std::map<int64_t, int64_t> int_map(const PyValue& v, const std::string& where) const {
    std::map<int64_t, int64_t> out;
    for (const auto& [key, value] : dict(v, where)) {
      if (!key.is_int())
        fail(where, std::string("expected int keys, got a key of type ") + key.type_name());
      out[key.as_int()] = integer(value, where + "[" + std::to_string(key.as_int()) + "]");
    }
    return out;
  }

  ForestModel forest(const PyValue& v, const std::string& where) const {
    ForestModel f;
    f.state_dict = state_dict(field(v, "state_dict", where), where + ".state_dict");
    f.global_to_local = int_map(field(v, "global_to_local", where), where + ".global_to_local");
    f.local_to_global = int_map(field(v, "local_to_global", where), where + ".local_to_global");
    f.num_classes = size_field(v, "num_classes", where);
    f.num_bands = size_field(v, "num_bands", where);
    f.num_filters = size_field(v, "num_filters", where);
    f.num_blocks = size_field(v, "num_blocks", where);
    f.base_filters = size_field(v, "base_filters", where);
    return f;
  }

  NodeInfo node(const PyValue& v, const std::string& where) const {
    NodeInfo n;
    const std::string forests_at = where + ".forests";
    const auto& forests = list(field(v, "forests", where), forests_at);
    if (forests.empty()) fail(forests_at, "a trained node needs at least one forest member");
    for (size_t k = 0; k < forests.size(); ++k)
      n.forests.push_back(forest(forests[k], forests_at + "[" + std::to_string(k) + "]"));
    const PyValue& router = field(v, "router_state", where);
    if (!router.is_none()) n.router_state = state_dict(router, where + ".router_state");
    n.node_classes = classes(field(v, "node_classes", where), where + ".node_classes");
    n.num_classes = size_field(v, "num_classes", where);
    n.num_bands = size_field(v, "num_bands", where);
    n.num_filters = size_field(v, "num_filters", where);
    n.num_blocks = size_field(v, "num_blocks", where);
    n.base_filters = size_field(v, "base_filters", where);
    n.d_model = size_field(v, "d_model", where);
    return n;
  }

  // The unpickler bounds the nesting, so this recursion is bounded too.
  TreeNodePtr tree(const PyValue& v, const std::string& where) const {
    auto node = std::make_shared<TreeNode>();
    node->classes = classes(field(v, "classes", where), where + ".classes");
    node->depth = integer(field(v, "depth", where), where + ".depth");
    if (node->depth < 0) fail(where + ".depth", "expected an int >= 0, got " + std::to_string(node->depth));
    const PyValue& left = field(v, "left", where);
    const PyValue& right = field(v, "right", where);
    if (left.is_none() != right.is_none())
      fail(where, std::string("a node has both children or none, but this one has only its ") +
                      (left.is_none() ? "right" : "left") + " child");
    if (left.is_none()) return node;
    node->left = tree(left, where + ".left");
    node->right = tree(right, where + ".right");
    std::vector<int64_t> children = node->left->classes;
    children.insert(children.end(), node->right->classes.begin(), node->right->classes.end());
    std::vector<int64_t> parent = node->classes;
    std::sort(children.begin(), children.end());
    std::sort(parent.begin(), parent.end());
    if (std::adjacent_find(children.begin(), children.end()) != children.end())
      fail(where, "the children's classes " + utils::py_repr(node->left->classes) + " and " +
                      utils::py_repr(node->right->classes) + " overlap");
    if (children != parent)
      fail(where, "the children's classes " + utils::py_repr(node->left->classes) + " and " +
                      utils::py_repr(node->right->classes) + " do not make up the node's classes " +
                      utils::py_repr(node->classes));
    return node;
  }

  const std::string& source_;
};

std::string read_file(const std::filesystem::path& path) {
  const std::string source = path.string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw std::runtime_error(source + ": no such file");
  if (!std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error(source + ": not a regular file");
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error(source + ": cannot open: " + std::strerror(errno));
  std::string data;
  char chunk[1 << 16];
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) data.reserve(size);
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    data.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) throw std::runtime_error(source + ": read error");
  return data;
}

}  // namespace

PyValue archive_to_value(const ModelArchive& archive) {
  PyValue::Dict models;
  models.reserve(archive.trained_models.size());
  for (const auto& [id, info] : archive.trained_models) models.emplace_back(id, node_value(info));
  PyValue out = PyValue::dict({{"trained_models", PyValue::dict(std::move(models))},
                               {"tree", tree_value(archive.tree)},
                               {"ssm_state", archive.ssm_state ? state_value(*archive.ssm_state)
                                                               : PyValue()}});
  if (archive.d_model) out.set("d_model", *archive.d_model);
  if (archive.d_state) out.set("d_state", *archive.d_state);
  return out;
}

ModelArchive archive_from_value(const PyValue& value, const std::string& source) {
  return RecordReader(source).archive(value);
}

void save_archive(const std::filesystem::path& path, const ModelArchive& archive) {
  const PyValue value = archive_to_value(archive);
  const std::string source = "cannot write '" + path.string() + "'";
  try {
    archive_from_value(value, source);  // the checks of reading; tensors are shared, not copied
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(e.what());
  }
  io::write_file_atomically(path, [&](const ByteSink& sink) { io::write_pickle(value, sink); });
}

ModelArchive load_archive(const std::filesystem::path& path) {
  const std::string source = path.string();
  const std::string data = read_file(path);
  return archive_from_value(io::unpickle(data, source), source);
}

}  // namespace varnak::zuri
