#include "varnak/datasets/mat/sizechecks.h"

#include <algorithm>

#include "varnak/datasets/mat/bytecounts.h"
#include "varnak/datasets/mat/v4reader.h"
#include "varnak/datasets/mat/v5reader.h"

namespace varnak::datasets::detail {

// v4 files: every variable as far as its header and data can be found (read_v4 reports the
// rest).
std::vector<SizeInfo> v4_sizes(int fd, uint64_t file_size) {
  std::vector<SizeInfo> infos;
  for (const detail::V4Variable& var : detail::read_v4_headers(fd, file_size)) {
    SizeInfo info;
    info.name = var.name;
    info.cls = var.cls;
    info.complex = var.complex;
    for (int64_t d : var.dims) info.count = mul_sat(info.count, static_cast<uint64_t>(d));
    infos.push_back(std::move(info));
  }
  return infos;
}

// v5 files: every variable as far as its header can be read (read_v5 reports the rest).
std::vector<SizeInfo> v5_sizes(int fd, uint64_t file_size) {
  std::vector<SizeInfo> infos;
  for (const detail::V5Variable& var : detail::read_v5_headers(fd, file_size)) {
    SizeInfo info;
    info.name = var.name;
    info.cls = class_of_v5(var);
    info.complex = var.complex;
    info.compressed = var.compressed;
    info.stored = var.stored;
    for (int64_t d : var.dims) info.count = mul_sat(info.count, static_cast<uint64_t>(d));
    infos.push_back(std::move(info));
  }
  return infos;
}

// The declared sizes of a v4 or v5 file's variables against the bytes the file can hold.
// Numeric, logical, text and cell arrays hold at least one byte per element (two when complex)
// in the file, or in the deflated stream of a compressed variable. Returns what is wrong, or ""
// and adds what the data may need in memory to `budget`.
std::string check_sizes(const std::vector<SizeInfo>& infos, uint64_t file_size, uint64_t& budget) {
  bool any_compressed = false;
  uint64_t least_total = 0, declared_total = 0, numeric = 0, other = 0;
  for (const SizeInfo& info : infos) {
    const bool checked =
        element_size(info.cls) != 0 || info.cls == MatClass::Char || info.cls == MatClass::Cell;
    const uint64_t least = mul_sat(info.count, info.complex ? 2 : 1);
    const uint64_t declared = mul_sat(least, std::max<uint64_t>(element_size(info.cls), 1));
    any_compressed = any_compressed || info.compressed;
    uint64_t bound = file_size;
    std::string where = "a file of " + count_text(file_size) + " bytes";
    if (info.compressed) {
      bound = mul_sat(info.stored, kDeflateMaxRatio);
      where = count_text(info.stored) + " compressed bytes";
    }
    if (checked && least > bound) {
      return "variable '" + info.name + "' declares " + count_text(declared) +
             " bytes of data in " + where;
    }
    if (checked) {
      least_total = add_sat(least_total, least);
      declared_total = add_sat(declared_total, declared);
    }
    if (element_size(info.cls) != 0) {
      numeric = add_sat(numeric, declared);
    } else {
      other = add_sat(other, mul_sat(bound, 8));
    }
  }
  const uint64_t file_bound = any_compressed ? mul_sat(file_size, kDeflateMaxRatio) : file_size;
  if (least_total > file_bound) {
    return "the variables declare " + count_text(declared_total) + " bytes of data in a file of " +
           count_text(file_size) + " bytes";
  }
  budget = add_sat(budget, add_sat(numeric, std::min(other, mul_sat(file_bound, 8))));
  return "";
}

}  // namespace varnak::datasets::detail
