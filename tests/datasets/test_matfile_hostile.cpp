// Damaged and hostile .mat files: declared sizes that the file cannot back, damaged tags and
// compressed streams of v5 files, faults inside matio and HDF5, and a seeded mutation fuzz test
// of read_mat. Every case must end in a valid result or a refusal naming the file
// (utils::InputFileError); a signal would end this process and fail the run.
//
// The fuzz test mutates small v4, v5, compressed v5 and v7.3 files written here, and the two
// damaged files of ../shared/fuzz when present (their mutants reach the libraries' faults). In
// v5 files it also changes the byte counts and stored types of data elements, the array flags,
// dimensions and name tags (inside the deflated stream of a compressed variable too), and cuts a
// compressed variable's stream short: a numeric part left shorter than its dimensions, stored as
// a type that is not numeric, in a small element that claims more than 4 bytes or after
// dimensions that are not whole must be refused for that; a cut past the data must load the
// seed's values. In v4 files it also changes the header numbers of a matrix (type code,
// dimensions, imaginary flag, name length). Every numeric variable that a mutant of a sound v4 or
// v5 file loads must hold exactly the values and the type SciPy's loadmat reads for it (SciPy
// reads each file as the version it takes it for), and of a sound v7.3 file (one written by
// matio, one by h5py where python has it) the values h5py reads for it (the reference reads all
// mutants once, before they are read here).
// It runs a few thousand cases by default; bench/fuzz_mat.sh runs the same test
// longer through these environment variables:
//   VARNAK_MAT_FUZZ_CASES  mutants per seed file (default 400)
//   VARNAK_MAT_FUZZ_SEED   first seed (default 20240613)
//   VARNAK_MAT_FUZZ_KEEP   a directory that receives every failing input
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "support/matfixture.h"
#include "support/testsupport.h"
#include "varnak/datasets/mat/matfile.h"
#include "varnak/utils/inputfile.h"
#include "varnak/utils/pytext.h"

namespace {

namespace fs = std::filesystem;
using varnak::datasets::MatArray;
using varnak::datasets::MatClass;
using varnak::datasets::MatFormat;
using varnak::datasets::read_mat;
using varnak::datasets::write_mat;
using varnak::testing::TempDir;
using varnak::utils::InputFileError;
using varnak::utils::thousands;
using namespace std::string_literals;

// ----- building .mat files byte by byte -----

void put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void pad8(std::string& out) { out.append((8 - out.size() % 8) % 8, '\0'); }

// One data element: tag, bytes, padding to 8.
std::string element(uint32_t type, const std::string& bytes) {
  std::string out;
  put32(out, type);
  put32(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
  pad8(out);
  return out;
}

// A small data element: type and byte count (at most 4) in 4 bytes, the bytes in the other 4.
std::string small_element(uint32_t type, const std::string& bytes) {
  std::string out;
  put32(out, type | static_cast<uint32_t>(bytes.size()) << 16);
  out += bytes;
  out.resize(8, '\0');
  return out;
}

constexpr uint32_t miINT8 = 1, miUINT8 = 2, miINT16 = 3, miUINT16 = 4, miINT32 = 5, miUINT32 = 6,
                   miSINGLE = 7, miDOUBLE = 9, miMATRIX = 14, miCOMPRESSED = 15;
constexpr uint32_t mxDOUBLE = 6, mxSINGLE = 7, mxUINT8 = 9, mxUINT16 = 11;
constexpr uint32_t kComplex = 0x0800, kLogical = 0x0200;

std::string v5_header() {
  std::string out = "MATLAB 5.0 MAT-file, written by the varnak tests";
  out.resize(116, ' ');
  out.append(8, '\0');
  out += '\x00';
  out += '\x01';  // version 0x0100
  out += "IM";    // little endian
  return out;
}

// A miMATRIX element of class `mx_class` (with `flags`, e.g. kComplex) whose data elements
// `parts` (real part, imaginary part) follow its name.
std::string v5_matrix_of(const std::string& name, uint32_t mx_class,
                         const std::vector<uint32_t>& dims, const std::string& parts,
                         uint32_t flags = 0) {
  std::string flag_bytes;
  put32(flag_bytes, mx_class | flags);
  put32(flag_bytes, 0);
  std::string dim_bytes;
  for (uint32_t d : dims) put32(dim_bytes, d);
  const std::string body = element(miUINT32, flag_bytes) + element(miINT32, dim_bytes) +
                           element(miINT8, name) + parts;
  std::string out;
  put32(out, miMATRIX);
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// A miMATRIX element of class `mx_class` whose data `data` are stored as `mi_type`.
std::string v5_matrix(const std::string& name, uint32_t mx_class, const std::vector<uint32_t>& dims,
                      uint32_t mi_type, const std::string& data) {
  return v5_matrix_of(name, mx_class, dims, element(mi_type, data));
}

// `level` 0 keeps the bytes as they are, in stored blocks.
std::string deflate(const std::string& raw, int level = 9) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), level),
            Z_OK);
  out.resize(size);
  return out;
}

std::string inflate(const std::string& packed) {
  std::string out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < (1u << 24)) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = ::inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// A compressed element holding `matrix`.
std::string v5_compressed(const std::string& matrix) {
  const std::string packed = deflate(matrix);
  std::string out;
  put32(out, miCOMPRESSED);
  put32(out, static_cast<uint32_t>(packed.size()));
  return out + packed;
}

// The values' bytes in this machine's (little-endian) order.
template <typename T>
std::string le_bytes(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

uint32_t get32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, &bytes[at], 4);
  return v;
}

std::string be32(uint32_t v) {
  v = __builtin_bswap32(v);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// Bytes per item of a data element's type, as far as byte order goes.
size_t item_size(uint32_t type) {
  switch (type) {
    case 3:
    case 4:
    case 17:
      return 2;
    case 5:
    case 6:
    case 7:
    case 18:
      return 4;
    case 9:
    case 12:
    case 13:
      return 8;
    default:
      return 1;
  }
}

void swap_items(std::string& bytes, size_t count, size_t size) {
  for (size_t at = 0; size > 1 && at + size <= std::min(count, bytes.size()); at += size) {
    std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
}

// The little-endian elements `le` in big-endian order: tags and numbers swapped, matrix
// elements element by element, compressed ones inflated, swapped and deflated again. Byte
// counts are kept as they are (a damaged one too), except a compressed element's.
std::string swap_elements(const std::string& le) {
  std::string out;
  size_t at = 0;
  while (at + 8 <= le.size()) {
    const uint32_t first = get32(le, at);
    if ((first >> 16) != 0) {  // a small element
      std::string data = le.substr(at + 4, 4);
      swap_items(data, first >> 16, item_size(first & 0xFFFF));
      out += be32(first) + data;
      at += 8;
      continue;
    }
    const uint32_t count = get32(le, at + 4);
    std::string body = le.substr(at + 8, count);
    at += 8 + body.size();
    if (first == miCOMPRESSED) {
      body = deflate(swap_elements(inflate(body)));
      out += be32(first) + be32(static_cast<uint32_t>(body.size())) + body;
      continue;
    }
    if (first == miMATRIX) {
      body = swap_elements(body);
    } else {
      swap_items(body, body.size(), item_size(first));
    }
    const size_t pad = std::min<size_t>((8 - count % 8) % 8, le.size() - std::min(at, le.size()));
    out += be32(first) + be32(count) + body + le.substr(std::min(at, le.size()), pad);
    at += pad;
  }
  return out + le.substr(std::min(at, le.size()));
}

// The same v5 file as a big-endian machine writes it ("MI" in its header).
std::string big_endian(const std::string& file) {
  std::string header = file.substr(0, 128);
  header[124] = file[125];
  header[125] = file[124];
  header[126] = 'M';
  header[127] = 'I';
  return header + swap_elements(file.substr(128));
}

// A MATLAB 4 matrix (little endian): the five header numbers, the name's bytes as given (its
// length is the header's), then `data` (column-major).
std::string v4_raw(uint32_t mopt, int32_t rows, int32_t cols, int32_t imagf,
                   const std::string& name, const std::string& data) {
  std::string out;
  for (int32_t v : {static_cast<int32_t>(mopt), rows, cols, imagf})
    put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(name.size()));
  return out + name + data;
}

// A MATLAB 4 matrix of doubles (little endian, full, real); `values` column-major.
std::string v4_matrix(const std::string& name, uint32_t rows, uint32_t cols,
                      const std::vector<double>& values) {
  return v4_raw(
      0, static_cast<int32_t>(rows), static_cast<int32_t>(cols), 0, name + '\0',
      std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double)));
}

// The five header numbers of the v4 matrix at `at` of a sound file in its byte order.
std::array<uint32_t, 5> v4_header_at(const std::string& file, size_t at, bool big) {
  std::array<uint32_t, 5> head;
  std::memcpy(head.data(), &file[at], 20);
  if (big) {
    for (uint32_t& v : head) v = __builtin_bswap32(v);
  }
  return head;
}

// Where each matrix of the sound v4 file `file` begins, and the bytes of its data.
std::vector<std::pair<size_t, size_t>> v4_matrices(const std::string& file, bool big) {
  static const size_t kSizes[] = {8, 4, 4, 2, 2, 1};
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = 0; at + 20 <= file.size();) {
    const auto head = v4_header_at(file, at, big);
    const size_t parts = head[0] % 10 != 2 && head[3] == 1 ? 2 : 1;
    out.emplace_back(at, size_t{head[1]} * head[2] * kSizes[head[0] / 10 % 10] * parts);
    at += 20 + head[4] + out.back().second;
  }
  return out;
}

// The little-endian v4 file `file` as a big-endian machine writes it: every header number and
// every element in the other byte order, the type code 1000 higher.
std::string v4_big_endian(const std::string& file) {
  static const size_t kSizes[] = {8, 4, 4, 2, 2, 1};
  std::string out;
  for (const auto& [at, data] : v4_matrices(file, false)) {
    auto head = v4_header_at(file, at, false);
    const size_t size = kSizes[head[0] / 10 % 10];
    head[0] += 1000;
    for (uint32_t v : head) put32(out, __builtin_bswap32(v));
    out += file.substr(at + 20, head[4]);
    std::string values = file.substr(at + 20 + head[4], data);
    for (size_t i = 0; i < values.size(); i += size) std::reverse(&values[i], &values[i] + size);
    out += values;
  }
  return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) { return varnak::testing::read_text(path); }

// Writes `v` over the 4 bytes at `at` in the file's byte order.
void patch32(std::string& file, size_t at, uint32_t v, bool big) {
  if (big) v = __builtin_bswap32(v);
  std::memcpy(&file[at], &v, 4);
}

std::string repeat(size_t n, char c) { return std::string(n, c); }

// read_mat must refuse `path` with exactly "cannot read '<path>': <reason>".
void expect_refused(const std::string& path, const std::string& reason) {
  const std::string expected = "cannot read '" + path + "': " + reason;
  EXPECT_EQ(varnak::testing::expect_error<InputFileError>([&] { read_mat(path); }, expected),
            expected);
}

// Lets this process (and the readers it starts) map at most `extra` bytes beyond what it has.
void limit_address_space(uint64_t extra) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  const uint64_t wanted = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + extra;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted) {
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  }
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

using varnak::testing::fuzz_dir;

// ----- declared sizes -----

// The file builders make sound files; read back, they give the values written. The double
// arrays stored as narrow integers (as MATLAB stores small integers) declare up to eight times
// the bytes they take in the file, and the zero array deflates nearly a thousandfold: all are
// sound. So are a name padded far beyond its text, and bytes after the end of a compressed
// variable's stream. Each file loads alike in big-endian order, plain and compressed.
TEST(MatFileHostile, HandBuiltSoundFilesLoad) {
  TempDir dir;
  const std::string cube_data("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00", 12);
  const std::string cube = v5_matrix("cube", mxUINT16, {1, 2, 3}, miUINT16, cube_data);
  const std::string bytes_as_double = v5_matrix("wide", mxDOUBLE, {1, 2000}, miUINT8,
                                                repeat(2000, '\x07'));
  const std::string zeros = v5_matrix("zeros", mxUINT8, {1000, 1000}, miUINT8,
                                      repeat(1000000, '\0'));
  // Data in small elements (a single value, a logical row), an empty array without data and
  // a complex array, whose parts are complete.
  const std::string one = v5_matrix_of("one", mxUINT16, {1, 1}, small_element(miUINT16, "*\0"s));
  const std::string flags =
      v5_matrix_of("flag", mxUINT8, {1, 3}, small_element(miUINT8, "\1\0\1"s), kLogical);
  const std::string none = v5_matrix("none", mxDOUBLE, {0, 5}, miDOUBLE, "");
  const std::string z = v5_matrix_of("z", mxDOUBLE, {1, 2},
                                     element(miDOUBLE, repeat(16, '\0')) +
                                         small_element(miINT8, "\x01\x02"),
                                     kComplex);
  const std::string small = one + flags + none + z;
  // Doubles stored as int8, int16 and int32 (column-major), negatives included.
  const std::string narrow =
      v5_matrix("i8", mxDOUBLE, {1, 4}, miINT8, le_bytes<int8_t>({-128, -1, 0, 127})) +
      v5_matrix("i16", mxDOUBLE, {1, 4}, miINT16, le_bytes<int16_t>({-32768, -2, 300, 32767})) +
      v5_matrix("i32", mxDOUBLE, {2, 2}, miINT32,
                le_bytes<int32_t>({INT32_MIN, -3, 70000, INT32_MAX}));
  const std::string long_name =
      v5_matrix("cube" + repeat(70000, '\0'), mxUINT16, {1, 2, 3}, miUINT16, cube_data);
  // A compressed element whose byte count covers 20 bytes after the end of its stream.
  const std::string packed_cube = deflate(cube);
  std::string trailing;
  put32(trailing, miCOMPRESSED);
  put32(trailing, static_cast<uint32_t>(packed_cube.size() + 20));
  trailing += packed_cube + repeat(20, '\x5a');
  write_bytes(dir / "plain.mat", v5_header() + cube + bytes_as_double + small + narrow);
  write_bytes(dir / "packed.mat", v5_header() + v5_compressed(cube) + v5_compressed(zeros));
  write_bytes(dir / "packed_small.mat", v5_header() + v5_compressed(one) + v5_compressed(z));
  std::string packed_narrow = v5_header();
  for (size_t at = 0; at < narrow.size(); at += 8 + get32(narrow, at + 4)) {
    packed_narrow += v5_compressed(narrow.substr(at, 8 + get32(narrow, at + 4)));
  }
  write_bytes(dir / "packed_narrow.mat", packed_narrow);
  write_bytes(dir / "odd.mat", v5_header() + long_name + trailing + v5_compressed(one));
  write_bytes(dir / "v4.mat", v4_matrix("m", 2, 3, {1, 2, 3, 4, 5, 6}));
  ASSERT_LT(fs::file_size(dir / "plain.mat"), 16000u);
  ASSERT_LT(fs::file_size(dir / "packed.mat") * 800, 1000000u);

  const auto plain = read_mat(dir / "plain.mat");
  ASSERT_EQ(plain.size(), 9u);
  EXPECT_EQ(plain[0].shape, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(plain[0].cls, MatClass::UInt16);
  // Column-major 1..6 over (1, 2, 3) is row-major 1 3 5 2 4 6.
  EXPECT_EQ(plain[0].data, MatArray::from_values<uint16_t>("cube", {1, 2, 3}, {1, 3, 5, 2, 4, 6}).data);
  EXPECT_EQ(plain[1].cls, MatClass::Double);
  EXPECT_EQ(plain[1].data, MatArray::from_values("wide", {1, 2000}, std::vector<double>(2000, 7.0)).data);

  EXPECT_EQ(plain[2].data, MatArray::from_values<uint16_t>("one", {1, 1}, {42}).data);
  EXPECT_EQ(plain[3].cls, MatClass::Logical);
  EXPECT_EQ(plain[3].data, (std::vector<unsigned char>{1, 0, 1}));
  EXPECT_EQ(plain[4].shape, (std::vector<int64_t>{0, 5}));
  EXPECT_TRUE(plain[4].data.empty());
  EXPECT_EQ(plain[5].describe(), "complex double array of shape (1, 2)");
  EXPECT_EQ(plain[6].data, MatArray::from_values<double>("i8", {1, 4}, {-128, -1, 0, 127}).data);
  EXPECT_EQ(plain[7].data,
            MatArray::from_values<double>("i16", {1, 4}, {-32768, -2, 300, 32767}).data);
  EXPECT_EQ(plain[8].data,
            MatArray::from_values<double>("i32", {2, 2}, {INT32_MIN, 70000, -3, INT32_MAX}).data);

  const auto packed = read_mat(dir / "packed.mat");
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[0].data, plain[0].data);
  EXPECT_EQ(packed[1].data, std::vector<unsigned char>(1000000, 0));
  const auto packed_small = read_mat(dir / "packed_small.mat");
  ASSERT_EQ(packed_small.size(), 2u);
  EXPECT_EQ(packed_small[0].data, plain[2].data);
  EXPECT_EQ(packed_small[1].describe(), plain[5].describe());

  const auto packed_narrow_vars = read_mat(dir / "packed_narrow.mat");
  ASSERT_EQ(packed_narrow_vars.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(packed_narrow_vars[i].data, plain[6 + i].data);
  const auto odd = read_mat(dir / "odd.mat");
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].name, "cube");
  EXPECT_EQ(odd[0].data, plain[0].data);
  EXPECT_EQ(odd[1].data, plain[0].data);
  EXPECT_EQ(odd[2].data, plain[2].data);

  // Big-endian: the same variables, value for value.
  for (const char* file : {"plain.mat", "packed.mat", "packed_small.mat", "packed_narrow.mat"}) {
    SCOPED_TRACE(file);
    const std::string swapped = big_endian(read_bytes(dir / file));
    ASSERT_EQ(swapped.substr(126, 2), "MI");
    write_bytes(dir / "swapped.mat", swapped);
    const auto little = read_mat(dir / file);
    const auto big = read_mat(dir / "swapped.mat");
    ASSERT_EQ(big.size(), little.size());
    for (size_t i = 0; i < big.size(); ++i) {
      EXPECT_EQ(big[i].name, little[i].name);
      EXPECT_EQ(big[i].describe(), little[i].describe());
      EXPECT_EQ(big[i].data, little[i].data) << big[i].name;
    }
  }

  const auto v4 = read_mat(dir / "v4.mat");
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].data, MatArray::from_values<double>("m", {2, 3}, {1, 3, 5, 2, 4, 6}).data);
}

// A variable whose declared size the file cannot back is refused before anything is
// allocated for it, with the sizes in the message.
TEST(MatFileHostile, ImplausibleSizesAreRefusedWithTheSizes) {
  limit_address_space(4 * kGiB);
  TempDir dir;
  const std::string small_cube = repeat(240, '\x01');
  struct Case {
    std::string file;
    std::string bytes;
    std::string message;  // after "cannot read '<path>': "; %FILE% is the file's size
  };
  const std::string huge_cube =
      v5_matrix("cube", mxUINT16, {37638, 5, 65540}, miUINT16, small_cube);
  const std::string packed_cube = v5_compressed(huge_cube);
  const uint32_t packed_size = static_cast<uint32_t>(packed_cube.size() - 8);
  const std::vector<Case> cases{
      {"v5.mat", v5_header() + huge_cube,
       "variable 'cube' declares 24,667,945,200 bytes of data in a file of %FILE% bytes"},
      {"v5_packed.mat", v5_header() + v5_compressed(v5_matrix("gt", mxUINT8, {6, 5}, miUINT8, repeat(30, '\x01'))) + packed_cube,
       "variable 'cube' declares 24,667,945,200 bytes of data in " + thousands(packed_size) +
           " compressed bytes"},
      // Each variable alone fits in the file, the three together do not.
      {"v5_sum.mat",
       v5_header() + v5_matrix("a", mxUINT8, {1, 200}, miUINT8, "12345678") +
           v5_matrix("b", mxUINT8, {1, 200}, miUINT8, "12345678") +
           v5_matrix("c", mxUINT8, {1, 200}, miUINT8, "12345678"),
       "the variables declare 600 bytes of data in a file of %FILE% bytes"},
      {"v4.mat", v4_matrix("m", 100000, 100000, {1, 2, 3}),
       "variable 'm' declares 80,000,000,000 bytes of data in a file of %FILE% bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir / c.file).string();
    write_bytes(path, c.bytes);
    std::string message = c.message;
    const auto at = message.find("%FILE%");
    if (at != std::string::npos) message.replace(at, 6, thousands(c.bytes.size()));
    expect_refused(path, message);
  }
}

// A compressed variable whose stream holds its header and no data, but whose data element
// claims more bytes than the element's compressed bytes can inflate to (deflate's largest
// ratio is 1032), is refused before a buffer is allocated for the claim: the reader's address
// space here is far below the 4 GiB claimed, and the message says what the stream holds. A
// claim that the bytes could give is read as before and refused alike.
TEST(MatFileHostile, ClaimBeyondWhatTheStreamCanInflateToIsRefusedBeforeAllocating) {
  limit_address_space(kGiB);
  TempDir dir;
  struct Case {
    const char* what;
    uint32_t claimed;  // bytes of doubles in the data element's tag
    size_t stored;     // the compressed element's byte count: the stream, then zeros
  };
  const Case cases[] = {
      {"4 GiB in 520 KB", 0xFFFFFF00u, 520 * 1024},
      {"a claim the bytes could give", 800, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t count = c.claimed / 8;
    std::string tag;
    put32(tag, miDOUBLE);
    put32(tag, c.claimed);
    std::string matrix = v5_matrix_of("cube", mxDOUBLE, {1, count}, tag);
    // The matrix element's byte count as its data would make it.
    const uint32_t body = static_cast<uint32_t>(matrix.size() - 8) + c.claimed;
    matrix.replace(4, 4, std::string(reinterpret_cast<const char*>(&body), 4));
    std::string packed = deflate(matrix);
    ASSERT_LT(packed.size(), c.stored);
    packed.resize(c.stored, '\0');
    std::string element;
    put32(element, miCOMPRESSED);
    put32(element, static_cast<uint32_t>(packed.size()));
    const std::string path = (dir / "claim.mat").string();
    write_bytes(path, v5_header() + element + packed);
    expect_refused(path, "variable 'cube' holds 0 bytes of data where its dimensions need " +
                             thousands(c.claimed) + " (its compressed stream ends there)");
  }
}

// A numeric variable whose real or imaginary part holds fewer bytes than its dimensions need
// (at the size of the type it is stored as), or cannot be read as they need at all, is refused
// with the sizes or the reason: matio would take the bytes that follow as its values, or zeros,
// or whatever its memory held. The variable "next" follows each damaged one.
TEST(MatFileHostile, UnreadableDataAreRefusedWithSizesOrReason) {
  TempDir dir;
  const std::string next = v5_matrix("next", mxUINT8, {4, 4}, miUINT8, repeat(16, '\x09'));
  // The matrix element's size counts `held` bytes of its data element's `declared`.
  auto cut_data = [](const std::string& name, uint32_t declared, size_t held) {
    std::string data_tag;
    put32(data_tag, miSINGLE);
    put32(data_tag, declared);
    return v5_matrix_of(name, mxSINGLE, {4, 4, 2}, data_tag + repeat(held, '\x01'));
  };
  const std::string short_cube =
      v5_matrix("cube", mxSINGLE, {4, 4, 2}, miSINGLE, repeat(64, '\x01'));
  const std::string full = repeat(128, '\x01');
  // A cube whose array flags, dimensions and name elements are the bytes given.
  auto cube_of = [](const std::string& dims_and_name, const std::string& parts) {
    std::string flags;
    put32(flags, mxSINGLE);
    put32(flags, 0);
    const std::string body = element(miUINT32, flags) + dims_and_name + parts;
    std::string out;
    put32(out, miMATRIX);
    put32(out, static_cast<uint32_t>(body.size()));
    return out + body;
  };
  const std::string dims_4x4x2 = le_bytes<int32_t>({4, 4, 2});
  // `a`, whose element's byte count leaves out the last 4 bytes of its padding, and a short
  // cube where matio steps next: exactly 8 + byte count bytes on.
  std::string unpadded = v5_matrix("a", mxUINT8, {1, 9}, miUINT8, "123456789");
  unpadded.resize(unpadded.size() - 4);
  const uint32_t unpadded_count = static_cast<uint32_t>(unpadded.size() - 8);
  std::memcpy(&unpadded[4], &unpadded_count, 4);
  // A compressed cube whose stream ends cleanly half way through the data its tags declare.
  const std::string whole_cube = v5_matrix("cube", mxSINGLE, {4, 4, 2}, miSINGLE, full);
  std::string early;
  put32(early, miCOMPRESSED);
  const std::string early_stream = deflate(whole_cube.substr(0, whole_cube.size() - 64));
  put32(early, static_cast<uint32_t>(early_stream.size()));
  early += early_stream;
  std::string small_claims;
  put32(small_claims, miSINGLE | 8u << 16);
  small_claims += "\0\0\xc0\x3f"s;
  std::string overlong_real;
  put32(overlong_real, miDOUBLE);
  put32(overlong_real, 4096);
  overlong_real += repeat(16, '\0');
  const std::string whole_file = v5_header() + whole_cube + next;
  struct Case {
    std::string file;
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"short.mat", v5_header() + short_cube + next,
       "variable 'cube' holds 64 bytes of data where its dimensions need 128"},
      {"short_packed.mat", v5_header() + v5_compressed(short_cube) + v5_compressed(next),
       "variable 'cube' holds 64 bytes of data where its dimensions need 128"},
      {"empty.mat", v5_header() + v5_matrix("cube", mxSINGLE, {4, 4, 2}, miSINGLE, "") + next,
       "variable 'cube' holds 0 bytes of data where its dimensions need 128"},
      {"no_data.mat", v5_header() + v5_matrix_of("cube", mxSINGLE, {4, 4, 2}, "") + next,
       "variable 'cube' holds 0 bytes of data where its dimensions need 128"},
      {"cut_off.mat", v5_header() + cut_data("cube", 128, 64) + next,
       "variable 'cube' holds 64 bytes of data where its dimensions need 128"},
      {"cut_off_packed.mat", v5_header() + v5_compressed(cut_data("cube", 128, 64)),
       "variable 'cube' holds 64 bytes of data where its dimensions need 128"},
      // Doubles stored as bytes need one byte each.
      {"narrow.mat", v5_header() + v5_matrix("d", mxDOUBLE, {1, 10}, miUINT8, "12345") + next,
       "variable 'd' holds 5 bytes of data where its dimensions need 10"},
      {"small.mat",
       v5_header() + v5_matrix_of("two", mxUINT16, {1, 2}, small_element(miUINT16, "\1\0"s)) + next,
       "variable 'two' holds 2 bytes of data where its dimensions need 4"},
      {"imaginary.mat",
       v5_header() +
           v5_matrix_of("z", mxDOUBLE, {1, 2},
                        element(miDOUBLE, repeat(16, '\0')) + element(miDOUBLE, repeat(8, '\0')),
                        kComplex) +
           next,
       "variable 'z' holds 8 bytes of imaginary data where its dimensions need 16"},
      // Data stored as a type that is not numeric: reserved, text, one bit away from double.
      {"type_8.mat", v5_header() + v5_matrix("cube", mxSINGLE, {4, 4, 2}, 8, full) + next,
       "variable 'cube' stores its data as type 8, which is not a numeric type"},
      {"type_16_packed.mat",
       v5_header() + v5_compressed(v5_matrix("cube", mxSINGLE, {4, 4, 2}, 16, full)) +
           v5_compressed(next),
       "variable 'cube' stores its data as type 16, which is not a numeric type"},
      {"type_11.mat",
       v5_header() + v5_matrix("d", mxDOUBLE, {1, 2}, miDOUBLE ^ 2, repeat(16, '\0')),
       "variable 'd' stores its data as type 11, which is not a numeric type"},
      {"imaginary_type_0.mat",
       v5_header() +
           v5_matrix_of("z", mxDOUBLE, {1, 2},
                        element(miDOUBLE, repeat(16, '\0')) + element(0, repeat(16, '\0')),
                        kComplex) +
           next,
       "variable 'z' stores its imaginary data as type 0, which is not a numeric type"},
      {"small_claims.mat", v5_header() + v5_matrix_of("two", mxSINGLE, {1, 2}, small_claims) + next,
       "variable 'two' has a small data element that claims 8 bytes (at most 4 fit)"},
      {"dims_13.mat",
       v5_header() +
           cube_of(element(miINT32, dims_4x4x2 + "\0"s) + element(miINT8, "cube"),
                   element(miSINGLE, full)) +
           next,
       "variable 'cube' has a dimensions element of 13 bytes, not a whole number of 4-byte "
       "dimensions"},
      // A name far longer than any is followed to the data behind it.
      {"long_name.mat",
       v5_header() +
           cube_of(element(miINT32, dims_4x4x2) + element(miINT8, "cube" + repeat(70000, '\0')),
                   element(miSINGLE, repeat(64, '\x01'))) +
           next,
       "variable 'cube' holds 64 bytes of data where its dimensions need 128"},
      {"unpadded.mat", v5_header() + unpadded + short_cube + next,
       "variable 'cube' holds 64 bytes of data where its dimensions need 128"},
      {"overlong_real.mat",
       v5_header() +
           v5_matrix_of("z", mxDOUBLE, {1, 2}, overlong_real + element(miDOUBLE, repeat(8, '\0')),
                        kComplex) +
           next,
       "variable 'z' claims 4,096 bytes for its real data where 32 are left: its imaginary data "
       "cannot be reached"},
      // A real part longer than its dimensions need, to the end of its matrix element: SciPy
      // looks for the imaginary part first.
      {"overlong_real_to_the_end.mat",
       v5_header() + v5_matrix_of("z", mxDOUBLE, {1, 2}, element(miDOUBLE, repeat(24, '\0')),
                                  kComplex) +
           next,
       "variable 'z' holds 0 bytes of imaginary data where its dimensions need 16"},
      {"stream_ends_early.mat", v5_header() + early + v5_compressed(next),
       "variable 'cube' holds 64 bytes of data where its dimensions need 128 (its compressed "
       "stream ends there)"},
      {"truncated.mat", whole_file.substr(0, whole_file.size() - next.size() - 40),
       "variable 'cube' holds 88 bytes of data where its dimensions need 128 (the file is "
       "truncated there)"},
  };
  for (const Case& c : cases) {
    // Each one in big-endian order too, except the unpadded element (big_endian steps over
    // elements by their padded byte counts).
    for (bool big : {false, true}) {
      if (big && c.file == "unpadded.mat") continue;
      SCOPED_TRACE(c.file + (big ? " (big-endian)" : ""));
      const std::string path = (dir / c.file).string();
      write_bytes(path, big ? big_endian(c.bytes) : c.bytes);
      expect_refused(path, c.reason);
    }
  }
}

// ----- v7.3 files written with HDF5's own API -----

// matio's own v7.3 header (the first 128 bytes of its 512-byte user block).
std::string v73_header() {
  TempDir dir;
  write_mat(dir / "model.mat", {varnak::testing::ramp("x", {2, 2})}, MatFormat::V73);
  return read_bytes(dir / "model.mat").substr(0, 128);
}

// Writes a v7.3 file with HDF5's own API, for what matio does not write: `build` adds the
// objects to the new file, and matio's header goes into its user block. With `latest`, in the
// newest format HDF5 writes (compact groups, as h5py's libver="latest").
void write_v73(const fs::path& path, const std::function<void(hid_t)>& build,
               bool latest = false) {
  static const std::string header = v73_header();
  const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
  H5Pset_userblock(fcpl, 512);
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  if (latest) H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
  H5Pclose(fapl);
  H5Pclose(fcpl);
  ASSERT_GE(file, 0) << path;
  build(file);
  H5Fclose(file);
  std::fstream patch(path, std::ios::in | std::ios::out | std::ios::binary);
  patch.write(header.data(), static_cast<std::streamsize>(header.size()));
}

// A new dataset of `type` and (HDF5's, row-major) shape `dims` with the creation properties
// `dcpl`, holding `data` (its bytes in `type`'s layout; nothing written when empty). The caller
// closes it.
hid_t new_dataset(hid_t file, const char* name, hid_t type, const std::vector<hsize_t>& dims,
                  const std::string& data = "", hid_t dcpl = H5P_DEFAULT) {
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t dset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  H5Sclose(space);
  EXPECT_GE(dset, 0) << name;
  if (!data.empty()) EXPECT_GE(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
  return dset;
}

// A scalar attribute: `text` as a fixed-length string of `size` bytes (its length when 0),
// padded as `pad` says (h5py writes NUL-padded strings, MATLAB and matio NUL-terminated ones).
void text_attribute(hid_t object, const char* name, const std::string& text,
                    H5T_str_t pad = H5T_STR_NULLTERM, size_t size = 0) {
  std::string bytes = text;
  bytes.resize(size > 0 ? size : text.size(), pad == H5T_STR_SPACEPAD ? ' ' : '\0');
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, bytes.size());
  H5Tset_strpad(type, pad);
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attr = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  EXPECT_GE(H5Awrite(attr, type, bytes.data()), 0);
  for (hid_t id : {attr, space, type}) H5Idec_ref(id);
}

// An attribute of uint8 values: a scalar for one value, else a list.
void byte_attribute(hid_t object, const char* name, const std::vector<uint8_t>& values) {
  const hsize_t count = values.size();
  const hid_t space = count == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr);
  const hid_t attr = H5Acreate2(object, name, H5T_STD_U8LE, space, H5P_DEFAULT, H5P_DEFAULT);
  EXPECT_GE(H5Awrite(attr, H5T_NATIVE_UINT8, values.data()), 0);
  for (hid_t id : {attr, space}) H5Idec_ref(id);
}

// A numeric variable as MATLAB and h5py write it: a dataset with its MATLAB_class.
void numeric_variable(hid_t file, const char* name, hid_t type, const std::vector<hsize_t>& dims,
                      const std::string& data, const char* cls, hid_t dcpl = H5P_DEFAULT) {
  const hid_t dset = new_dataset(file, name, type, dims, data, dcpl);
  text_attribute(dset, "MATLAB_class", cls);
  H5Dclose(dset);
}

// Whether this machine's python has h5py.
bool have_h5py() {
  static const bool have = varnak::testing::run_python("import h5py").exit_code == 0;
  return have;
}

// Writes argv[1] as h5py writes a v7.3 scene (MATLAB's header in its user block): a uint16 cube
// whose class is a variable-length string (a Python str), in chunks; a uint8 label map whose
// class is a NUL-padded fixed-length string (NumPy bytes), in chunks of which those of its last
// three columns were never written (its fill value is 9); a dataset without a class
// ("wavelengths"); a cell of class names, a 1 x 3 dataset of references to char arrays in
// "#refs#"; a logical array stored as h5py stores bool; and, with argv[2] "lzf", the cube
// compressed with h5py's own lzf filter.
const char* const h5py_scene_py = R"(
import sys, h5py, numpy as np
path = sys.argv[1]
lzf = len(sys.argv) > 2 and sys.argv[2] == 'lzf'
with h5py.File(path, 'w', userblock_size=512) as f:
    cube = f.create_dataset('cube', data=(100 + np.arange(120)).astype('u2').reshape(4, 5, 6),
                            chunks=(2, 5, 3), compression='lzf' if lzf else None)
    cube.attrs['MATLAB_class'] = 'uint16'
    gt = f.create_dataset('gt', shape=(5, 6), dtype='u1', chunks=(2, 3), fillvalue=9)
    gt[0:2, :] = (np.arange(12) % 4).reshape(2, 6)
    gt.attrs['MATLAB_class'] = np.bytes_('uint8')
    f.create_dataset('wavelengths', data=np.linspace(400.0, 900.0, 4))
    refs = f.create_group('#refs#')
    names = []
    for i, name in enumerate(['rock', 'tree', 'water']):
        text = refs.create_dataset('abc'[i], data=np.array([[ord(c) for c in name]], 'u2').T)
        text.attrs['MATLAB_class'] = np.bytes_('char')
        text.attrs['MATLAB_int_decode'] = np.int32(2)
        names.append(text.ref)
    cell = f.create_dataset('names', data=np.array([names], dtype=h5py.ref_dtype).T)
    cell.attrs['MATLAB_class'] = 'cell'
    flags = f.create_dataset('flags', data=np.array([[True, False, True]]))
    flags.attrs['MATLAB_class'] = 'logical'
with open(path, 'r+b') as f:
    f.write(b'MATLAB 7.3 MAT-file, written by h5py'.ljust(116, b' ') + bytes(8) + b'\x00\x02IM')
)";

// Writes the scene of h5py_scene_py (with `variant` as its argv[2]) as scene.mat in `dir`;
// returns its path.
std::string write_h5py_scene(const TempDir& dir, const char* variant = nullptr) {
  const std::string path = (dir / "scene.mat").string();
  std::vector<std::string> args{path};
  if (variant != nullptr) args.emplace_back(variant);
  const auto written = varnak::testing::run_python(h5py_scene_py, args);
  EXPECT_EQ(written.exit_code, 0) << written.err;
  return path;
}

// A v7.3 dataset that declares 10 GB and has no storage: HDF5 would hand out its fill value.
TEST(MatFileHostile, ImplausibleV73DatasetIsRefused) {
  limit_address_space(4 * kGiB);
  TempDir dir;
  const std::string path = (dir / "big.mat").string();
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    write_v73(path, [&](hid_t file) {
      const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      if (filtered) {
        const hsize_t chunk[2] = {1000, 1000};
        H5Pset_chunk(dcpl, 2, chunk);
        H5Pset_deflate(dcpl, 6);
      } else {
        H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_LATE);
      }
      numeric_variable(file, "big", H5T_STD_U8LE, {100000, 100000}, "", "uint8", dcpl);
      H5Pclose(dcpl);
    });
    expect_refused(path, "variable 'big' declares 10,000,000,000 bytes of data in 0 stored bytes");
  }
}

// A v7.3 variable whose data are not all in its dataset, or that matio would read otherwise
// than it is stored, is refused naming the variable: data kept in another file (external raw
// storage: a regular file or a FIFO, whose opening would wait for a writer) or read from other
// datasets (a virtual dataset); an empty array's marker (MATLAB_empty) on a dataset that is not
// a list of dimensions with a 0 among them (matio would take its values as the dimensions of an
// array without data: a 16 x 16 x 4 cube of stale memory, or a heap overflow for a 2-D one); a
// marker, or another attribute that matio reads as one number, that holds several numbers or
// none (it reads them all into room for one). A link to another file (an external link) is
// refused as well, also at the end of a chain of soft links, and so is a virtual dataset whose
// mapping is unlimited (HDF5 opens its sources to find its extent), with or without a source
// name that numbers its sources: nothing outside the file is opened, and a FIFO there would
// make the reader wait for a writer until its time limit (set lower here). Each file also holds
// a sound variable "gt".
TEST(MatFileHostile, V73DataOutsideTheDatasetAndFalseEmptyMarkersAreRefused) {
  TempDir dir;
  const std::string raw = (dir / "raw.bin").string();
  varnak::testing::write_text(raw, std::string(48, '\x07'));
  const std::string fifo = (dir / "raw.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first source that a source name of "source-%b" names.
  ASSERT_EQ(::mkfifo((dir / "source-0").c_str(), 0600), 0);
  const std::string three = le_bytes<uint64_t>({16, 16, 4});
  // The cube keeps its 3 x 2 doubles in `external`.
  auto external = [](const std::string& file) {
    return [file](hid_t f) {
      const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      H5Pset_external(dcpl, file.c_str(), 0, 48);
      numeric_variable(f, "cube", H5T_IEEE_F64LE, {3, 2}, "", "double", dcpl);
      H5Pclose(dcpl);
    };
  };
  // The cube is a virtual dataset of rows without end (2 columns), taken from the dataset "/x"
  // of `source`: all of it, or, with `numbered`, 3 rows from each of the files it numbers.
  auto unlimited = [](const std::string& source, bool numbered) {
    return [=](hid_t f) {
      const hsize_t dims[2] = {0, 2}, max_dims[2] = {H5S_UNLIMITED, 2};
      const hsize_t start[2] = {0, 0}, stride[2] = {3, 1}, one[2] = {1, 1};
      const hsize_t count[2] = {H5S_UNLIMITED, 1}, block[2] = {3, 2}, rows[2] = {H5S_UNLIMITED, 2};
      const hid_t space = H5Screate_simple(2, dims, max_dims);
      const hsize_t source_dims[2] = {3, 2};
      const hid_t source_space = numbered ? H5Screate_simple(2, source_dims, nullptr)
                                          : H5Screate_simple(2, dims, max_dims);
      if (numbered) {
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start, stride, count, block);
      } else {
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start, one, rows, one);
        H5Sselect_hyperslab(source_space, H5S_SELECT_SET, start, one, rows, one);
      }
      const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      ASSERT_GE(H5Pset_virtual(dcpl, space, source.c_str(), "/x", source_space), 0);
      const hid_t dset =
          H5Dcreate2(f, "cube", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
      ASSERT_GE(dset, 0);
      text_attribute(dset, "MATLAB_class", "double");
      for (hid_t id : {dset, dcpl, source_space, space}) H5Idec_ref(id);
    };
  };
  // The cube holds `data` of `dims` and is marked empty by `marker`.
  auto marked = [](std::vector<hsize_t> dims, std::string data, std::vector<uint8_t> marker) {
    return [=](hid_t f) {
      const hid_t dset = new_dataset(f, "cube", H5T_STD_U64LE, dims, data);
      text_attribute(dset, "MATLAB_class", "double");
      byte_attribute(dset, "MATLAB_empty", marker);
      H5Dclose(dset);
    };
  };
  struct Case {
    std::string file;
    std::function<void(hid_t)> build;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"external.mat", external(raw),
       "variable 'cube' keeps its data in another file (external raw storage)"},
      {"external_fifo.mat", external(fifo),
       "variable 'cube' keeps its data in another file (external raw storage)"},
      {"virtual.mat",
       [&](hid_t f) {
         const hsize_t dims[2] = {3, 2};
         const hid_t space = H5Screate_simple(2, dims, nullptr);
         const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_virtual(dcpl, space, (dir / "source.mat").c_str(), "/cube", space);
         const hid_t dset =
             H5Dcreate2(f, "cube", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
         ASSERT_GE(dset, 0);
         text_attribute(dset, "MATLAB_class", "double");
         for (hid_t id : {dset, dcpl, space}) H5Idec_ref(id);
       },
       "variable 'cube' is a virtual dataset (its data are read from other datasets)"},
      {"external_link.mat",
       [&](hid_t f) {
         H5Lcreate_external((dir / "source.mat").c_str(), "/cube", f, "cube", H5P_DEFAULT,
                            H5P_DEFAULT);
       },
       "variable 'cube' is a link to an object of another file (an external link)"},
      // "a" leads to "m" (walked before "z"), "m" to "z", "z" to a FIFO.
      {"soft_to_external_fifo.mat",
       [&](hid_t f) {
         H5Lcreate_soft("/m", f, "a", H5P_DEFAULT, H5P_DEFAULT);
         H5Lcreate_soft("z", f, "m", H5P_DEFAULT, H5P_DEFAULT);
         H5Lcreate_external(fifo.c_str(), "/x", f, "z", H5P_DEFAULT, H5P_DEFAULT);
       },
       "variable 'a' is a link to an object of another file (an external link)"},
      {"virtual_unlimited_fifo.mat", unlimited(fifo, false),
       "variable 'cube' is a virtual dataset (its data are read from other datasets)"},
      {"virtual_numbered_fifo.mat", unlimited((dir / "source-%b").string(), true),
       "variable 'cube' is a virtual dataset (its data are read from other datasets)"},
      {"empty_three.mat", marked({3}, three, {1}),
       "variable 'cube' is marked empty (MATLAB_empty) but holds the dimensions (16, 16, 4), "
       "none of them 0"},
      {"empty_2d.mat", marked({4, 3}, std::string(96, '\0'), {1}),
       "variable 'cube' is marked empty (MATLAB_empty) but its dataset of shape (4, 3) is not a "
       "list of dimensions"},
      {"empty_scalar.mat", marked({}, std::string(8, '\0'), {1}),
       "variable 'cube' is marked empty (MATLAB_empty) but its dataset of shape () is not a list "
       "of dimensions"},
      {"empty_markers.mat", marked({2}, le_bytes<uint64_t>({0, 3}), std::vector<uint8_t>(64, 1)),
       "variable 'cube' has a MATLAB_empty attribute of 64 values, not one number"},
      {"empty_text.mat",
       [](hid_t f) {
         const hid_t dset = new_dataset(f, "cube", H5T_STD_U64LE, {2}, le_bytes<uint64_t>({0, 3}));
         text_attribute(dset, "MATLAB_class", "double");
         text_attribute(dset, "MATLAB_empty", "yes");
         H5Dclose(dset);
       },
       "variable 'cube' has a MATLAB_empty attribute that is not a number"},
      {"global_list.mat",
       [](hid_t f) {
         const hid_t dset = new_dataset(f, "cube", H5T_IEEE_F64LE, {3, 2}, std::string(48, '\0'));
         text_attribute(dset, "MATLAB_class", "double");
         byte_attribute(dset, "MATLAB_global", std::vector<uint8_t>(4096, 0x41));
         H5Dclose(dset);
       },
       "variable 'cube' has a MATLAB_global attribute of 4,096 values, not one number"},
  };
  // The source of the virtual dataset: a sound file.
  write_v73(dir / "source.mat", [](hid_t f) {
    numeric_variable(f, "cube", H5T_IEEE_F64LE, {3, 2}, std::string(48, '\x01'), "double");
  });
  ASSERT_EQ(read_mat(dir / "source.mat").size(), 1u);
  struct Restore {
    ~Restore() { varnak::datasets::detail::set_mat_reader_for_testing("", 0); }
  } restore;
  varnak::datasets::detail::set_mat_reader_for_testing("", 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir / c.file).string();
    write_v73(path, [&](hid_t f) {
      c.build(f);
      numeric_variable(f, "gt", H5T_STD_U8LE, {2, 2}, "\1\2\3\4", "uint8");
    });
    expect_refused(path, c.reason);
  }
}

// What h5py writes and MATLAB reads loads as h5py reads it: a class name in a NUL-padded string
// that it fills to the last byte (h5py's fixed-length strings; matio alone reads "doubl" and
// loads the variable without data) or in a space-padded one, the same values as with the
// NUL-terminated name MATLAB writes, a logical array as logical; an empty array (a list of
// dimensions, one of them 0, marked MATLAB_empty) as an array of that shape without data; a
// marker of 0 leaves a dataset as it is.
TEST(MatFileHostile, V73ClassNamesAndEmptyArraysLoadAsWritten) {
  TempDir dir;
  auto write = [&](const std::string& file, H5T_str_t pad) {
    write_v73(dir / file, [&](hid_t f) {
      const hid_t x =
          new_dataset(f, "x", H5T_IEEE_F64LE, {3, 2}, le_bytes<double>({1, 2, 3, 4, 5, 6}));
      text_attribute(x, "MATLAB_class", "double", pad);
      H5Dclose(x);
      const hid_t flags = new_dataset(f, "flags", H5T_STD_U8LE, {2, 2}, "\1\0\1\1"s);
      text_attribute(flags, "MATLAB_class", "logical", pad);
      byte_attribute(flags, "MATLAB_int_decode", {1});
      H5Dclose(flags);
      const hid_t none = new_dataset(f, "none", H5T_STD_U64LE, {2}, le_bytes<uint64_t>({0, 3}));
      text_attribute(none, "MATLAB_class", "double", pad);
      byte_attribute(none, "MATLAB_empty", {1});
      H5Dclose(none);
      const hid_t kept = new_dataset(f, "kept", H5T_STD_U16LE, {2}, le_bytes<uint16_t>({7, 9}));
      text_attribute(kept, "MATLAB_class", "uint16", pad);
      byte_attribute(kept, "MATLAB_empty", {0});
      H5Dclose(kept);
      // A list of dimensions as a 1 x 3 dataset (matio reads as many as its last dimension).
      const hid_t row = new_dataset(f, "row", H5T_STD_U64LE, {1, 3}, le_bytes<uint64_t>({0, 3, 2}));
      text_attribute(row, "MATLAB_class", "single", pad);
      byte_attribute(row, "MATLAB_empty", {1});
      H5Dclose(row);
    });
    return read_mat(dir / file);
  };
  const auto terminated = write("terminated.mat", H5T_STR_NULLTERM);
  ASSERT_EQ(terminated.size(), 5u);
  // In alphabetical order.
  EXPECT_EQ(terminated[0].data, (std::vector<unsigned char>{1, 1, 0, 1}));
  EXPECT_EQ(terminated[0].describe(), "logical array of shape (2, 2)");
  EXPECT_EQ(terminated[1].data, MatArray::from_values<uint16_t>("kept", {2, 1}, {7, 9}).data);
  EXPECT_EQ(terminated[2].describe(), "double array of shape (0, 3)");
  EXPECT_TRUE(terminated[2].data.empty());
  EXPECT_EQ(terminated[3].describe(), "single array of shape (0, 3, 2)");
  EXPECT_EQ(terminated[4].data,
            MatArray::from_values<double>("x", {2, 3}, {1, 3, 5, 2, 4, 6}).data);
  for (auto [file, pad] : {std::pair{"nul_padded.mat", H5T_STR_NULLPAD},
                           std::pair{"space_padded.mat", H5T_STR_SPACEPAD}}) {
    SCOPED_TRACE(file);
    const auto padded = write(file, pad);
    ASSERT_EQ(padded.size(), terminated.size());
    for (size_t i = 0; i < padded.size(); ++i) {
      EXPECT_EQ(padded[i].name, terminated[i].name);
      EXPECT_EQ(padded[i].describe(), terminated[i].describe());
      EXPECT_EQ(padded[i].data, terminated[i].data) << padded[i].name;
    }
  }
}

// A v7.3 variable's values are read in the type they are stored as and converted to its class
// as the v5 reader converts the same values stored in the same type: a floating-point value
// that an integer class cannot hold (256 for uint8, 1000 for int8, NaN for int16) is refused,
// not saturated; one that it can hold is cut toward zero; integers wrap as NumPy's do; values
// stored big-endian read as written; a logical array holds 0 or 1.
TEST(MatFileHostile, V73ValuesAreConvertedAsTheV5ReaderConvertsThem) {
  TempDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    hid_t file_type, memory_type;       // HDF5's stored and given types
    uint32_t mi_type, mx_class, flags;  // the same values in a v5 file
    const char* cls;
    std::string bytes;   // the 2 x 2 values, little-endian, in the memory type
    const char* stored;  // the stored type as a refusal names it; "" where the values load
  };
  const std::vector<Case> cases{
      {"256 as uint8", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, miDOUBLE, mxUINT8, 0, "uint8",
       le_bytes<double>({0, 256, 257, 258}), "float64"},
      {"1000 as int8", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, miDOUBLE, 8, 0, "int8",
       le_bytes<double>({1000, 1, 2, 3}), "float64"},
      {"NaN as int16", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, miDOUBLE, 10, 0, "int16",
       le_bytes<double>({nan, 1, 2, 3}), "float64"},
      {"single -129 as int8", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, miSINGLE, 8, 0, "int8",
       le_bytes<float>({-129, 1, 2, 3}), "float32"},
      {"fractions as uint8", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, miSINGLE, mxUINT8, 0, "uint8",
       le_bytes<float>({1.7f, -0.5f, 255.9f, 4}), ""},
      {"int32 as uint8", H5T_STD_I32LE, H5T_NATIVE_INT32, miINT32, mxUINT8, 0, "uint8",
       le_bytes<int32_t>({300, -1, 3, 4}), ""},
      {"uint16 as double", H5T_STD_U16LE, H5T_NATIVE_UINT16, miUINT16, mxDOUBLE, 0, "double",
       le_bytes<uint16_t>({1, 2, 65535, 4}), ""},
      {"big-endian double", H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE, miDOUBLE, mxDOUBLE, 0, "double",
       le_bytes<double>({1.5, -2.5, 1e300, 4}), ""},
      {"uint8 as logical", H5T_STD_U8LE, H5T_NATIVE_UINT8, miUINT8, mxUINT8, kLogical, "logical",
       "\0\2\1\0"s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string v5 = (dir / "v5.mat").string(), v73 = (dir / "v73.mat").string();
    write_bytes(v5, v5_header() + v5_matrix_of("gt", c.mx_class, {2, 2},
                                               element(c.mi_type, c.bytes), c.flags));
    write_v73(v73, [&](hid_t f) {
      const hsize_t dims[2] = {2, 2};
      const hid_t space = H5Screate_simple(2, dims, nullptr);
      const hid_t dset =
          H5Dcreate2(f, "gt", c.file_type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      EXPECT_GE(H5Dwrite(dset, c.memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, c.bytes.data()), 0);
      text_attribute(dset, "MATLAB_class", c.cls);
      if (c.flags == kLogical) byte_attribute(dset, "MATLAB_int_decode", {1});
      for (hid_t id : {dset, space}) H5Idec_ref(id);
    });
    if (*c.stored != '\0') {
      expect_refused(v73, "variable 'gt' holds a value (stored as "s + c.stored +
                              ") that its integer class cannot hold");
      EXPECT_THROW(read_mat(v5), InputFileError);
      continue;
    }
    const auto from_v5 = read_mat(v5), from_v73 = read_mat(v73);
    ASSERT_EQ(from_v5.size(), 1u);
    ASSERT_EQ(from_v73.size(), 1u);
    EXPECT_EQ(from_v73[0].describe(), from_v5[0].describe());
    EXPECT_EQ(from_v73[0].data, from_v5[0].data);
  }
}

// The bytes of `file` with the only occurrence of `from` replaced by `to` (of its size).
std::string replace_once(std::string file, const std::string& from, const std::string& to) {
  const size_t at = file.find(from);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(file.find(from, at + 1), std::string::npos);
  if (at != std::string::npos) file.replace(at, from.size(), to);
  return file;
}

// A v7.3 dataset's chunks must fit its dataspace: a layout whose chunk dimensions read (95, 190)
// for a (95, 95) map stored unfiltered in one 9,025-byte chunk (HDF5 would read 18,050 bytes
// from it), and a layout of rank-3 chunks on a rank-2 dataspace (HDF5 would read a 6 x 5 map
// from the first row of each chunk), are refused. Chunks never written read as the dataset's
// fill value, as h5py reads them, plain and deflated, edge chunks too.
TEST(MatFileHostile, V73ChunkLayoutsAreCheckedAndUnwrittenChunksReadAsTheFillValue) {
  TempDir dir;
  const std::string path = (dir / "gt.mat").string();
  auto chunked = [](const std::vector<hsize_t>& dims, const std::vector<hsize_t>& chunk) {
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
    return dcpl;
  };
  std::string map(95 * 95, '\0');
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<char>(i % 7);
  write_v73(path, [&](hid_t f) {
    const hid_t dcpl = chunked({95, 95}, {95, 95});
    numeric_variable(f, "gt", H5T_STD_U8LE, {95, 95}, map, "uint8", dcpl);
    H5Pclose(dcpl);
  });
  ASSERT_EQ(read_mat(path).at(0).numel(), 95 * 95);
  write_bytes(path, replace_once(read_bytes(path), le_bytes<uint32_t>({95, 95, 1}),
                                 le_bytes<uint32_t>({95, 190, 1})));
  expect_refused(path,
                 "variable 'gt' has a chunk of 9,025 bytes at (0, 0) where its chunk dimensions "
                 "(95, 190) need 18,050");

  // A 5 x 6 x 1 dataset in one chunk whose dataspace message then reads rank 2 (5 x 6, no
  // maximum dimensions).
  write_v73(path, [&](hid_t f) {
    const hid_t dcpl = chunked({5, 6, 1}, {5, 6, 1});
    numeric_variable(f, "gt", H5T_STD_U8LE, {5, 6, 1}, map.substr(0, 30), "uint8", dcpl);
    H5Pclose(dcpl);
  });
  const std::string space = "\x01\x03\x01"s + std::string(5, '\0') + le_bytes<uint64_t>({5, 6, 1});
  write_bytes(path,
              replace_once(read_bytes(path), space,
                           "\x01\x02\x00"s + std::string(5, '\0') + le_bytes<uint64_t>({5, 6, 0})));
  expect_refused(path, "variable 'gt' has chunks of rank 3 in a dataspace of rank 2");

  // A 145 x 145 map in 10 x 10 chunks with the fill value 3, of which only the first 70 rows
  // were written: half its chunks were never written.
  for (bool deflated : {false, true}) {
    SCOPED_TRACE(deflated);
    write_v73(path, [&](hid_t f) {
      const hid_t dcpl = chunked({145, 145}, {10, 10});
      const uint8_t fill = 3;
      H5Pset_fill_value(dcpl, H5T_NATIVE_UINT8, &fill);
      if (deflated) H5Pset_deflate(dcpl, 6);
      const hid_t dset = new_dataset(f, "gt", H5T_STD_U8LE, {145, 145}, "", dcpl);
      text_attribute(dset, "MATLAB_class", "uint8");
      const hsize_t start[2] = {0, 0}, count[2] = {70, 145};
      const hid_t file_space = H5Dget_space(dset);
      H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr);
      const hid_t memory_space = H5Screate_simple(2, count, nullptr);
      EXPECT_GE(H5Dwrite(dset, H5T_NATIVE_UINT8, memory_space, file_space, H5P_DEFAULT,
                         std::string(70 * 145, '\1').data()),
                0);
      for (hid_t id : {memory_space, file_space, dset, dcpl}) H5Idec_ref(id);
    });
    const auto vars = read_mat(path);
    ASSERT_EQ(vars.size(), 1u);
    // MATLAB's (145, 145) map, row-major: HDF5's rows are its columns.
    std::vector<uint8_t> expected(145 * 145, 3);
    for (size_t row = 0; row < 145; ++row) {
      for (size_t column = 0; column < 70; ++column) expected[row * 145 + column] = 1;
    }
    EXPECT_EQ(vars[0].data, MatArray::from_values<uint8_t>("gt", {145, 145}, expected).data);
  }
}

// ----- the v7.3 reader's bounds -----

// What read_mat does with `path` in a child process whose reader may use at most `cpu_seconds`
// of CPU time, `extra` bytes of address space beyond what the child has mapped and
// `wall_seconds` in all (the kernel and the reader's time limit end it there, whatever the
// code does): "loaded" and each variable's name, shape and data, or the refusal's message;
// nothing (with the reason in `skip`) where no child can be run.
std::optional<std::string> read_within(const std::string& path, rlim_t cpu_seconds, uint64_t extra,
                                       int64_t wall_seconds, std::string& skip) {
  return varnak::testing::in_child(
      [&]() -> std::string {
        struct rlimit limit;
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        if (pages == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) return "no address-space limit";
        const uint64_t wanted = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + extra;
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted) limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return "no address-space limit";
        // The child has used no CPU time yet: its reader inherits this as its ceiling.
        if (::getrlimit(RLIMIT_CPU, &limit) != 0) return "no CPU limit";
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > cpu_seconds) {
          limit.rlim_cur = cpu_seconds;
        }
        if (::setrlimit(RLIMIT_CPU, &limit) != 0) return "no CPU limit";
        varnak::datasets::detail::set_mat_reader_for_testing("", wall_seconds);
        return "";
      },
      [&]() -> std::string {
        try {
          std::string text = "loaded";
          for (const MatArray& v : read_mat(path)) {
            text += "\n" + v.name + " " + v.describe() + " " +
                    std::string(v.data.begin(), v.data.end());
          }
          return text;
        } catch (const InputFileError& e) {
          return e.what();
        }
      },
      skip);
}

// A v1 B-tree of chunks (HDF5's index of a chunked dataset in its first format): each node of
// level 0 holds, per chunk, a key (its stored bytes in 4, its filter mask in 4, its offset in 8
// per dimension and 8 more) and the chunk's address (8). Each chunk entry whose address is a key
// of `moves` gets the address and stored size given there; returns how many were changed.
size_t repoint_chunks(std::string& file, size_t rank,
                      const std::map<uint64_t, std::pair<uint64_t, uint32_t>>& moves) {
  const size_t key = 8 + 8 * (rank + 1);
  size_t changed = 0;
  for (size_t at = file.find("TREE"); at != std::string::npos; at = file.find("TREE", at + 4)) {
    if (at + 24 > file.size() || file[at + 4] != 1 || file[at + 5] != 0) continue;
    uint16_t used = 0;
    std::memcpy(&used, &file[at + 6], 2);
    for (size_t i = 0; i < used && at + 24 + (i + 1) * (key + 8) <= file.size(); ++i) {
      const size_t entry = at + 24 + i * (key + 8);
      uint64_t address = 0;
      std::memcpy(&address, &file[entry + key], 8);
      const auto move = moves.find(address);
      if (move == moves.end()) continue;
      std::memcpy(&file[entry + key], &move->second.first, 8);
      std::memcpy(&file[entry], &move->second.second, 4);
      ++changed;
    }
  }
  return changed;
}

// The address of the chunk at `offset` of `dset` as the file stores it (from the end of the
// 512-byte user block that write_v73 writes) and its stored size. HDF5 gives the address so
// before 1.14.4, and from the start of the file from then on.
std::pair<uint64_t, uint32_t> chunk_place(hid_t dset, const std::vector<hsize_t>& offset) {
  unsigned mask = 0;
  haddr_t address = HADDR_UNDEF;
  hsize_t size = 0;
  EXPECT_GE(H5Dget_chunk_info_by_coord(dset, offset.data(), &mask, &address, &size), 0);
  EXPECT_NE(address, HADDR_UNDEF);
  const uint64_t counted_before = H5_VERSION_GE(1, 14, 4) ? 512 : 0;
  return {address - counted_before, static_cast<uint32_t>(size)};
}

// 4096 x 4096 bytes (16 MiB), a few thousand of them not zero, deflated: about 40 KB.
const std::string& sparse_chunk() {
  static const std::string packed = [] {
    std::string raw(4096 * 4096, '\0');
    uint64_t state = 20240613;
    for (int i = 0; i < 7000; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      raw[(state >> 16) % raw.size()] = static_cast<char>(1 + (state >> 56) % 200);
    }
    return deflate(raw);
  }();
  return packed;
}

// A deflated uint8 dataset of `chunks` chunks of 4096 x 4096 stacked along its first dimension:
// the first written as sparse_chunk(), the others as `others`.
hid_t stacked_chunks(hid_t f, const char* name, size_t chunks, const std::string& others) {
  const hsize_t chunk[2] = {4096, 4096};
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 2, chunk);
  H5Pset_deflate(dcpl, 9);
  const hid_t dset = new_dataset(f, name, H5T_STD_U8LE, {4096 * chunks, 4096}, "", dcpl);
  H5Pclose(dcpl);
  text_attribute(dset, "MATLAB_class", "uint8");
  for (size_t i = 0; i < chunks; ++i) {
    const std::string& bytes = i == 0 ? sparse_chunk() : others;
    const hsize_t offset[2] = {4096 * i, 0};
    EXPECT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, offset, bytes.size(), bytes.data()), 0);
  }
  return dset;
}

// A v7.3 file is refused before its data are read, naming what it claims beyond what the file
// holds, with the reader's CPU time and memory bounded at the scale of each fault (the reader
// used to hold 2 GiB for the first, to read 1.7 GB for the names given again, to take 30 s and
// more for the chunks, and the answer could not carry the name):
// - 128 entries of a chunk index pointing at one deflated chunk of 16 MiB: their stored sizes
//   add up to more than the file;
// - two entries of one index, or the chunks of two datasets, or the data of two contiguous
//   datasets, in the same bytes; a chunk past the end of the file;
// - a dataset of 16 MiB of zeros that 100 soft links name again: each reading again counts
//   against what the file can back, as chunks never written do;
// - 100 datasets of 2048 x 2048 chunks of one byte, one chunk written in each: more chunks in
//   all than are looked up in a file (the first one's 4,194,304 are);
// - 300 soft links to one whose path passes 99,998 times through a hard link to the root group
//   (each followed from its own name: 30,000,000 links looked up), and a soft link whose path
//   passes 70,000 times through that link and back to itself (the 16 soft links that it
//   passes in all would take more than a million lookups): more links looked up in following
//   soft links than are in a file; and 1,200 soft links to one whose path names a link of
//   60,000 bytes: more bytes of paths read in following them;
// - a name longer than the reader's answer carries.
TEST(MatFileHostile, V73ClaimsBeyondTheFileAreRefusedBeforeReading) {
  TempDir dir;
  struct Case {
    std::string file;
    std::function<void(hid_t)> build;
    // Edits the written bytes (the chunk index), and gives the reason the refusal names.
    std::function<std::string(std::string& bytes)> reason;
  };
  // The address and stored size of chunks as they were written, by dataset.
  std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> placed;
  auto place = [&](const char* name, hid_t dset, const std::vector<hsize_t>& offset) {
    placed[name].push_back(chunk_place(dset, offset));
  };
  const std::string tiny = deflate(std::string(8, '\0'));
  const std::vector<Case> cases{
      {"one_chunk_claimed_128_times.mat",
       [&](hid_t f) {
         const hid_t dset = stacked_chunks(f, "gt", 128, tiny);
         for (hsize_t i = 0; i < 128; ++i) place("gt", dset, {4096 * i, 0});
         H5Dclose(dset);
       },
       [&](std::string& bytes) {
         const auto& gt = placed["gt"];
         std::map<uint64_t, std::pair<uint64_t, uint32_t>> moves;
         for (size_t i = 1; i < gt.size(); ++i) moves[gt[i].first] = gt[0];
         EXPECT_EQ(repoint_chunks(bytes, 2, moves), 127u);
         return "variable 'gt' has chunks of " + thousands(128 * int64_t{gt[0].second}) +
                " stored bytes in a file of " + thousands(bytes.size()) + " bytes";
       }},
      {"one_chunk_claimed_twice.mat",
       [&](hid_t f) {
         const hid_t dset = stacked_chunks(f, "gt", 2, sparse_chunk());
         for (hsize_t i = 0; i < 2; ++i) place("gt", dset, {4096 * i, 0});
         H5Dclose(dset);
       },
       [&](std::string& bytes) {
         const auto& gt = placed["gt"];
         EXPECT_EQ(repoint_chunks(bytes, 2, {{gt[1].first, gt[0]}}), 1u);
         return "variable 'gt' has a chunk at (4096, 0) whose stored bytes overlap those of its "
                "chunk at (0, 0) (at byte " +
                thousands(gt[0].first + 512) + ")";
       }},
      {"chunk_of_another_variable.mat",
       [&](hid_t f) {
         for (const char* name : {"a", "b"}) {
           const hid_t dset = stacked_chunks(f, name, 1, "");
           place(name, dset, {0, 0});
           H5Dclose(dset);
         }
       },
       [&](std::string& bytes) {
         const auto a = placed["a"][0], b = placed["b"][0];
         EXPECT_EQ(repoint_chunks(bytes, 2, {{b.first, a}}), 1u);
         return "variable 'b' has a chunk at (0, 0) whose stored bytes overlap those of the chunk "
                "at (0, 0) of variable 'a' (at byte " +
                thousands(a.first + 512) + ")";
       }},
      {"data_of_another_variable.mat",
       [&](hid_t f) {
         for (const char* name : {"a", "b"}) {
           const hid_t dset =
               new_dataset(f, name, H5T_STD_U8LE, {64, 64}, std::string(4096, name[0]));
           text_attribute(dset, "MATLAB_class", "uint8");
           placed[name].push_back({H5Dget_offset(dset) - 512, 4096});
           H5Dclose(dset);
         }
       },
       [&](std::string& bytes) {
         const uint64_t a = placed["a"][0].first, b = placed["b"][0].first;
         // The layout message of "b": version 3, contiguous, its address and size.
         bytes = replace_once(bytes, "\x03\x01"s + le_bytes<uint64_t>({b, 4096}),
                              "\x03\x01"s + le_bytes<uint64_t>({a, 4096}));
         return "variable 'b' has data whose stored bytes overlap those of variable 'a' (at byte " +
                thousands(a + 512) + ")";
       }},
      {"chunk_past_the_end.mat",
       [&](hid_t f) {
         const hid_t dset = stacked_chunks(f, "gt", 1, "");
         place("gt", dset, {0, 0});
         H5Dclose(dset);
       },
       [&](std::string& bytes) {
         const auto gt = placed["gt"][0];
         const uint64_t beyond = bytes.size() - 512 - gt.second / 2;
         EXPECT_EQ(repoint_chunks(bytes, 2, {{gt.first, {beyond, gt.second}}}), 1u);
         return "variable 'gt' has a chunk at (0, 0) of " + thousands(gt.second) +
                " stored bytes at byte " + thousands(beyond + 512) +
                ", past the end of the file (" + thousands(bytes.size()) + " bytes)";
       }},
      {"one_dataset_named_100_times.mat",
       [&](hid_t f) {
         const std::string zeros = deflate(std::string(4096 * 4096, '\0'));
         const hid_t dset = stacked_chunks(f, "a", 1, "");
         const hsize_t origin[2] = {0, 0};
         EXPECT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, origin, zeros.size(), zeros.data()), 0);
         H5Dclose(dset);
         for (int i = 0; i < 100; ++i) {
           char name[8];
           std::snprintf(name, sizeof name, "s%03d", i);
           H5Lcreate_soft("/a", f, name, H5P_DEFAULT, H5P_DEFAULT);
         }
       },
       [&](std::string& bytes) {
         // The file backs one reading more of the 16 MiB (deflate's expansion of its bytes), not
         // two.
         EXPECT_GE(bytes.size() * 1032, 16u << 20);
         EXPECT_LT(bytes.size() * 1032, 32u << 20);
         return "variable 's001' is the dataset of variable 'a' again, and the file cannot back "
                "its 16,777,216 bytes of data once more"s;
       }},
      {"chunks_of_100_datasets.mat",
       [&](hid_t f) {
         const hsize_t one[2] = {1, 1};
         const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_chunk(dcpl, 2, one);
         for (int i = 0; i < 100; ++i) {
           char name[8];
           std::snprintf(name, sizeof name, "m%03d", i);
           const hid_t dset = new_dataset(f, name, H5T_STD_U8LE, {2048, 2048}, "", dcpl);
           text_attribute(dset, "MATLAB_class", "uint8");
           const hsize_t origin[2] = {0, 0};
           EXPECT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, origin, 1, "\x01"), 0);
           H5Dclose(dset);
         }
         H5Pclose(dcpl);
       },
       [](std::string&) {
         return "variable 'm001' is divided into 4,194,304 chunks, 8,388,608 with those of the "
                "variables before it, more than 4,194,304 in all"s;
       }},
      {"300_soft_links_through_one_long_path.mat",
       [](hid_t f) {
         H5Lcreate_hard(f, ".", f, "a", H5P_DEFAULT, H5P_DEFAULT);
         std::string path = "a";
         for (int i = 1; i < 99998; ++i) path += "/a";
         H5Lcreate_soft(path.c_str(), f, "x", H5P_DEFAULT, H5P_DEFAULT);
         for (int i = 0; i < 300; ++i) {
           char name[8];
           std::snprintf(name, sizeof name, "s%03d", i);
           H5Lcreate_soft("/x", f, name, H5P_DEFAULT, H5P_DEFAULT);
         }
       },
       [](std::string&) {
         return "variable 's010' is a soft link whose path, with those of the soft links before "
                "it, leads through more than 1,048,576 links"s;
       }},
      {"1200_soft_links_through_one_long_name.mat",
       [](hid_t f) {
         const hid_t group = H5Gcreate2(f, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         const std::string long_name(60000, 'z');
         H5Lcreate_hard(f, ".", group, long_name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
         H5Gclose(group);
         H5Lcreate_soft(("g/" + long_name).c_str(), f, "x", H5P_DEFAULT, H5P_DEFAULT);
         for (int i = 0; i < 1200; ++i) {
           char name[8];
           std::snprintf(name, sizeof name, "s%04d", i);
           H5Lcreate_soft("/x", f, name, H5P_DEFAULT, H5P_DEFAULT);
         }
       },
       [](std::string&) {
         // Each takes 60,006 bytes ("/x" and the path of "x", each with its NUL).
         return "variable 's1118' is a soft link whose path, with those of the soft links before "
                "it, takes more than 67,108,864 bytes"s;
       }},
      {"soft_link_through_itself.mat",
       [](hid_t f) {
         H5Lcreate_hard(f, ".", f, "a", H5P_DEFAULT, H5P_DEFAULT);
         std::string path;
         for (int i = 0; i < 70000; ++i) path += "a/";
         H5Lcreate_soft((path + "x").c_str(), f, "x", H5P_DEFAULT, H5P_DEFAULT);
       },
       [](std::string&) {
         return "variable 'x' is a soft link whose path leads through more than 1,048,576 links"s;
       }},
      {"long_name.mat",
       [](hid_t f) {
         numeric_variable(f, std::string(70000, 'n').c_str(), H5T_STD_U8LE, {2}, "\1\2", "uint8");
       },
       [](std::string&) {
         return "variable '" + std::string(32, 'n') +
                "...' has a name of 70,000 bytes (at most 65,536 are read)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir / c.file).string();
    placed.clear();
    write_v73(path, c.build);
    std::string bytes = read_bytes(path);
    const std::string reason = c.reason(bytes);
    write_bytes(path, bytes);
    std::string skip;
    const auto said = read_within(path, 10, kGiB, 60, skip);
    if (!said) GTEST_SKIP() << skip;
    EXPECT_EQ(*said, "cannot read '" + path + "': " + reason);
  }
}

// Sound v7.3 files at the scale of those bounds load within them, as written: 4,000 nested
// groups within 2 s (the reader once looked each object up from the root: 50 s); a 2048 x 2048 map
// in chunks of one byte, one written, within 1 GiB (4,194,304 chunk positions: HDF5 needed some
// 20 GB to read them at once; a second or two, several under the sanitizers); a map and a cube in more chunks than one read takes, cut at the edges, some
// never written (read as their fill value), plain and deflated: the values of the same arrays
// stored in one piece; a name of 65,536 bytes; and a dataset named again by a hard link and by
// soft links (one through a soft link in a group, relative to it).
TEST(MatFileHostile, V73FilesAtTheScaleOfTheBoundsLoadAsWritten) {
  TempDir dir;
  struct Case {
    std::string file;
    std::function<void(hid_t)> build;
    bool latest = false;
    rlim_t cpu_seconds = 10;
  };
  // "chunked" holds the values of "whole" (HDF5's `dims`), in chunks of `chunk` of which those
  // past its first `written` rows were never written (read as the fill value 7, as "whole"
  // holds there).
  auto pieces = [](std::vector<hsize_t> dims, std::vector<hsize_t> chunk, hsize_t written,
                   bool deflated) {
    return [=](hid_t f) {
      size_t count = 1;
      for (hsize_t d : dims) count *= d;
      std::vector<uint16_t> values(count, 7);
      const size_t row = count / dims[0];
      for (size_t i = 0; i < written * row; ++i) values[i] = static_cast<uint16_t>(i * 37 % 1009);
      numeric_variable(f, "whole", H5T_STD_U16LE, dims, le_bytes(values), "uint16");
      const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
      const uint16_t fill = 7;
      H5Pset_fill_value(dcpl, H5T_NATIVE_UINT16, &fill);
      if (deflated) H5Pset_deflate(dcpl, 6);
      const hid_t dset = new_dataset(f, "chunked", H5T_STD_U16LE, dims, "", dcpl);
      text_attribute(dset, "MATLAB_class", "uint16");
      std::vector<hsize_t> start(dims.size(), 0), part = dims;
      part[0] = written;
      const hid_t file_space = H5Dget_space(dset);
      H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start.data(), nullptr, part.data(), nullptr);
      const hid_t memory_space =
          H5Screate_simple(static_cast<int>(part.size()), part.data(), nullptr);
      EXPECT_GE(
          H5Dwrite(dset, H5T_NATIVE_UINT16, memory_space, file_space, H5P_DEFAULT, values.data()),
          0);
      for (hid_t id : {memory_space, file_space, dset, dcpl}) H5Idec_ref(id);
    };
  };
  const std::vector<Case> cases{
      {"nested_groups.mat",
       [](hid_t f) {
         hid_t group = f;
         for (int depth = 0; depth < 4000; ++depth) {
           const hid_t inner = H5Gcreate2(group, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
           if (group != f) H5Gclose(group);
           group = inner;
         }
         H5Gclose(group);
       },
       true, 2},
      {"one_byte_chunks.mat",
       [](hid_t f) {
         const hsize_t one[2] = {1, 1};
         const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_chunk(dcpl, 2, one);
         const hid_t dset = new_dataset(f, "map", H5T_STD_U8LE, {2048, 2048}, "", dcpl);
         text_attribute(dset, "MATLAB_class", "uint8");
         const hsize_t last[2] = {2047, 2047};
         EXPECT_GE(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, last, 1, "\x05"), 0);
         for (hid_t id : {dset, dcpl}) H5Idec_ref(id);
       },
       false, 30},
      // 15 x 17 chunks; 5 x 40 x 3 of them, of which one read takes 21 x 3 at the most.
      {"map_pieces.mat", pieces({145, 165}, {10, 10}, 70, false)},
      {"map_pieces_deflated.mat", pieces({145, 165}, {10, 10}, 70, true)},
      {"cube_pieces.mat", pieces({9, 40, 11}, {2, 1, 4}, 5, false)},
      {"cube_pieces_deflated.mat", pieces({9, 40, 11}, {2, 1, 4}, 5, true)},
      {"name_of_64_kib.mat",
       [](hid_t f) {
         numeric_variable(f, std::string(65536, 'n').c_str(), H5T_STD_U8LE, {2}, "\1\2", "uint8");
       }},
      {"named_again.mat",
       [](hid_t f) {
         const hid_t group = H5Gcreate2(f, "grp", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         numeric_variable(group, "x", H5T_IEEE_F64LE, {2, 3}, le_bytes<double>({1, 2, 3, 4, 5, 6}),
                          "double");
         H5Lcreate_soft("x", group, "here", H5P_DEFAULT, H5P_DEFAULT);
         H5Lcreate_hard(group, "x", f, "hard", H5P_DEFAULT, H5P_DEFAULT);
         H5Gclose(group);
         H5Lcreate_soft("/grp/x", f, "soft", H5P_DEFAULT, H5P_DEFAULT);
         H5Lcreate_soft("/grp/./here", f, "through", H5P_DEFAULT, H5P_DEFAULT);
       }},
  };
  // The sound variable "gt" and the dataset "x" as read_within lists them, "x" under `name`.
  const std::string gt = "gt uint8 array of shape (2, 2) \1\3\2\4";
  auto x = [](const std::string& name) {
    return name + " double array of shape (3, 2) " + le_bytes<double>({1, 4, 2, 5, 3, 6});
  };
  const std::map<std::string, std::string> expected{
      {"nested_groups.mat", "loaded\ng object array of shape (1, 1) \n" + gt},
      {"one_byte_chunks.mat", "loaded\n" + gt + "\nmap uint8 array of shape (2048, 2048) " +
                                  std::string(2048 * 2048 - 1, '\0') + '\x05'},
      {"name_of_64_kib.mat",
       "loaded\n" + gt + "\n" + std::string(65536, 'n') + " uint8 array of shape (2,) \1\2"},
      {"named_again.mat", "loaded\ngrp object array of shape (1, 1) \n" + gt + "\n" + x("hard") +
                              "\n" + x("soft") + "\n" + x("through")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir / c.file).string();
    write_v73(
        path,
        [&](hid_t f) {
          c.build(f);
          numeric_variable(f, "gt", H5T_STD_U8LE, {2, 2}, "\1\2\3\4", "uint8");
        },
        c.latest);
    std::string skip;
    const auto said = read_within(path, c.cpu_seconds, kGiB, 60, skip);
    if (!said) GTEST_SKIP() << skip;
    const auto found = expected.find(c.file);
    if (found != expected.end()) {
      EXPECT_EQ(*said, found->second);
      continue;
    }
    // The chunked array loads as the whole one.
    const auto vars = read_mat(path);
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(vars[0].name, "chunked");
    EXPECT_EQ(vars[0].describe(), vars[2].describe());
    EXPECT_EQ(vars[0].data, vars[2].data);
  }
}
// No read waits without end: a FIFO given as the file is refused before it is opened, and a
// reader process that does not answer (a stand-in that sleeps) is stopped at its time limit.
TEST(MatFileHostile, NoReadWaitsWithoutEnd) {
  TempDir dir;
  const std::string fifo = (dir / "scene.mat").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expect_refused(fifo, "it is not a regular file");

  const std::string sound = (dir / "sound.mat").string();
  write_mat(sound, {varnak::testing::ramp("x", {2, 3})}, MatFormat::V73);
  const fs::path stand_in = dir / "reader.sh";
  varnak::testing::write_text(stand_in,
                              "#!/bin/sh\n[ \"$1\" = --probe ] && exit 0\n"
                              "echo $$ > \"$0.pid\"\nexec /bin/sleep 120\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  if (varnak::testing::run_process({stand_in.string(), "--probe"}).exit_code != 0) {
    GTEST_SKIP() << "cannot run a script in " << dir.path();
  }
  struct Restore {
    ~Restore() { varnak::datasets::detail::set_mat_reader_for_testing("", 0); }
  } restore;
  varnak::datasets::detail::set_mat_reader_for_testing(stand_in.string(), 1);
  expect_refused(sound, "reading took longer than 1 s (the reader process was stopped)");
  // The stand-in has been ended and reaped.
  const pid_t pid = std::stoi(read_bytes(dir / "reader.sh.pid"));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  varnak::datasets::detail::set_mat_reader_for_testing("", 0);
  EXPECT_EQ(read_mat(sound).size(), 1u);
}

// The files found by fuzzing: an overflowing v5 cube, a v7.3 file on which HDF5 faults and a
// v5 cube whose data element is half as long as its dimensions need.
TEST(MatFileHostile, ReproducersFailCleanly) {
  limit_address_space(4 * kGiB);
  const fs::path overflow = fuzz_dir() / "v5_dims_overflow.mat";
  const fs::path segv = fuzz_dir() / "v73_damaged_segv.mat";
  const fs::path short_element = fuzz_dir() / "v5_short_element.mat";
  VARNAK_REQUIRE_DATA(overflow, segv, short_element);
  expect_refused(overflow.string(),
                 "variable 'cube' declares 24,667,945,200 bytes of data in a file of 520 bytes");
  expect_refused(segv.string(), "the file is damaged");
  // Half of its cube would be the next variable's bytes.
  expect_refused(short_element.string(),
                 "variable 'cube' holds 2,048 bytes of data where its dimensions need 4,096");
  // Its array flags' byte count changed as well: matio read 8 bytes whatever it said.
  TempDir dir;
  for (uint32_t count : {0u, 4u, 16u}) {
    std::string bytes = read_bytes(short_element);
    patch32(bytes, 140, count, false);
    const std::string path = (dir / "flags.mat").string();
    write_bytes(path, bytes);
    expect_refused(path, "the variable at byte 128 has an array flags element of " +
                             std::to_string(count) + " bytes, not 8");
  }
  // The process is unharmed: sound files still load.
  write_mat(dir / "ok.mat", {varnak::testing::ramp("x", {2, 3})}, MatFormat::V73);
  EXPECT_EQ(read_mat(dir / "ok.mat").size(), 1u);
}

// Each numeric variable of `vars` that NumPy would see as a real array (but SciPy's own entries,
// "__function_workspace__"), as a line of name,
// NumPy type, shape and row-major values: the same text as numeric_lines_py prints.
std::string numeric_lines(const std::vector<MatArray>& vars) {
  std::string out;
  for (const MatArray& v : vars) {
    if (!v.is_numeric() || v.name.rfind("__", 0) == 0) continue;
    static const std::map<MatClass, std::string> kTypes{
        {MatClass::Double, "float64"}, {MatClass::Single, "float32"}, {MatClass::Int8, "int8"},
        {MatClass::UInt8, "uint8"},    {MatClass::Int16, "int16"},    {MatClass::UInt16, "uint16"},
        {MatClass::Int32, "int32"},    {MatClass::UInt32, "uint32"},  {MatClass::Int64, "int64"},
        {MatClass::UInt64, "uint64"},  {MatClass::Logical, "uint8"}};
    out += v.name + " " + kTypes.at(v.cls) + " " + varnak::datasets::format_shape(v.shape);
    v.visit([&](const auto* p, int64_t n) {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
      for (int64_t i = 0; i < n; ++i) {
        if constexpr (std::is_floating_point_v<T>) {
          out += " " + varnak::utils::py_float(static_cast<double>(p[i]));
        } else {
          out += " " + std::to_string(p[i]);
        }
      }
    });
    out += "\n";
  }
  return out;
}

// SciPy's loadmat of the file at argv[1] (in MATLAB's classes), printed as numeric_lines
// prints.
const char* const numeric_lines_py = R"(
import sys, numpy as np, scipy.io as sio
stored = sio.loadmat(sys.argv[1])
for name, v in sio.loadmat(sys.argv[1], mat_dtype=True).items():
    if name.startswith('__') or not isinstance(v, np.ndarray) or v.dtype.kind not in 'biuf':
        continue
    if stored[name].dtype.kind == 'c':  # complex: no numeric data here
        continue
    text = [repr(float(x)) if v.dtype.kind == 'f' else str(int(x)) for x in v.flatten()]
    kind = 'uint8' if v.dtype.kind == 'b' else v.dtype.name
    print(' '.join([name, kind, str(v.shape)] + text))
)";

// The hand-built files of ../shared/fuzz/walk: each damaged one is refused with its variable
// and the sizes or the reason; the two sound ones (bytes after a compressed stream's end; a
// big-endian compressed file with doubles stored in narrow integer types) load as SciPy loads
// them.
TEST(MatFileHostile, WalkReproducersAreRefusedAndSoundOnesLoad) {
  const fs::path walk = fuzz_dir() / "walk";
  VARNAK_REQUIRE_DATA(walk / "README.md");
  const std::pair<const char*, const char*> refused[] = {
      {"data_type_8.mat", "variable 'cube' stores its data as type 8, which is not a numeric type"},
      {"data_type_16_c.mat",
       "variable 'cube' stores its data as type 16, which is not a numeric type"},
      {"small_claims_8.mat",
       "variable 'two' has a small data element that claims 8 bytes (at most 4 fit)"},
      {"dims_13.mat",
       "variable 'cube' has a dimensions element of 13 bytes, not a whole number of 4-byte "
       "dimensions"},
      {"long_name.mat", "variable 'cube' holds 64 bytes of data where its dimensions need 128"},
      {"unrounded_next.mat",
       "variable 'cube' holds 64 bytes of data where its dimensions need 128"},
      {"complex_real_overlong.mat",
       "variable 'z' claims 4,096 bytes for its real data where 32 are left: its imaginary data "
       "cannot be reached"},
      {"stream_ends_early.mat",
       "variable 'cube' holds 64 bytes of data where its dimensions need 128 (its compressed "
       "stream ends there)"},
  };
  for (const auto& [file, reason] : refused) {
    SCOPED_TRACE(file);
    expect_refused((walk / file).string(), reason);
  }
  for (const char* file : {"trailing_garbage.mat", "narrow_be_c1.mat"}) {
    SCOPED_TRACE(file);
    const std::string path = (walk / file).string();
    const auto py = varnak::testing::run_python(numeric_lines_py, {path});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    const std::string ours = numeric_lines(read_mat(path));
    EXPECT_EQ(ours, py.out);
    EXPECT_GT(std::count(ours.begin(), ours.end(), '\n'), 1);
  }
}

// ----- MATLAB 4 files -----

fs::path mat_fixtures() { return varnak::testing::source_dir() / "tests" / "fixtures" / "mat"; }

// v4 files as Octave (save -v4) and SciPy (savemat, format '4') write them, the same files in
// big-endian order, and hand-built ones with names as SciPy keeps them (without a NUL, with NUL
// bytes around them): every numeric matrix loads the values and the type SciPy's loadmat gives
// (uint8 as uint8, int16 as int16, ...), text, complex and sparse matrices are listed.
TEST(MatFileHostile, V4FilesLoadAsScipyLoadsThem) {
  TempDir dir;
  const std::string labels("\x01\x02\x03\x00\x01\x02", 6);
  struct Case {
    std::string file;
    std::string bytes;
    std::vector<std::string> listed;  // name and description of each non-numeric variable
  };
  std::vector<Case> cases{
      {"octave_v4.mat",
       read_bytes(mat_fixtures() / "octave_v4.mat"),
       {"s char array of shape (2, 3)", "z complex double array of shape (1, 2)",
        "sp sparse array of shape (3, 2)"}},
      {"scipy_v4.mat",
       read_bytes(mat_fixtures() / "scipy_v4.mat"),
       {"txt char array of shape (1, 5)", "z complex double array of shape (1, 2)",
        "sp sparse array of shape (3, 2)"}},
      {"names.mat",
       v4_raw(50, 2, 3, 0, "gt", labels) + v4_raw(50, 1, 1, 0, "\0\0cube\0\0"s, "\x07") +
           v4_raw(50, 1, 2, 0, "a\0b\0"s, "\x05\x06"),
       {}},
  };
  for (size_t i = 0, n = cases.size(); i < n; ++i) {
    cases.push_back({"be_" + cases[i].file, v4_big_endian(cases[i].bytes), cases[i].listed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir / c.file).string();
    write_bytes(path, c.bytes);
    const auto py = varnak::testing::run_python(numeric_lines_py, {path});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    const auto vars = read_mat(path);
    EXPECT_EQ(numeric_lines(vars), py.out);
    std::vector<std::string> listed;
    for (const MatArray& v : vars) {
      if (!v.is_numeric()) listed.push_back(v.name + " " + v.describe());
    }
    EXPECT_EQ(listed, c.listed);
  }
  const auto names = read_mat(dir / "names.mat");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].name, "gt");
  EXPECT_EQ(names[0].data, MatArray::from_values<uint8_t>("gt", {2, 3}, {1, 3, 1, 2, 0, 2}).data);
  EXPECT_EQ(names[1].name, "cube");
  EXPECT_EQ(names[2].name, "a\0b"s);
}

// A file is read as the version SciPy's loadmat takes it for: a zero among its first four bytes
// makes it a v4 file, whatever its bytes 124 to 127 say ('00 01 I M' there, a v5 reader would
// load a 10 x 10 'gt' from the bytes that follow), and no .mat file at all when those four bytes
// are no type code of a v4 file; the others need version 1 and "IM" or "MI" there for v5,
// version 2 for v7.3.
TEST(MatFileHostile, FormatIsTakenAsScipyTakesIt) {
  const std::string detect = (mat_fixtures() / "v4_detect.mat").string();
  const auto py = varnak::testing::run_python(numeric_lines_py, {detect});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  const auto vars = read_mat(detect);
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].describe(), "uint8 array of shape (13, 21)");
  EXPECT_EQ(numeric_lines(vars), py.out);

  TempDir dir;
  const std::string v5 = v5_header() + v5_matrix("gt", mxUINT8, {2, 2}, miUINT8, "\1\2\3\4");
  auto with = [&](size_t at, const std::string& bytes) {
    std::string out = v5;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  const std::string foreign = "cannot read '%PATH%': it is not a MATLAB .mat file (v4, v5 or v7.3)";
  const std::pair<std::string, std::string> cases[] = {
      // A zero among the first four bytes makes a v4 file to SciPy, which refuses it when they
      // are no type code of one ("MA\0L" in either byte order, stored type 6, class 3).
      {with(2, "\0"s), foreign},
      {v4_raw(60, 1, 1, 0, "x", "1"), foreign},
      {v4_raw(53, 1, 1, 0, "x", "1"), foreign},
      {with(124, "\x00\x01XY"s), foreign},
      {with(124, "\x00\x01MI"s), foreign},
      {with(124, "\x00\x03IM"s), foreign},
      {v5.substr(0, 100), foreign},
  };
  for (const auto& [bytes, message] : cases) {
    const std::string path = (dir / "case.mat").string();
    write_bytes(path, bytes);
    std::string expected = message;
    expected.replace(expected.find("%PATH%"), 6, path);
    EXPECT_EQ(varnak::testing::expect_error<InputFileError>([&] { read_mat(path); }, expected),
              expected);
  }
  // The same matrix in big-endian order ("MI") loads as in little-endian order.
  write_bytes(dir / "be.mat", big_endian(v5));
  EXPECT_EQ(read_mat(dir / "be.mat").at(0).data, (std::vector<unsigned char>{1, 3, 2, 4}));
}

// Damaged v4 matrices that SciPy refuses, or would read in a way no writer means, are refused
// naming the fault; the matrix "next" follows each damaged one.
TEST(MatFileHostile, DamagedV4MatricesAreRefusedNamingTheFault) {
  TempDir dir;
  const std::string next = v4_raw(50, 1, 2, 0, "next", "\1\2");
  const std::string six = "\1\2\3\4\5\6";
  const std::pair<std::string, std::string> cases[] = {
      {v4_raw(50, 2, 3, 0, "gt", six.substr(0, 4)),
       "variable 'gt' holds 4 bytes of data where its dimensions need 6 (the file is truncated "
       "there)"},
      {next + v4_raw(50, 2, 3, 0, "gt", six).substr(0, 12),
       "the file ends inside the header of the variable at byte 26"},
      {next + v4_raw(150, 2, 3, 0, "gt", six),
       "the variable at byte 26 has the type code 150, which is not a MATLAB 4 one"},
      {next + v4_raw(5001, 2, 3, 0, "gt", six),
       "the variable at byte 26 has the type code 5001, which is not a MATLAB 4 one"},
      {v4_raw(2050, 2, 3, 0, "gt", six) + next,
       "the variable at byte 0 stores its numbers in VAX D-float format, which is not read"},
      {next + v4_raw(60, 2, 3, 0, "gt", six),
       "the variable at byte 26 stores its data as type 6, which is not a MATLAB 4 numeric type"},
      {next + v4_raw(53, 2, 3, 0, "gt", six),
       "the variable at byte 26 has the matrix class 3, which is not a MATLAB 4 one"},
      {v4_raw(50, 2, 3, 2, "gt", six) + next, "variable 'gt' has the imaginary flag 2, not 0 or 1"},
      {v4_raw(50, -1, -6, 0, "gt", six) + next,
       "variable 'gt' has a dimension of -1, which no array can have"},
      {v4_raw(50, 2, 3, 0, "gt", six) + v4_raw(50, 1, 2, 0, "next", "").substr(0, 20) + "ne",
       "the variable at byte 28 has a name of 4 bytes, which the file does not hold"},
      {v4_raw(50, 2, 3, 0, "gt", six).replace(16, 4, "\xff\xff\xff\xff"s) + next,
       "the variable at byte 0 has a name of -1 bytes, which the file does not hold"},
      // A complex matrix without its imaginary part.
      {v4_raw(50, 2, 3, 1, "z", six),
       "variable 'z' holds 6 bytes of data where its dimensions "
       "need 12 (the file is truncated there)"},
      // Sparse: (row, column, value) rows, then the size; too few columns, a size that is not
      // one, an entry outside the size.
      {v4_raw(52, 2, 2, 0, "sp", "\1\2\1\2") + next,
       "variable 'sp' is a sparse matrix of 2 x 2 numbers, which holds no size"},
      {v4_raw(2, 1, 3, 0, "sp", le_bytes<double>({std::nan(""), 2, 0})) + next,
       "variable 'sp' is a sparse matrix whose last row gives no size"},
      {v4_raw(52, 2, 3, 0, "sp", "\3\2\1\2\1\0"s) + next,
       "variable 'sp' is a sparse matrix with an entry outside its size (2, 2)"},
  };
  for (const auto& [bytes, reason] : cases) {
    SCOPED_TRACE(reason);
    const std::string path = (dir / "case.mat").string();
    write_bytes(path, bytes);
    expect_refused(path, reason);
  }
  // Sound: the same sparse matrix with its entry inside its size, an empty one.
  write_bytes(dir / "sparse.mat", v4_raw(52, 2, 3, 0, "sp", "\2\2\1\2\1\0"s) +
                                      v4_raw(52, 1, 3, 0, "e", "\0\0\0"s) + next);
  const auto sparse = read_mat(dir / "sparse.mat");
  ASSERT_EQ(sparse.size(), 3u);
  EXPECT_EQ(sparse[0].describe(), "sparse array of shape (2, 2)");
  EXPECT_EQ(sparse[1].describe(), "sparse array of shape (0, 0)");
}

// Damaged tags that matio stepped over differently from the element walk, each loading other
// values than the file holds: array flags of other than 8 bytes or behind a stray high byte in
// their type, a data element longer than the dimensions need (a longer element, a band count
// cut, a stored type narrowed by one bit), in plain and compressed files, little- and
// big-endian. Each is refused naming the variable.
TEST(MatFileHostile, DamagedTagsAreRefusedNamingTheVariable) {
  TempDir dir;
  std::vector<float> ramp(32);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  const std::string cube = v5_matrix("cube", mxSINGLE, {4, 4, 2}, miSINGLE, le_bytes(ramp));
  const std::string longer =
      v5_matrix("cube", mxSINGLE, {4, 4, 2}, miSINGLE, le_bytes(ramp) + repeat(8, '\x01'));
  const std::string next = v5_matrix("next", mxUINT8, {4, 4}, miUINT8, repeat(16, '\x09'));
  // Offsets inside `cube`: the flags tag's type and byte count, the third dimension, the data
  // tag's type.
  constexpr size_t kFlagsType = 8, kFlagsCount = 12, kBands = 40, kDataType = 64;
  struct Case {
    std::string file;
    std::string matrix;  // the first variable, before the patch
    size_t at;           // where the patch goes in it (0: none)
    uint32_t value;
    std::string reason;
  };
  const std::string at_128 = "the variable at byte 128";
  const std::vector<Case> cases{
      {"flags_0", cube, kFlagsCount, 0, " has an array flags element of 0 bytes, not 8"},
      {"flags_4", cube, kFlagsCount, 4, " has an array flags element of 4 bytes, not 8"},
      {"flags_16", cube, kFlagsCount, 16, " has an array flags element of 16 bytes, not 8"},
      {"flags_type", cube, kFlagsType, 0x01000006,
       " stores its array flags as type 16777222, not as type 6"},
      {"longer", longer, 0, 0,
       "variable 'cube' holds 136 bytes of data where its dimensions need 128"},
      {"bands_cut", cube, kBands, 1,
       "variable 'cube' holds 128 bytes of data where its dimensions need 64"},
      {"narrowed", cube, kDataType, miSINGLE ^ 4,
       "variable 'cube' holds 128 bytes of data where its dimensions need 64"},
  };
  for (const Case& c : cases) {
    for (bool packed : {false, true}) {
      for (bool big : {false, true}) {
        SCOPED_TRACE(c.file + (packed ? " compressed" : "") + (big ? " big-endian" : ""));
        std::string matrix = big ? swap_elements(c.matrix) : c.matrix;
        if (c.at != 0) patch32(matrix, c.at, c.value, big);
        auto wrap = [&](const std::string& m) {
          if (!packed) return m;
          const std::string stream = deflate(m);
          const auto count = static_cast<uint32_t>(stream.size());
          return big ? be32(miCOMPRESSED) + be32(count) + stream : v5_compressed(m);
        };
        const std::string header = big ? big_endian(v5_header()) : v5_header();
        const std::string bytes = header + wrap(matrix) + wrap(big ? swap_elements(next) : next);
        const std::string path = (dir / (c.file + ".mat")).string();
        write_bytes(path, bytes);
        std::string reason = c.reason;
        if (reason[0] == ' ')
          reason = (packed ? "the compressed variable at byte 128" : at_128) + reason;
        expect_refused(path, reason);
      }
    }
  }
}

// A last element whose byte count runs far past the end of the file: SciPy reads a plain one
// whose variable is complete (and so does this reader), and refuses a compressed one.
TEST(MatFileHostile, LastElementWithAHugeByteCount) {
  TempDir dir;
  const std::string next = v5_matrix("next", mxUINT8, {4, 4}, miUINT8, repeat(16, '\x09'));
  const std::string cube =
      v5_matrix("cube", mxUINT16, {1, 2, 3}, miUINT16, le_bytes<uint16_t>({1, 2, 3, 4, 5, 6}));
  for (uint32_t count : {0xFFFFFFF8u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    std::string plain = v5_header() + next + cube;
    patch32(plain, 128 + next.size() + 4, count, false);
    write_bytes(dir / "plain.mat", plain);
    const auto vars = read_mat(dir / "plain.mat");
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[1].name, "cube");
    EXPECT_EQ(vars[1].data,
              MatArray::from_values<uint16_t>("cube", {1, 2, 3}, {1, 3, 5, 2, 4, 6}).data);

    std::string packed = v5_header() + next + v5_compressed(cube);
    patch32(packed, 128 + next.size() + 4, count, false);
    const std::string path = (dir / "packed.mat").string();
    write_bytes(path, packed);
    expect_refused(path,
                   "variable 'cube' ends before its compressed element does (the file is "
                   "truncated there)");
  }
}

// One flipped bit in the data of a compressed stream that inflates to the end (stored blocks:
// the bit changes a value and nothing else) is found by the stream's checksum. Flips in the
// compressed stream of a real label map either are refused or change nothing.
TEST(MatFileHostile, CompressedStreamChecksumIsVerified) {
  TempDir dir;
  std::vector<uint8_t> labels(64);
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint8_t>(i % 5);
  const std::string gt = v5_matrix("gt", mxUINT8, {8, 8}, miUINT8, le_bytes(labels));
  const std::string stored = deflate(gt, 0);
  std::string file = v5_header();
  put32(file, miCOMPRESSED);
  put32(file, static_cast<uint32_t>(stored.size()));
  file += stored;
  write_bytes(dir / "sound.mat", file);
  ASSERT_EQ(read_mat(dir / "sound.mat").size(), 1u);
  // The values sit at the end of the stored block, before the 4-byte checksum.
  file[file.size() - 4 - 7] ^= 0x04;
  const std::string path = (dir / "flipped.mat").string();
  write_bytes(path, file);
  expect_refused(path, "variable 'gt' has a damaged compressed stream (incorrect data check)");

  const fs::path map = varnak::testing::data_dir() / "label_maps" / "Indian_pines_gt.mat";
  VARNAK_REQUIRE_DATA(map);
  const std::string whole = read_bytes(map);
  const auto sound = read_mat(map.string());
  ASSERT_EQ(sound.size(), 1u);
  std::mt19937_64 rng(29);
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    std::string bytes = whole;
    const size_t at = 136 + rng() % (bytes.size() - 136);
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
    write_bytes(dir / "map.mat", bytes);
    try {
      const auto vars = read_mat(dir / "map.mat");
      ASSERT_EQ(vars.size(), 1u);
      EXPECT_EQ(vars[0].data, sound[0].data) << "flip at byte " << at;
    } catch (const InputFileError& e) {
      // Named, or (damage before the name) placed.
      const std::string message = e.what();
      EXPECT_TRUE(message.find("variable 'indian_pines_gt'") != std::string::npos ||
                  message.find("the compressed variable at byte 128") != std::string::npos)
          << message;
      ++refused;
    }
  }
  EXPECT_GT(refused, 30);
}

// What MATLAB writes and SciPy reads: dimensions stored as uint32, a name stored as UTF-8, an
// object of a classdef class (with the function workspace that comes with it) and an old-style
// object beside the numeric variables. They load as SciPy loads them,
// plain and compressed, in both byte orders; the objects are listed without data.
TEST(MatFileHostile, MatlabLayoutsLoadAsScipyLoadsThem) {
  TempDir dir;
  std::string flags;
  put32(flags, mxDOUBLE);
  put32(flags, 0);
  const std::string uint32_dims = "\x0e\0\0\0"s + std::string(4, '\0') + element(miUINT32, flags) +
                                  element(miUINT32, le_bytes<uint32_t>({2, 3})) +
                                  element(miINT8, "u32dims") +
                                  element(miDOUBLE, le_bytes<double>({1, 2, 3, 4, 5, 6}));
  const std::string utf8_name = "\x0e\0\0\0"s + std::string(4, '\0') + element(miUINT32, flags) +
                                element(miINT32, le_bytes<int32_t>({1, 3})) +
                                element(16, "utf8name") +
                                element(miINT8, le_bytes<int8_t>({-1, 0, 1}));
  // The matrix elements' byte counts.
  auto sized = [](std::string matrix) {
    const uint32_t body = static_cast<uint32_t>(matrix.size() - 8);
    std::memcpy(&matrix[4], &body, 4);
    return matrix;
  };
  const std::string reference =
      v5_matrix("", 13, {1, 6}, miUINT32, le_bytes<uint32_t>({0xDD000000u, 2, 1, 1, 1, 1}));
  std::string opaque_flags;
  put32(opaque_flags, 17);
  put32(opaque_flags, 0);
  const std::string opaque = sized("\x0e\0\0\0"s + std::string(4, '\0') +
                                   element(miUINT32, opaque_flags) + element(miINT8, "obj") +
                                   element(miINT8, "MCOS") + element(miINT8, "string") + reference);
  std::string object_flags;
  put32(object_flags, 3);
  put32(object_flags, 0);
  const std::string object =
      sized("\x0e\0\0\0"s + std::string(4, '\0') + element(miUINT32, object_flags) +
            element(miINT32, le_bytes<int32_t>({1, 1})) + element(miINT8, "old") +
            element(miINT8, "myclass") + small_element(miINT32, le_bytes<int32_t>({8})) +
            element(miINT8, "a" + std::string(7, '\0')) +
            v5_matrix("", mxDOUBLE, {1, 1}, miDOUBLE, le_bytes<double>({5})));
  const std::string workspace = v5_matrix("", mxUINT8, {1, 8}, miUINT8, "\1\2\3\4\5\6\7\x08");
  const std::vector<std::string> vars{sized(uint32_dims), sized(utf8_name), opaque, object,
                                      workspace};
  for (bool packed : {false, true}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(packed ? "compressed" : "plain") + (big ? " big-endian" : ""));
      std::string bytes = v5_header();
      if (big) bytes = big_endian(bytes);
      for (const std::string& v : vars) {
        const std::string stored = packed ? v5_compressed(v) : v;
        bytes += big ? swap_elements(stored) : stored;
      }
      const std::string path = (dir / "matlab.mat").string();
      write_bytes(path, bytes);
      const auto py = varnak::testing::run_python(numeric_lines_py, {path});
      ASSERT_EQ(py.exit_code, 0) << py.err;
      const auto loaded = read_mat(path);
      EXPECT_EQ(numeric_lines(loaded), py.out);
      EXPECT_EQ(py.out.substr(0, py.out.find('\n')),
                "u32dims float64 (2, 3) 1.0 3.0 5.0 2.0 4.0 6.0");
      ASSERT_EQ(loaded.size(), vars.size());
      EXPECT_EQ(loaded[1].name, "utf8name");
      for (size_t k : {2, 3}) {
        EXPECT_EQ(loaded[k].cls, MatClass::Object) << loaded[k].name;
        EXPECT_TRUE(loaded[k].data.empty());
      }
      EXPECT_EQ(loaded[2].describe(), "object array of shape (1,)");
      EXPECT_EQ(loaded[3].describe(), "object array of shape (1, 1)");
      EXPECT_EQ(loaded[4].name, "__function_workspace__");
    }
  }
}

// What Octave's save -v7 writes for a char array of exactly four characters in more than one
// row: a matrix element whose byte count is 4 bytes longer than its compressed stream, as a
// cell's or a field's value too (the enclosing counts 4 longer each). SciPy reads on from where
// the elements it needs end, and so does this reader for the classes it lists: the file Octave
// wrote loads as SciPy loads it, and so do hand-built ones. A stream that ends before an
// element SciPy needs is refused as before: a char array without its characters, a cell
// without its second value.
TEST(MatFileHostile, OctaveCharLayoutLoads) {
  const fs::path fixture = mat_fixtures() / "octave_char4.mat";
  const auto loaded = read_mat(fixture.string());
  std::vector<std::string> listed;
  for (const MatArray& v : loaded) listed.push_back(v.name + " " + v.describe());
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "m41 char array of shape (4, 1)", "m22 char array of shape (2, 2)",
                        "s struct array of shape (1, 1)", "c cell array of shape (1, 3)",
                        "gt double array of shape (2, 3)"}));
  const auto py = varnak::testing::run_python(numeric_lines_py, {fixture.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(numeric_lines(loaded), py.out);
  EXPECT_EQ(py.out, "gt float64 (2, 3) 0.0 1.0 2.0 2.0 1.0 0.0\n");

  constexpr uint32_t mxCELL = 1, mxCHAR = 4, miUTF8 = 16;
  // The matrix element with a byte count `extra` bytes longer than its elements.
  auto longer = [](std::string matrix, uint32_t extra) {
    uint32_t body = get32(matrix, 4) + extra;
    std::memcpy(&matrix[4], &body, 4);
    return matrix;
  };
  auto octave_char = [&](const std::string& name) {
    return longer(v5_matrix_of(name, mxCHAR, {2, 2}, small_element(miUTF8, "abcd")), 4);
  };
  const std::string seven = v5_matrix("", mxDOUBLE, {1, 1}, miDOUBLE, le_bytes<double>({7}));
  const std::string sound_gt = v5_compressed(v5_matrix("gt", mxUINT8, {1, 2}, miUINT8, "\1\2"));
  TempDir dir;
  struct Case {
    const char* what;
    std::string matrix;
    std::string refusal;  // empty: loads
  };
  const std::string ends =
      "variable 'm' ends before its matrix element does (its compressed "
      "stream ends there)";
  const Case cases[] = {
      {"a char array", octave_char("m"), ""},
      {"in a cell, before a double",
       longer(v5_matrix_of("m", mxCELL, {1, 2}, octave_char("") + seven), 4), ""},
      {"a char array without its characters", longer(v5_matrix_of("m", mxCHAR, {2, 2}, ""), 8),
       ends},
      {"a cell without its second value",
       longer(v5_matrix_of("m", mxCELL, {1, 2}, octave_char("")), 4 + seven.size()), ends},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (dir / "octave.mat").string();
    write_bytes(path, v5_header() + v5_compressed(c.matrix) + sound_gt);
    if (!c.refusal.empty()) {
      expect_refused(path, c.refusal);
      continue;
    }
    const auto vars = read_mat(path);
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].name, "m");
    EXPECT_EQ(vars[1].name, "gt");
    EXPECT_EQ(vars[1].data, (std::vector<unsigned char>{1, 2}));
  }
}

// ----- mutation fuzzing -----

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  // One to four byte-level changes anywhere in `bytes`; `may_cut` allows truncation.
  void mutate(std::string& bytes, bool may_cut) {
    static const uint32_t kWords[] = {0,          1,          0xFF,       0xFFFF,    65540,
                                      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0, 1u << 24};
    const uint64_t changes = 1 + below(4);
    for (uint64_t i = 0; i < changes && !bytes.empty(); ++i) {
      const size_t at = below(bytes.size());
      switch (below(may_cut ? 5 : 4)) {
        case 0:
          bytes[at] = static_cast<char>(below(256));
          break;
        case 1:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(8)));
          break;
        case 2: {
          const size_t word = at / 4 * 4;
          if (word + 4 <= bytes.size()) {
            const uint32_t v = kWords[below(std::size(kWords))];
            std::memcpy(&bytes[word], &v, 4);
          }
          break;
        }
        case 3:  // a small number in a little-endian field
          bytes[at] = static_cast<char>(bytes[at] + static_cast<char>(below(5)) - 2);
          break;
        default:
          bytes.resize(at);
      }
    }
  }

  // Sets one header number of one matrix of the sound v4 file `bytes` (big-endian when `big`)
  // to a value near it or an extreme one, or its type code to another one.
  void mutate_v4_header(std::string& bytes, bool big) {
    const auto matrices = v4_matrices(bytes, big);
    if (matrices.empty()) return;
    const size_t field = below(5);
    const size_t at = matrices[below(matrices.size())].first + 4 * field;
    uint32_t v = v4_header_at(bytes, at - 4 * field, big)[field];
    switch (below(6)) {
      case 0:
        v += 1;
        break;
      case 1:
        v -= 1;
        break;
      case 2:
        v = 0;
        break;
      case 3:
        v = below(2) == 0 ? 0xFFFFFFFF : 0x7FFFFFFF;
        break;
      case 4:
        v = v * 2 + 1;
        break;
      default:  // a type code: format, stored type, class
        v = static_cast<uint32_t>(1000 * below(6) + 10 * below(8) + below(4));
    }
    if (big) v = __builtin_bswap32(v);
    std::memcpy(&bytes[at], &v, 4);
  }

  // Sets the byte count of one data element of a v5 stream (its matrix elements from `begin`
  // on, and the elements inside them) to a smaller, larger or extreme value. Returns what the
  // refusal must say when that leaves a numeric part shorter than its dimensions need (in the
  // seeds every part is exactly as long as they need), a small element claiming more than 4
  // bytes, or dimensions that are not whole (their padding unchanged), "" otherwise.
  std::string mutate_size(std::string& bytes, size_t begin) {
    const std::vector<SizeField> fields = size_fields(bytes, begin);
    if (fields.empty()) return "";
    const SizeField field = fields[below(fields.size())];
    uint32_t old = 0;
    std::memcpy(&old, &bytes[field.at], field.small ? 2 : 4);
    uint32_t value = 0;
    switch (below(5)) {
      case 0:
        value = 0;
        break;
      case 1:
        value = old / 2;
        break;
      case 2:
        value = old > 0 ? old - 1 : 0;
        break;
      case 3:
        value = old + 8;
        break;
      default:
        value = 0xFFFFFFFF;
    }
    if (field.small) value = std::min<uint32_t>(value, 0xFFFF);
    std::memcpy(&bytes[field.at], &value, field.small ? 2 : 4);
    if (field.small && value > 4) return "claims " + thousands(value) + " bytes (at most 4 fit)";
    if (field.part == 1 && value % 4 != 0 && (value + 7) / 8 == (old + 7) / 8) {
      return "has a dimensions element of " + thousands(value) + " bytes";
    }
    // A complex variable's real part made longer: its imaginary part moves past the matrix.
    if (field.part == 3 && field.complex && !field.small && value > old) {
      const uint64_t rest = (uint64_t{value} + 7) / 8 * 8 - old;
      const uint64_t after = field.matrix_end - (field.at + 4 + old);
      if (rest > after) return "its imaginary data cannot be reached";
      if (after - rest < 8) return "holds 0 bytes of imaginary data";
    }
    return field.part >= 3 && value < old ? "holds " + thousands(value) + " bytes of " : "";
  }

  // Sets the stored type of one real or imaginary part of a v5 stream (as mutate_size finds
  // them) to another type, or flips one of its bits. Returns what the refusal must say when the
  // new type is not numeric, "" otherwise.
  std::string mutate_type(std::string& bytes, size_t begin) {
    std::vector<SizeField> parts = size_fields(bytes, begin);
    parts.erase(
        std::remove_if(parts.begin(), parts.end(), [](const SizeField& f) { return f.part < 3; }),
        parts.end());
    if (parts.empty()) return "";
    const SizeField field = parts[below(parts.size())];
    // A small element's type is the 2 bytes before its byte count, another's the 4 bytes.
    const size_t at = field.small ? field.at - 2 : field.at - 4;
    uint32_t type = 0;
    std::memcpy(&type, &bytes[at], field.small ? 2 : 4);
    static const uint32_t kOther[] = {0, 8, 10, 11, 14, 15, 16, 17, 18};
    type = below(2) == 0 ? type ^ (1u << below(16)) : kOther[below(std::size(kOther))];
    std::memcpy(&bytes[at], &type, field.small ? 2 : 4);
    const bool numeric = (type >= 1 && type <= 7) || type == 9 || type == 12 || type == 13;
    if (numeric) return "";
    return "stores its " + std::string(field.part == 4 ? "imaginary " : "") + "data as type " +
           std::to_string(type) + ", which is not a numeric type";
  }

  // Changes one field of a variable's header in a v5 stream (as mutate_size finds them): the
  // array flags' tag type, class, complex or logical bit, the dimensions' tag type or one
  // dimension, or the name's tag type. Returns "" (SciPy's reading is the oracle).
  std::string mutate_header(std::string& bytes, size_t begin) {
    std::vector<SizeField> fields = size_fields(bytes, begin);
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [](const SizeField& f) { return f.part < 0 || f.part > 2; }),
                 fields.end());
    if (fields.empty()) return "";
    const SizeField field = fields[below(fields.size())];
    const size_t type_at = field.small ? field.at - 2 : field.at - 4;
    auto set = [&](size_t at, uint32_t v, size_t n) {
      if (at + n <= bytes.size()) std::memcpy(&bytes[at], &v, n);
    };
    static const uint32_t kTypes[] = {1, 2, 5, 6, 9, 16, 6 | 1u << 24, 5 | 1u << 16};
    const uint32_t type = kTypes[below(std::size(kTypes))];
    switch (field.part) {
      case 0:  // the array flags
        if (below(3) == 0) {
          set(type_at, type, field.small ? 2 : 4);
        } else if (!field.small && field.at + 8 <= bytes.size()) {
          uint32_t flags = get32(bytes, field.at + 4);
          flags = below(2) == 0 ? (flags & ~0xFFu) | static_cast<uint32_t>(below(20))
                                : flags ^ (below(2) == 0 ? 0x0200u : 0x0800u);
          set(field.at + 4, flags, 4);
        }
        break;
      case 1:  // the dimensions
        if (below(3) == 0 || field.small) {
          set(type_at, type, field.small ? 2 : 4);
        } else {
          const uint32_t count = get32(bytes, field.at);
          if (count < 4) break;
          const size_t at = field.at + 4 + below(count / 4) * 4;
          if (at + 4 > bytes.size()) break;
          const uint32_t d = get32(bytes, at);
          static const uint32_t kSpecial[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
          const uint32_t value = below(2) == 0 ? kSpecial[below(std::size(kSpecial))]
                                               : d + static_cast<uint32_t>(below(5)) - 2;
          set(at, below(4) == 0 ? d * 2 : value, 4);
        }
        break;
      default:  // the name
        set(type_at, type, field.small ? 2 : 4);
    }
    return "";
  }

  // What a cut of a compressed variable's stream must do: the refusal's words, or (`loads`)
  // the seed's values when it lands past the variable's data.
  struct CutEffect {
    std::string must_say;
    bool loads = false;
  };

  // Cuts the inflated matrix element `inner` (of a sound seed) at a random byte, half of the
  // time one of its last 12 (about where its data end).
  CutEffect cut(std::string& inner) {
    const size_t at = below(2) == 0 ? below(inner.size())
                                    : inner.size() - 1 - below(std::min<size_t>(inner.size(), 12));
    CutEffect effect;
    // The real and imaginary parts: where their tags are, where their data start and end.
    struct Part {
      size_t tag, begin, end;
    };
    std::vector<Part> parts;
    for (const SizeField& f : size_fields(inner, 0)) {
      if (f.part < 3) continue;
      const size_t tag = f.small ? f.at - 2 : f.at - 4;
      const size_t begin = f.small ? tag + 4 : tag + 8;
      uint32_t count = 0;
      std::memcpy(&count, &inner[f.at], f.small ? 2 : 4);
      parts.push_back({tag, begin, begin + count});
    }
    inner.resize(at);
    if (parts.empty() || at < parts.front().tag) return effect;  // refused, for whatever reason
    for (const Part& part : parts) {
      if (at < part.tag) break;  // between the real part and the imaginary one
      if (at < part.tag + 8) return {"holds 0 bytes of ", false};
      if (at < part.end) return {"holds " + thousands(at - part.begin) + " bytes of ", false};
    }
    if (at < parts.back().end) return {"holds 0 bytes of ", false};
    effect.loads = true;
    return effect;
  }

  // For compressed v5 files: `change` goes into one variable's inflated bytes, which are
  // deflated again, so that matio sees a sound stream with damaged contents. Returns what
  // `change` returns; nothing when there is no such variable.
  template <typename Change>
  auto change_inside(std::string& file, Change&& change) -> std::optional<decltype(change(file))> {
    std::vector<std::pair<size_t, size_t>> spans;  // (offset, total size) of compressed elements
    for (size_t off = 128; off + 8 <= file.size();) {
      uint32_t type = 0, size = 0;
      std::memcpy(&type, &file[off], 4);
      std::memcpy(&size, &file[off + 4], 4);
      if (type != miCOMPRESSED || off + 8 + size > file.size()) return std::nullopt;
      spans.emplace_back(off, 8 + size);
      off += 8 + size;
    }
    if (spans.empty()) return std::nullopt;
    const auto [off, size] = spans[below(spans.size())];
    std::string inner = inflate(file.substr(off + 8, size - 8));
    if (inner.empty()) return std::nullopt;
    auto result = change(inner);
    file = file.substr(0, off) + v5_compressed(inner) + file.substr(off + size);
    return result;
  }

 private:
  // A byte count field of a data element: where it is, whether it is a small element's (2
  // bytes) and which element of its matrix it belongs to (-1: the matrix element itself; 0 to
  // 4: flags, dimensions, name, real part, imaginary part); whether that matrix is complex and
  // where it ends.
  struct SizeField {
    size_t at;
    bool small;
    int part;
    bool complex = false;
    size_t matrix_end = 0;
  };
  static std::vector<SizeField> size_fields(const std::string& bytes, size_t begin) {
    std::vector<SizeField> out;
    for (size_t off = begin; off + 8 <= bytes.size();) {
      uint32_t type = 0, size = 0;
      std::memcpy(&type, &bytes[off], 4);
      std::memcpy(&size, &bytes[off + 4], 4);
      if (type != miMATRIX) break;
      const size_t end = std::min<size_t>(bytes.size(), off + 8 + size);
      const bool complex = off + 20 <= end && (get32(bytes, off + 16) & kComplex) != 0;
      out.push_back({off + 4, false, -1, complex, end});
      int part = 0;
      for (size_t at = off + 8; at + 8 <= end; ++part) {
        uint32_t first = 0, count = 0;
        std::memcpy(&first, &bytes[at], 4);
        std::memcpy(&count, &bytes[at + 4], 4);
        const bool small = (first >> 16) != 0;
        out.push_back({small ? at + 2 : at + 4, small, part, complex, end});
        at += small ? 8 : 8 + (size_t{count} + 7) / 8 * 8;
      }
      off = end;  // as matio steps: 8 + byte count
    }
    return out;
  }

  std::mt19937_64 rng_;
};

// A matrix element (of a sound little-endian file) whose name element holds the name and
// 70,000 NUL bytes after it.
std::string with_long_name(const std::string& matrix) {
  std::string body;
  int index = 0;
  for (size_t at = 8; at + 8 <= matrix.size(); ++index) {
    const uint32_t first = get32(matrix, at);
    const bool small = (first >> 16) != 0;
    const size_t size = small ? 8 : 8 + (size_t{get32(matrix, at + 4)} + 7) / 8 * 8;
    if (index == 2) {
      const std::string name =
          small ? matrix.substr(at + 4, first >> 16) : matrix.substr(at + 8, get32(matrix, at + 4));
      body += element(miINT8, name + repeat(70000, '\0'));
    } else {
      body += matrix.substr(at, size);
    }
    at += size;
  }
  std::string out;
  put32(out, miMATRIX);
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// The sound v5 file `file` with every variable's name padded to 70,000 bytes.
std::string with_long_names(const std::string& file) {
  std::string out = file.substr(0, 128);
  for (size_t at = 128; at + 8 <= file.size();) {
    const uint32_t type = get32(file, at), size = get32(file, at + 4);
    const std::string body = file.substr(at + 8, size);
    out += type == miCOMPRESSED ? v5_compressed(with_long_name(inflate(body)))
                                : with_long_name(file.substr(at, 8 + size));
    at += 8 + size;
  }
  return out;
}

struct Seed {
  std::string name;
  std::string bytes;
  bool compressed_v5;
  bool sound = true;  // false for the damaged files found earlier, mutated further
  bool v5 = false;    // sound v5, compressed or not: its size fields are mutated too
  bool v4 = false;    // sound v4: its header numbers are mutated too
  bool big = false;   // big-endian (v4)
  bool v73 = false;   // sound v7.3: compared with h5py's reading
};

std::vector<Seed> seed_files(const TempDir& dir) {
  std::vector<uint16_t> cube(6 * 5 * 4);
  for (size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<uint16_t>(100 + i);
  std::vector<uint8_t> gt(30);
  for (size_t i = 0; i < gt.size(); ++i) gt[i] = static_cast<uint8_t>(i % 4);
  const std::vector<MatArray> vars{MatArray::from_values("cube", {6, 5, 4}, cube),
                                   MatArray::from_values("gt", {6, 5}, gt)};
  std::vector<Seed> seeds;
  for (auto [name, format] : {std::pair{"v5", MatFormat::V5},
                              std::pair{"v5 compressed", MatFormat::V5Compressed},
                              std::pair{"v7.3", MatFormat::V73}}) {
    write_mat(dir / "seed.mat", vars, format);
    seeds.push_back({name, read_bytes(dir / "seed.mat"), format == MatFormat::V5Compressed, true,
                     format != MatFormat::V73, false, false, format == MatFormat::V73});
  }
  // A v7.3 file as h5py writes it: chunks (some never written), a class in a variable-length
  // string, a dataset without a class, a cell and its references.
  if (have_h5py()) {
    seeds.push_back({"v7.3 h5py", read_bytes(write_h5py_scene(dir)), false, true, false, false,
                     false, true});
  }
  // Data in small elements, and a complex variable.
  const std::string one = v5_matrix_of("one", mxUINT16, {1, 1}, small_element(miUINT16, "*\0"s));
  const std::string z = v5_matrix_of("z", mxDOUBLE, {1, 2},
                                     element(miDOUBLE, repeat(16, '\x01')) +
                                         small_element(miINT8, "\x01\x02"),
                                     kComplex);
  seeds.push_back({"v5 small elements", v5_header() + one + z, false, true, true});
  // Names padded to 70,000 bytes, which the walk follows to the data.
  seeds.push_back({"v5 long names", with_long_names(seeds[0].bytes), false, true, true});
  seeds.push_back({"v5 compressed long names", with_long_names(seeds[1].bytes), true, true, true});
  // A first variable whose element's byte count leaves out 4 bytes of its padding: matio finds
  // the next one 8 + byte count bytes on, and so must the walk.
  std::string unpadded = v5_matrix("a", mxUINT8, {1, 9}, miUINT8, "123456789");
  unpadded.resize(unpadded.size() - 4);
  const uint32_t unpadded_count = static_cast<uint32_t>(unpadded.size() - 8);
  std::memcpy(&unpadded[4], &unpadded_count, 4);
  seeds.push_back(
      {"v5 unpadded", v5_header() + unpadded + seeds[0].bytes.substr(128), false, true, true});
  std::vector<double> cube2d(30 * 4), labels(30);
  for (size_t i = 0; i < cube2d.size(); ++i) cube2d[i] = 100.0 + static_cast<double>(i);
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<double>(i % 4);
  // v4: doubles, a name without its NUL, a uint8 map; the files of SciPy and Octave, the one in
  // big-endian order.
  std::string gt_bytes;
  for (size_t i = 0; i < gt.size(); ++i) gt_bytes += static_cast<char>(gt[i]);
  seeds.push_back({"v4",
                   v4_matrix("cube", 30, 4, cube2d) + v4_matrix("labels", 6, 5, labels) +
                       v4_raw(50, 6, 5, 0, "gt", gt_bytes),
                   false, true, false, true});
  const std::string scipy_v4 = read_bytes(mat_fixtures() / "scipy_v4.mat");
  seeds.push_back({"v4 scipy", scipy_v4, false, true, false, true});
  seeds.push_back({"v4 scipy big-endian", v4_big_endian(scipy_v4), false, true, false, true, true});
  seeds.push_back(
      {"v4 octave", read_bytes(mat_fixtures() / "octave_v4.mat"), false, true, false, true});
  for (const char* found : {"v5_dims_overflow.mat", "v73_damaged_segv.mat"}) {
    if (fs::exists(fuzz_dir() / found)) {
      seeds.push_back({found, read_bytes(fuzz_dir() / found), false, /*sound=*/false});
    }
  }
  return seeds;
}

// A reference reader's reading of each file argv[1], argv[2], ... variable by variable, going
// on past a variable it cannot read: a line "F <index>" per file, then "V <name in hex> <numeric
// line without the name>" per real numeric variable it reads (as numeric_lines prints it) and "X <name>" per variable it
// refuses; "S" where it cannot step to the next variable, "C" where the reader itself crashes on
// the file or spends more than 30 s on it (the files are read in a child process, started again
// after the file that crashed it: HDF5 1.10 loops without end on some damaged global heaps).
// The script is this beginning, the reader's `read(path, out)`, and this end.
const char* const reference_begin_py = R"(
import os, signal, sys, warnings, numpy as np
warnings.simplefilter('ignore')
def line(v):
    text = [repr(float(x)) if v.dtype.kind == 'f' else str(int(x)) for x in v.flatten()]
    kind = 'uint8' if v.dtype.kind == 'b' else v.dtype.name
    return ' '.join([kind, str(v.shape)] + text)
)";
const char* const reference_end_py = R"(
files = sys.argv[1:]
first = 0
while first < len(files):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        out = os.fdopen(w, 'w', encoding='latin1')  # names as the bytes they are
        for index in range(first, len(files)):
            print('F', index, file=out, flush=True)
            signal.alarm(30)
            try:
                read(files[index], out)
            except Exception:
                print('S', file=out, flush=True)
            signal.alarm(0)
        os._exit(0)
    os.close(w)
    last = first
    with os.fdopen(r, 'rb') as answer:
        for text in answer:
            sys.stdout.buffer.write(text)
            if text.startswith(b'F '):
                last = int(text[2:])
    sys.stdout.flush()
    if os.waitpid(pid, 0)[1] == 0:
        break
    print('C', flush=True)
    first = last + 1
)";

// SciPy's loadmat of a v4 or v5 file, each as the version SciPy takes it for (a v5 file in
// MATLAB's classes, a v4 file in its stored types).
const char* const scipy_read_py = R"(
from scipy.io.matlab._mio4 import MatFile4Reader
from scipy.io.matlab._mio5 import MatFile5Reader
from scipy.io.matlab._miobase import _get_matfile_version
def read(path, out):
    with open(path, 'rb') as f:
        v4 = _get_matfile_version(f)[0] == 0
        if v4:
            reader = MatFile4Reader(f)
            reader.initialize_read()
            f.seek(0)
        else:
            reader = MatFile5Reader(f, mat_dtype=True)
            reader.initialize_read()
            reader.read_file_header()
        while not reader.end_of_stream():
            start = reader.mat_stream.tell()
            hdr, next_position = reader.read_var_header()
            if next_position <= start:  # a negative size (v4) would step back without end
                print('S', file=out, flush=True)
                break
            if v4:
                name = hdr.name.decode('latin1')
            else:
                name = '' if hdr.name is None else hdr.name.decode('latin1').split('\0')[0]
            try:
                v = reader.read_var_array(hdr, process=name != '' or v4)
                if isinstance(v, np.ndarray) and type(v) is np.ndarray and v.dtype.kind in 'biuf':
                    print('V', name.encode('latin1').hex(), line(v), file=out, flush=True)
            except Exception:
                print('X', name, file=out, flush=True)
            reader.mat_stream.seek(next_position)
)";

// h5py's reading of a v7.3 file: each top-level dataset whose MATLAB_class (a string, up to its
// first NUL, a space-padded one without its padding) names a numeric or logical class, in
// MATLAB's order of dimensions, converted to its class as NumPy converts (a floating-point value
// that an integer class cannot hold refuses the variable); an empty array's marker, a complex
// dataset and other objects are passed over.
const char* const h5py_read_py = R"(
import h5py
CLASSES = {c: c for c in ['int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64',
                          'uint64']}
CLASSES.update(double='float64', single='float32', logical='uint8')
def class_of(obj):
    try:
        attr = h5py.h5a.open(obj.id, b'MATLAB_class')
        kind = attr.get_type()
        if not isinstance(kind, h5py.h5t.TypeStringID) or attr.get_space().get_simple_extent_npoints() != 1:
            return None
        if not kind.is_variable_str() and kind.get_size() > 256:
            return None
        v = obj.attrs['MATLAB_class']
        if isinstance(v, np.ndarray):
            v = v.reshape(-1)[0]
        if isinstance(v, str):
            v = v.encode('utf-8')
        v = bytes(v).split(b'\0')[0]
        if not kind.is_variable_str() and kind.get_strpad() == h5py.h5t.STR_SPACEPAD:
            v = v.rstrip(b' ')
        return v.decode('latin1')
    except Exception:
        return None
def read(path, out):
    with h5py.File(path, 'r') as f:
        for key in sorted(f.id.__iter__()):  # the names' bytes, in HDF5's order
            name = key.decode('latin1')
            if key in (b'#refs#', b'#subsystem#'):
                continue
            try:
                obj = f[key]
                if not isinstance(obj, h5py.Dataset):
                    continue
                cls = class_of(obj)
                if cls not in CLASSES:
                    continue
                if 'MATLAB_empty' in obj.attrs and int(np.asarray(obj.attrs['MATLAB_empty']).reshape(-1)[0]) != 0:
                    continue
                if obj.dtype.names is not None:
                    continue
                target = np.dtype(CLASSES[cls])
                v = obj[()]
                if isinstance(v, h5py.Empty):
                    v = np.zeros((0,), target)
                if cls == 'logical':
                    v = (v != 0).astype(target)
                elif v.dtype.kind == 'f' and target.kind in 'iu':
                    t = np.trunc(v)
                    limits = np.iinfo(target)
                    if not np.all(np.isfinite(v)) or np.any(t < limits.min) or np.any(t > limits.max):
                        print('X', name, file=out, flush=True)
                        continue
                v = np.asarray(v).astype(target).T
                print('V', name.encode('latin1').hex(), line(v), file=out, flush=True)
            except Exception:
                print('X', name, file=out, flush=True)
)";

// What a reference reader reads of each file: its numeric variables' lines by name (the last
// one of a name) and whether it crashed on it.
struct ScipyReading {
  std::map<std::string, std::string> numeric;
  bool crashed = false;
};
// The reading of `paths` by the reader `read_py` (scipy_read_py, h5py_read_py).
std::vector<ScipyReading> reference_readings(const char* read_py,
                                             const std::vector<std::string>& paths) {
  std::vector<ScipyReading> out(paths.size());
  const auto py = varnak::testing::run_python(
      std::string(reference_begin_py) + read_py + reference_end_py, paths);
  EXPECT_EQ(py.exit_code, 0) << py.err;
  size_t current = 0;
  std::istringstream lines(py.out);
  for (std::string text; std::getline(lines, text);) {
    if (text.rfind("F ", 0) == 0) {
      current = std::stoul(text.substr(2));
    } else if (text.rfind("V ", 0) == 0) {
      const size_t end = text.find(' ', 2);
      std::string name;
      for (size_t k = 2; k + 1 < end; k += 2) {
        name += static_cast<char>(std::stoi(text.substr(k, 2), nullptr, 16));
      }
      out.at(current).numeric[name] = text.substr(end + 1);
    } else if (text == "C") {
      out.at(current).crashed = true;
    }
  }
  return out;
}

// A v7.3 scene as h5py writes it loads as h5py reads it: its cube (class in a variable-length
// string), its label map (unwritten chunks read as the fill value) and its logical array hold
// h5py's values; the dataset without a class and the cell of names are listed with their shape.
// A dataset compressed with a filter this HDF5 lacks (lzf) is refused naming the variable.
TEST(MatFileHostile, H5pyWrittenFilesLoadAsH5pyReadsThem) {
  if (!have_h5py()) GTEST_SKIP() << "python3 has no h5py (Debian: python3-h5py)";
  TempDir dir;
  const std::string path = write_h5py_scene(dir);
  const auto vars = read_mat(path);
  std::vector<std::string> listing;
  for (const MatArray& v : vars) listing.push_back(v.name + ": " + v.describe());
  EXPECT_EQ(listing,
            (std::vector<std::string>{
                "cube: uint16 array of shape (6, 5, 4)", "flags: logical array of shape (3, 1)",
                "gt: uint8 array of shape (6, 5)", "names: cell array of shape (1, 3)",
                "wavelengths: object array of shape (4,)"}));
  const auto h5py = reference_readings(h5py_read_py, {path});
  ASSERT_EQ(h5py.size(), 1u);
  EXPECT_EQ(h5py[0].numeric.size(), 3u);
  for (const MatArray& v : vars) {
    if (!v.is_numeric()) continue;
    SCOPED_TRACE(v.name);
    const auto theirs = h5py[0].numeric.find(v.name);
    ASSERT_NE(theirs, h5py[0].numeric.end());
    EXPECT_EQ(numeric_lines({v}), v.name + " " + theirs->second + "\n");
  }
  // The fill value where no chunk was written: MATLAB's last three columns.
  EXPECT_EQ(vars[2].data,
            (std::vector<unsigned char>{0, 2, 9, 9, 9, 1, 3, 9, 9, 9, 2, 0, 9, 9, 9,
                                        3, 1, 9, 9, 9, 0, 2, 9, 9, 9, 1, 3, 9, 9, 9}));

  write_h5py_scene(dir, "lzf");
  expect_refused(path,
                 "variable 'cube' is compressed with a filter that this HDF5 library lacks ('lzf', "
                 "filter 32000)");
}

// A class name in a variable-length string whose global heap is damaged (its free space
// declared 256 bytes short; HDF5 1.10 then looks for the next object without end, and so does
// h5py) is refused as a damaged file within a CPU budget of its own, long before the reader's
// time limit (here 40 s, where the reader's own CPU limit is 60 s).
TEST(MatFileHostile, DamagedGlobalHeapIsRefusedWithinItsOwnBudget) {
  if (!have_h5py()) GTEST_SKIP() << "python3 has no h5py (Debian: python3-h5py)";
  TempDir dir;
  const std::string path = write_h5py_scene(dir);
  std::string bytes = read_bytes(path);
  // The heap holds "uint16", "cell" and "logical" (each padded to 8 bytes), then its free space:
  // an object header of 8 bytes and its size.
  const size_t last = bytes.find("logical"s + '\0', bytes.find("GCOL"));
  ASSERT_NE(last, std::string::npos);
  uint64_t free_space = 0;
  std::memcpy(&free_space, &bytes[last + 16], 8);
  ASSERT_GT(free_space, 256u);
  const uint64_t short_by = free_space - 256;
  std::memcpy(&bytes[last + 16], &short_by, 8);
  write_bytes(path, bytes);
  struct Restore {
    ~Restore() { varnak::datasets::detail::set_mat_reader_for_testing("", 0); }
  } restore;
  varnak::datasets::detail::set_mat_reader_for_testing("", 40);
  expect_refused(path, "the file is damaged");
}

// Every mutant of every seed: a valid result (data consistent with the shapes, in proportion
// to the file; a damaged name may come back empty, as SciPy would read it) or a refusal naming the
// file (utils::InputFileError); never a signal, never another exception (the reader's own failure,
// a sanitizer's report say, is a std::runtime_error). A mutant of a sound v4 or v5 seed
// that loads gives each numeric variable exactly the values that SciPy reads for it (the last one
// of a name, as the scene loader takes it), unless SciPy crashes on the file.
TEST(MatFileHostile, MutationFuzz) {
  limit_address_space(4 * kGiB);
  const uint64_t cases = env_number("VARNAK_MAT_FUZZ_CASES", 400);
  const uint64_t first_seed = env_number("VARNAK_MAT_FUZZ_SEED", 20240613);
  const char* keep = std::getenv("VARNAK_MAT_FUZZ_KEEP");
  TempDir dir;
  const std::string path = (dir / "case.mat").string();
  for (const Seed& seed : seed_files(dir)) {
    SCOPED_TRACE(seed.name);
    write_bytes(path, seed.bytes);
    std::vector<MatArray> seed_vars;
    if (seed.sound) {
      seed_vars = read_mat(path);
      ASSERT_GE(seed_vars.size(), 2u);
    }
    struct Mutant {
      std::string bytes;
      // What the refusal of a mutant with a numeric part that cannot be read must say.
      std::string must_say;
      // A cut past the data: the mutant loads the seed's values.
      bool must_load = false;
    };
    std::vector<Mutant> mutants(cases);
    uint64_t short_parts = 0, cuts = 0, cuts_past_data = 0;
    for (uint64_t i = 0; i < cases; ++i) {
      Mutator mutator(first_seed * 1000003 + i * 7919 + std::hash<std::string>{}(seed.name));
      std::string& bytes = mutants[i].bytes;
      std::string& must_say = mutants[i].must_say;
      bytes = seed.bytes;
      const uint64_t way = mutator.below(7);
      if (seed.v5 && (way <= 1 || way == 6)) {
        auto change = [&](std::string& inner, size_t begin) {
          return way == 0   ? mutator.mutate_size(inner, begin)
                 : way == 1 ? mutator.mutate_type(inner, begin)
                            : mutator.mutate_header(inner, begin);
        };
        must_say =
            seed.compressed_v5
                ? mutator.change_inside(bytes, [&](std::string& inner) { return change(inner, 0); })
                      .value_or("")
                : change(bytes, 128);
      } else if (seed.v4 && way <= 2) {
        mutator.mutate_v4_header(bytes, seed.big);
      } else if (seed.compressed_v5 && way == 2) {
        // One variable's stream cut short (deflated again, so that it ends cleanly), and
        // nothing else changed.
        const auto effect =
            mutator.change_inside(bytes, [&](std::string& inner) { return mutator.cut(inner); });
        ASSERT_TRUE(effect.has_value());
        must_say = effect->must_say;
        mutants[i].must_load = effect->loads;
        ++cuts;
        if (effect->loads) ++cuts_past_data;
        if (!effect->loads && must_say.empty())
          must_say = "'" + path + "'";  // refused all the same
      } else if (!(seed.compressed_v5 && way == 3 &&
                   mutator.change_inside(bytes, [&](std::string& inner) {
                     mutator.mutate(inner, /*may_cut=*/mutator.below(4) == 0);
                     return std::string();
                   }))) {
        mutator.mutate(bytes, /*may_cut=*/mutator.below(8) == 0);
      }
      if (!must_say.empty()) ++short_parts;
    }
    // The reference's reading of the mutants of a sound seed (SciPy's of a v4 or v5 file, h5py's of a
    // v7.3 one), taken before any is read here.
    std::vector<ScipyReading> scipy;
    const char* reference = seed.v73 ? "h5py" : "SciPy";
    if (seed.sound && (seed.v5 || seed.v4 || (seed.v73 && have_h5py()))) {
      std::vector<std::string> files;
      for (uint64_t i = 0; i < cases; ++i) {
        files.push_back((dir / ("mutant_" + std::to_string(i) + ".mat")).string());
        write_bytes(files.back(), mutants[i].bytes);
      }
      scipy = reference_readings(seed.v73 ? h5py_read_py : scipy_read_py, files);
    }
    uint64_t loaded = 0, refused = 0, damaged = 0, other = 0, compared = 0, scipy_crashed = 0;
    for (uint64_t i = 0; i < cases; ++i) {
      const std::string& bytes = mutants[i].bytes;
      const std::string& must_say = mutants[i].must_say;
      const bool must_load = mutants[i].must_load;
      write_bytes(path, bytes);
      std::string failure;
      try {
        const auto vars = read_mat(path);
        uint64_t total = 0;
        for (const MatArray& v : vars) {
          const uint64_t expected =
              v.is_numeric() ? static_cast<uint64_t>(v.numel()) * element_size(v.cls) : 0;
          if (v.data.size() != expected) failure = "data do not match the shape of " + v.name;
          total += v.data.size();
        }
        if (total > 8 * 1032 * bytes.size() + 4096 * vars.size()) failure = "data out of proportion";
        if (!must_say.empty()) failure = "a variable whose data cannot be read was loaded";
        if (must_load) {
          bool same = vars.size() == seed_vars.size();
          for (size_t k = 0; same && k < vars.size(); ++k) {
            same = vars[k].name == seed_vars[k].name && vars[k].shape == seed_vars[k].shape &&
                   vars[k].data == seed_vars[k].data;
          }
          if (!same) failure = "a stream cut past the data loaded other values";
        }
        if (!scipy.empty() && scipy[i].crashed) ++scipy_crashed;
        if (!scipy.empty() && !scipy[i].crashed) {
          // The last variable of each name, as a mapping holds them.
          std::map<std::string, const MatArray*> last;
          for (const MatArray& v : vars) last[v.name] = &v;
          for (const auto& [name, var] : last) {
            std::string ours = numeric_lines({*var});
            if (ours.empty()) continue;
            ours.erase(0, name.size() + 1);
            ++compared;
            const auto theirs = scipy[i].numeric.find(name);
            if (theirs == scipy[i].numeric.end()) {
              failure = "variable '" + name + "' loaded, which " + reference + " does not read";
            } else if (ours != theirs->second + "\n") {
              failure = "variable '" + name + "' loaded as\n  " + ours + "where " + reference +
                        " reads\n  " + theirs->second;
            }
          }
        }
        ++loaded;
      } catch (const InputFileError& e) {
        const std::string message = e.what();
        if (must_load) failure = "a stream cut past the data was refused: " + message;
        if (message.find("'" + path + "'") == std::string::npos) failure = "error without the file: " + message;
        if (!must_say.empty() && message.find(must_say) == std::string::npos) {
          failure = "\"" + must_say + "\" missing in: " + message;
        }
        static const char* const kRefusals[] = {" declare",
                                                " holds ",
                                                " stores its ",
                                                " claims ",
                                                " dimensions element",
                                                " ends ",
                                                " array flags ",
                                                " compressed stream",
                                                " after its data",
                                                " dimension of ",
                                                " type code ",
                                                " stores its numbers ",
                                                " matrix class ",
                                                " imaginary flag ",
                                                " a name of ",
                                                " sparse matrix ",
                                                " chunk",
                                                " filter "};
        if (std::any_of(std::begin(kRefusals), std::end(kRefusals), [&](const char* words) {
              return message.find(words) != std::string::npos;
            })) {
          ++refused;
        } else if (message.find("the file is damaged") != std::string::npos) {
          ++damaged;
        } else {
          ++other;
        }
      } catch (const std::exception& e) {
        failure = std::string("unexpected exception: ") + e.what();
      }
      if (!failure.empty()) {
        ADD_FAILURE() << seed.name << " case " << i << " (seed " << first_seed << "): " << failure;
        if (keep != nullptr) {
          fs::create_directories(keep);
          write_bytes(fs::path(keep) / (seed.name + "_" + std::to_string(first_seed) +
                                        "_" + std::to_string(i) + ".mat"),
                      bytes);
        }
      }
    }
    std::cout << seed.name << ": " << cases << " mutants, " << loaded << " loaded, " << refused
              << " refused for their sizes or layout, " << damaged << " faulted the reader, "
              << other << " other errors; " << short_parts << " with a part that cannot be read, "
              << cuts << " with a stream cut short (" << cuts_past_data << " past the data); "
              << compared << " variables compared with " << reference << "'s (" << scipy_crashed
              << " loaded where " << reference << " crashes)\n";
    // The mutants of a sound file reach both sides: some still load, some are rejected.
    if (seed.sound) {
      EXPECT_GT(loaded, 0u);
      EXPECT_GT(refused + damaged + other, 0u);
    }
    if (!scipy.empty()) EXPECT_GT(compared, 0u);
  }
}

}  // namespace
