/*
 * Gives checked access to a tagged value tree: kind_ names the type, data_ holds the content, and
 * the accessors test the first before reading the second. Str and bytes share one storage type, as
 * do list and tuple, so only kind_ tells them apart. A dict is a vector of pairs in insertion
 * order; dict() and set() keep its keys unique, and code that edits the pairs through entries()
 * must do the same.
 */
#include "varnak/io/pyvalue.h"

#include <map>
#include <stdexcept>

namespace varnak::io {
namespace {

// A text that orders str and int keys apart ("s..." / "i...").
std::string key_text(const PyValue& key) {
  // The prefix keeps the str "5" ("s5") and the int 5 ("i5") two different keys.
  if (key.is_str()) return "s" + key.as_str();
  if (key.is_int()) return "i" + std::to_string(key.as_int());
  throw std::invalid_argument(std::string("unsupported dict key type '") + key.type_name() +
                              "' (only str and int keys are supported)");
}

}  // namespace

PyValue PyValue::bytes(std::string value) { return PyValue(Kind::Bytes, std::move(value)); }
PyValue PyValue::list(List items) { return PyValue(Kind::List, std::move(items)); }
PyValue PyValue::tuple(List items) { return PyValue(Kind::Tuple, std::move(items)); }

// A repeated key keeps its first position and takes its last value, as in Python: a:1, b:2, a:3
// becomes a:3, b:2.
PyValue PyValue::dict(Dict items) {
  PyValue out;
  out.kind_ = Kind::Dict;
  Dict unique;
  unique.reserve(items.size());
  // A tree: keys read from a file cannot flood it as keys in one bucket flood a hash table.
  std::map<std::string, size_t> index;
  for (auto& item : items) {
    // The size before the push is the position a new item will get; for a key already present,
    // emplace changes nothing and `it` gives the earlier position.
    auto [it, inserted] = index.emplace(key_text(item.first), unique.size());
    if (inserted) {
      unique.push_back(std::move(item));
    } else {
      unique[it->second].second = std::move(item.second);
    }
  }
  out.data_ = std::move(unique);
  return out;
}

const char* PyValue::type_name() const {
  switch (kind_) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
    case Kind::Tensor: return "Tensor";
  }
  return "?";
}

void PyValue::wrong_type(const char* expected) const {
  throw std::invalid_argument(std::string("expected ") + expected + ", got " + type_name());
}

bool PyValue::as_bool() const {
  if (kind_ != Kind::Bool) wrong_type("bool");
  return std::get<bool>(data_);
}

int64_t PyValue::as_int() const {
  if (kind_ != Kind::Int) wrong_type("int");
  return std::get<int64_t>(data_);
}

double PyValue::as_float() const {
  // An int passes as a float, rounded beyond 2^53 (9007199254740993 gives 9007199254740992); a
  // bool is refused.
  if (kind_ == Kind::Int) return static_cast<double>(std::get<int64_t>(data_));
  if (kind_ != Kind::Float) wrong_type("float");
  return std::get<double>(data_);
}

const std::string& PyValue::as_str() const {
  if (kind_ != Kind::Str) wrong_type("str");
  return std::get<std::string>(data_);
}

const std::string& PyValue::as_bytes() const {
  if (kind_ != Kind::Bytes) wrong_type("bytes");
  return std::get<std::string>(data_);
}

const at::Tensor& PyValue::as_tensor() const {
  if (kind_ != Kind::Tensor) wrong_type("Tensor");
  return std::get<at::Tensor>(data_);
}

const PyValue::List& PyValue::items() const {
  if (kind_ != Kind::List && kind_ != Kind::Tuple) wrong_type("list or tuple");
  return std::get<List>(data_);
}

PyValue::List& PyValue::items() {
  if (kind_ != Kind::List && kind_ != Kind::Tuple) wrong_type("list or tuple");
  return std::get<List>(data_);
}

const PyValue::Dict& PyValue::entries() const {
  if (kind_ != Kind::Dict) wrong_type("dict");
  return std::get<Dict>(data_);
}

PyValue::Dict& PyValue::entries() {
  if (kind_ != Kind::Dict) wrong_type("dict");
  return std::get<Dict>(data_);
}

// Keys of different kinds never match, so True is not 1 here, unlike in Python. An unsupported
// kind matches nothing, so looking it up finds nothing instead of throwing.
bool PyValue::same_key(const PyValue& a, const PyValue& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.is_str()) return a.as_str() == b.as_str();
  if (a.is_int()) return a.as_int() == b.as_int();
  return false;
}

// A linear search. The pointer leads into the dict's own vector, so adding an entry may invalidate
// it.
const PyValue* PyValue::find(const PyValue& key) const {
  for (const auto& item : entries())
    if (same_key(item.first, key)) return &item.second;
  return nullptr;
}

const PyValue* PyValue::find(std::string_view key) const {
  for (const auto& item : entries())
    if (item.first.is_str() && item.first.as_str() == key) return &item.second;
  return nullptr;
}

// A missing key throws std::runtime_error, but a value that is not a dict throws
// std::invalid_argument from entries().
const PyValue& PyValue::at(std::string_view key) const {
  const PyValue* value = find(key);
  if (!value) throw std::runtime_error("KeyError: '" + std::string(key) + "'");
  return *value;
}

void PyValue::set(PyValue key, PyValue value) {
  Dict& dict = entries();
  // Called only for its exception, before anything is changed.
  key_text(key);  // rejects unsupported key types
  for (auto& item : dict) {
    if (same_key(item.first, key)) {
      item.second = std::move(value);
      return;
    }
  }
  dict.emplace_back(std::move(key), std::move(value));
}

void PyValue::append(PyValue value) {
  if (kind_ != Kind::List) wrong_type("list");
  std::get<List>(data_).push_back(std::move(value));
}

}  // namespace varnak::io
