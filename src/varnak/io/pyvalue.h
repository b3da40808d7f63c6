// A small tree of Python values, as held by pickle data: None, bool, int, float, str, bytes,
// list, tuple, dict (insertion-ordered, str or int keys) and tensors.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace varnak::io {

class PyValue {
 public:
  enum class Kind { None, Bool, Int, Float, Str, Bytes, List, Tuple, Dict, Tensor };
  using List = std::vector<PyValue>;
  using Item = std::pair<PyValue, PyValue>;
  using Dict = std::vector<Item>;  // insertion order, unique keys

  PyValue() = default;  // None
  PyValue(bool value) : kind_(Kind::Bool), data_(value) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  PyValue(T value) : kind_(Kind::Int), data_(static_cast<int64_t>(value)) {}
  PyValue(double value) : kind_(Kind::Float), data_(value) {}
  PyValue(std::string value) : kind_(Kind::Str), data_(std::move(value)) {}
  PyValue(const char* value) : PyValue(std::string(value)) {}
  PyValue(at::Tensor value) : kind_(Kind::Tensor), data_(std::move(value)) {}

  static PyValue bytes(std::string value);
  static PyValue list(List items = {});
  static PyValue tuple(List items = {});
  // Later duplicates of a key replace the earlier value in its place, as in Python.
  static PyValue dict(Dict items = {});

  Kind kind() const { return kind_; }
  // Python's name of the type: "NoneType", "bool", "int", "float", "str", "bytes", "list",
  // "tuple", "dict", "Tensor".
  const char* type_name() const;

  bool is_none() const { return kind_ == Kind::None; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_str() const { return kind_ == Kind::Str; }
  bool is_bytes() const { return kind_ == Kind::Bytes; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_tuple() const { return kind_ == Kind::Tuple; }
  bool is_dict() const { return kind_ == Kind::Dict; }
  bool is_tensor() const { return kind_ == Kind::Tensor; }

  // Typed access; a value of another kind throws std::invalid_argument naming both types.
  bool as_bool() const;
  int64_t as_int() const;
  double as_float() const;  // a float, or an int converted as Python's float(int) does
  const std::string& as_str() const;
  const std::string& as_bytes() const;
  const at::Tensor& as_tensor() const;
  const List& items() const;  // list or tuple
  List& items();
  const Dict& entries() const;  // dict
  Dict& entries();

  // Dict look-up by str key (or by any key value); nullptr when absent or not a dict key.
  const PyValue* find(std::string_view key) const;
  const PyValue* find(const PyValue& key) const;
  // Like find, but a missing key throws std::runtime_error "KeyError: 'key'".
  const PyValue& at(std::string_view key) const;
  // Inserts or replaces (keeping the position) one dict entry. Keys must be str or int.
  void set(PyValue key, PyValue value);
  // Appends to a list.
  void append(PyValue value);

  // Equality of keys (str and int compare by value; other kinds are never equal keys).
  static bool same_key(const PyValue& a, const PyValue& b);

 private:
  PyValue(Kind kind, std::string text) : kind_(kind), data_(std::move(text)) {}
  PyValue(Kind kind, List items) : kind_(kind), data_(std::move(items)) {}
  [[noreturn]] void wrong_type(const char* expected) const;

  Kind kind_ = Kind::None;
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Dict, at::Tensor> data_;
};

}  // namespace varnak::io
