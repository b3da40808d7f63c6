// Number and container text the way Python prints it: str(float), thousands separators, fixed
// decimals, and repr() of lists, tuples and dicts of numbers and texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnak::utils {

// Python's str(float) / repr(float): the shortest text that reads back as the same double,
// ".0" appended to whole numbers, exponent form below 1e-4 and from 1e16 on
// (2.0, 1.5, 0.0001, 1e-05, 1e+16, -0.0, nan, inf, -inf).
std::string py_float(double value);

// An integer with a comma between groups of three digits: 8556789 -> "8,556,789".
std::string thousands(int64_t value);

// Fixed point with `decimals` places, as Python's f"{value:.4f}" (0.8731, -0.0125, nan, inf).
std::string fixed(double value, int decimals);

// Python's repr of a text: single quotes unless the text holds a single quote and no double
// quote; backslash, the quote, \n, \r, \t and other control characters escaped (C1 controls
// too, and the invisible spaces, joiners and direction marks of U+2000..U+206F); other UTF-8
// kept. A byte that is not part of a UTF-8 sequence is written as \xNN.
std::string py_str_repr(std::string_view text);

// Python's repr of a value: integers, bool (True/False), floats (py_float), texts (quoted),
// std::nullopt (None), std::vector (list), std::map and vectors of pairs (dict),
// std::pair and std::tuple (tuple), nested freely.
template <typename T>
std::string py_repr(const T& value);

// A list of values as a tuple: {145, 145, 64} -> "(145, 145, 64)", {5} -> "(5,)".
template <typename T>
std::string py_tuple(const std::vector<T>& items);

// A sequence of key/value pairs, in its order, as a dict: "{1: 46, 2: 512}".
template <typename K, typename V>
std::string py_dict(const std::vector<std::pair<K, V>>& items);

// ---------------------------------------------------------------------------------------------
namespace detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <typename T>
struct is_tuple : std::false_type {};
template <typename... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

template <typename T>
struct is_pair_vector : std::false_type {};
template <typename A, typename B, typename Alloc>
struct is_pair_vector<std::vector<std::pair<A, B>, Alloc>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename It>
std::string join_items(It first, It last, const char* open, const char* close) {
  std::string out = open;
  for (It it = first; it != last; ++it) {
    if (it != first) out += ", ";
    out += py_repr(*it);
  }
  return out + close;
}

template <typename It>
std::string join_pairs(It first, It last) {
  std::string out = "{";
  for (It it = first; it != last; ++it) {
    if (it != first) out += ", ";
    out += py_repr(it->first) + ": " + py_repr(it->second);
  }
  return out + "}";
}

}  // namespace detail

template <typename T>
std::string py_repr(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return py_float(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return py_str_repr(value);
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return "None";
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? py_repr(*value) : std::string("None");
  } else if constexpr (detail::is_map<T>::value) {
    return detail::join_pairs(value.begin(), value.end());
  } else if constexpr (detail::is_pair_vector<T>::value) {
    return detail::join_pairs(value.begin(), value.end());
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::join_items(value.begin(), value.end(), "[", "]");
  } else if constexpr (detail::is_pair<T>::value) {
    return "(" + py_repr(value.first) + ", " + py_repr(value.second) + ")";
  } else if constexpr (detail::is_tuple<T>::value) {
    std::string out = "(";
    std::apply(
        [&out](const auto&... items) {
          size_t i = 0;
          ((out += (i++ ? ", " : "") + py_repr(items)), ...);
        },
        value);
    return out + (std::tuple_size_v<T> == 1 ? ",)" : ")");
  } else {
    static_assert(sizeof(T) == 0, "py_repr: unsupported type");
  }
}

template <typename T>
std::string py_tuple(const std::vector<T>& items) {
  if (items.size() == 1) return "(" + py_repr(items.front()) + ",)";
  return detail::join_items(items.begin(), items.end(), "(", ")");
}

template <typename K, typename V>
std::string py_dict(const std::vector<std::pair<K, V>>& items) {
  return detail::join_pairs(items.begin(), items.end());
}

}  // namespace varnak::utils
