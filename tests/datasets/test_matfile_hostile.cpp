// Damaged and hostile .mat files: declared sizes that the file cannot back, faults inside matio
// and HDF5, and a seeded mutation fuzz test of read_mat. Every case must end in a valid result
// or a runtime_error naming the file; a signal would end this process and fail the run.
//
// The fuzz test mutates small v4, v5, compressed v5 and v7.3 files written here, and the two
// damaged files of ../shared/fuzz when present (their mutants reach the libraries' faults).
// It runs a few thousand cases by default; bench/fuzz_mat.sh runs the same test
// longer through these environment variables:
//   VARNAK_MAT_FUZZ_CASES  mutants per seed file (default 400)
//   VARNAK_MAT_FUZZ_SEED   first seed (default 20240613)
//   VARNAK_MAT_FUZZ_KEEP   a directory that receives every failing input
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "support/matfixture.h"
#include "support/testsupport.h"
#include "varnak/datasets/matfile.h"
#include "varnak/utils/pytext.h"

namespace {

namespace fs = std::filesystem;
using varnak::datasets::MatArray;
using varnak::datasets::MatClass;
using varnak::datasets::MatFormat;
using varnak::datasets::read_mat;
using varnak::datasets::write_mat;
using varnak::testing::TempDir;
using varnak::utils::thousands;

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

constexpr uint32_t miINT8 = 1, miUINT8 = 2, miUINT16 = 4, miINT32 = 5, miUINT32 = 6,
                   miDOUBLE = 9, miMATRIX = 14, miCOMPRESSED = 15;
constexpr uint32_t mxDOUBLE = 6, mxUINT8 = 9, mxUINT16 = 11;

std::string v5_header() {
  std::string out = "MATLAB 5.0 MAT-file, written by the varnak tests";
  out.resize(116, ' ');
  out.append(8, '\0');
  out += '\x00';
  out += '\x01';  // version 0x0100
  out += "IM";    // little endian
  return out;
}

// A miMATRIX element of class `mx_class` whose data `data` are stored as `mi_type`.
std::string v5_matrix(const std::string& name, uint32_t mx_class, const std::vector<uint32_t>& dims,
                      uint32_t mi_type, const std::string& data) {
  std::string flags;
  put32(flags, mx_class);
  put32(flags, 0);
  std::string dim_bytes;
  for (uint32_t d : dims) put32(dim_bytes, d);
  const std::string body = element(miUINT32, flags) + element(miINT32, dim_bytes) +
                           element(miINT8, name) + element(mi_type, data);
  std::string out;
  put32(out, miMATRIX);
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string deflate(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9),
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

// A MATLAB 4 matrix of doubles (little endian, full, real); `values` column-major.
std::string v4_matrix(const std::string& name, uint32_t rows, uint32_t cols,
                      const std::vector<double>& values) {
  std::string out;
  put32(out, 0);  // MOPT: little endian, double, full matrix
  put32(out, rows);
  put32(out, cols);
  put32(out, 0);
  put32(out, static_cast<uint32_t>(name.size() + 1));
  out += name;
  out += '\0';
  out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
  return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) { return varnak::testing::read_text(path); }

std::string repeat(size_t n, char c) { return std::string(n, c); }

std::string error_of(const std::string& path) {
  try {
    read_mat(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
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

fs::path fuzz_dir() { return varnak::testing::data_dir().parent_path() / "fuzz"; }

// ----- declared sizes -----

// The file builders make sound files; read back, they give the values written. The double
// array stored as bytes (as MATLAB stores small integers) declares eight times the bytes it
// takes in the file, and the zero array deflates nearly a thousandfold: both are sound.
TEST(MatFileHostile, HandBuiltSoundFilesLoad) {
  TempDir dir;
  const std::string cube_data("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00", 12);
  const std::string cube = v5_matrix("cube", mxUINT16, {1, 2, 3}, miUINT16, cube_data);
  const std::string bytes_as_double = v5_matrix("wide", mxDOUBLE, {1, 2000}, miUINT8,
                                                repeat(2000, '\x07'));
  const std::string zeros = v5_matrix("zeros", mxUINT8, {1000, 1000}, miUINT8,
                                      repeat(1000000, '\0'));
  write_bytes(dir / "plain.mat", v5_header() + cube + bytes_as_double);
  write_bytes(dir / "packed.mat", v5_header() + v5_compressed(cube) + v5_compressed(zeros));
  write_bytes(dir / "v4.mat", v4_matrix("m", 2, 3, {1, 2, 3, 4, 5, 6}));
  ASSERT_LT(fs::file_size(dir / "plain.mat"), 16000u);
  ASSERT_LT(fs::file_size(dir / "packed.mat") * 800, 1000000u);

  const auto plain = read_mat(dir / "plain.mat");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].shape, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(plain[0].cls, MatClass::UInt16);
  // Column-major 1..6 over (1, 2, 3) is row-major 1 3 5 2 4 6.
  EXPECT_EQ(plain[0].data, MatArray::from_values<uint16_t>("cube", {1, 2, 3}, {1, 3, 5, 2, 4, 6}).data);
  EXPECT_EQ(plain[1].cls, MatClass::Double);
  EXPECT_EQ(plain[1].data, MatArray::from_values("wide", {1, 2000}, std::vector<double>(2000, 7.0)).data);

  const auto packed = read_mat(dir / "packed.mat");
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[0].data, plain[0].data);
  EXPECT_EQ(packed[1].data, std::vector<unsigned char>(1000000, 0));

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
    EXPECT_EQ(error_of(path), "cannot read '" + path + "': " + message);
  }
}

// A v7.3 dataset that declares 10 GB and has no storage: HDF5 would hand out its fill value.
TEST(MatFileHostile, ImplausibleV73DatasetIsRefused) {
  limit_address_space(4 * kGiB);
  TempDir dir;
  // matio's own v7.3 header (the first 128 bytes of the 512-byte user block).
  write_mat(dir / "model.mat", {varnak::testing::ramp("x", {2, 2})}, MatFormat::V73);
  const std::string header = read_bytes(dir / "model.mat").substr(0, 128);
  const std::string path = (dir / "big.mat").string();
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    H5Pset_userblock(fcpl, 512);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hsize_t dims[2] = {100000, 100000};
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (filtered) {
      const hsize_t chunk[2] = {1000, 1000};
      H5Pset_chunk(dcpl, 2, chunk);
      H5Pset_deflate(dcpl, 6);
    } else {
      H5Pset_alloc_time(dcpl, H5D_ALLOC_TIME_LATE);
    }
    const hid_t dset =
        H5Dcreate2(file, "big", H5T_STD_U8LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(dset, 0);
    const hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, 5);
    const hid_t scalar = H5Screate(H5S_SCALAR);
    const hid_t attr = H5Acreate2(dset, "MATLAB_class", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attr, text, "uint8");
    for (hid_t id : {attr, scalar, text}) H5Idec_ref(id);
    H5Dclose(dset);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Fclose(file);
    H5Pclose(fcpl);
    std::fstream patch(path, std::ios::in | std::ios::out | std::ios::binary);
    patch.write(header.data(), static_cast<std::streamsize>(header.size()));
    patch.close();
    EXPECT_EQ(error_of(path), "cannot read '" + path +
                                  "': variable 'big' declares 10,000,000,000 bytes of data in 0 "
                                  "stored bytes");
  }
}

// The two files found by fuzzing: an overflowing v5 cube and a v7.3 file on which HDF5 faults.
TEST(MatFileHostile, ReproducersFailCleanly) {
  limit_address_space(4 * kGiB);
  const fs::path overflow = fuzz_dir() / "v5_dims_overflow.mat";
  const fs::path segv = fuzz_dir() / "v73_damaged_segv.mat";
  if (!fs::exists(overflow) || !fs::exists(segv)) GTEST_SKIP() << "no " << fuzz_dir();
  EXPECT_EQ(error_of(overflow.string()),
            "cannot read '" + overflow.string() +
                "': variable 'cube' declares 24,667,945,200 bytes of data in a file of 520 bytes");
  EXPECT_EQ(error_of(segv.string()), "cannot read '" + segv.string() + "': the file is damaged");
  // The process is unharmed: sound files still load.
  TempDir dir;
  write_mat(dir / "ok.mat", {varnak::testing::ramp("x", {2, 3})}, MatFormat::V73);
  EXPECT_EQ(read_mat(dir / "ok.mat").size(), 1u);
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

  // For compressed v5 files: the change goes into one variable's inflated bytes, which are
  // deflated again, so that matio sees a sound stream with damaged contents.
  bool mutate_inside(std::string& file) {
    std::vector<std::pair<size_t, size_t>> spans;  // (offset, total size) of compressed elements
    for (size_t off = 128; off + 8 <= file.size();) {
      uint32_t type = 0, size = 0;
      std::memcpy(&type, &file[off], 4);
      std::memcpy(&size, &file[off + 4], 4);
      if (type != miCOMPRESSED || off + 8 + size > file.size()) return false;
      spans.emplace_back(off, 8 + size);
      off += 8 + size;
    }
    if (spans.empty()) return false;
    const auto [off, size] = spans[below(spans.size())];
    std::string inner = inflate(file.substr(off + 8, size - 8));
    if (inner.empty()) return false;
    mutate(inner, /*may_cut=*/below(4) == 0);
    file = file.substr(0, off) + v5_compressed(inner) + file.substr(off + size);
    return true;
  }

 private:
  std::mt19937_64 rng_;
};

struct Seed {
  std::string name;
  std::string bytes;
  bool compressed_v5;
  bool sound = true;  // false for the damaged files found earlier, mutated further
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
    seeds.push_back({name, read_bytes(dir / "seed.mat"), format == MatFormat::V5Compressed});
  }
  std::vector<double> cube2d(30 * 4), labels(30);
  for (size_t i = 0; i < cube2d.size(); ++i) cube2d[i] = 100.0 + static_cast<double>(i);
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<double>(i % 4);
  seeds.push_back({"v4", v4_matrix("cube", 30, 4, cube2d) + v4_matrix("gt", 6, 5, labels), false});
  for (const char* found : {"v5_dims_overflow.mat", "v73_damaged_segv.mat"}) {
    if (fs::exists(fuzz_dir() / found)) {
      seeds.push_back({found, read_bytes(fuzz_dir() / found), false, /*sound=*/false});
    }
  }
  return seeds;
}

// Every mutant of every seed: a valid result (data consistent with the shapes, in proportion
// to the file; a damaged name may come back empty, as SciPy would read it) or a runtime_error naming the file; never a signal, never another exception.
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
    if (seed.sound) ASSERT_EQ(read_mat(path).size(), 2u);
    uint64_t loaded = 0, refused = 0, damaged = 0, other = 0;
    for (uint64_t i = 0; i < cases; ++i) {
      Mutator mutator(first_seed * 1000003 + i * 7919 + std::hash<std::string>{}(seed.name));
      std::string bytes = seed.bytes;
      if (!(seed.compressed_v5 && mutator.below(2) == 0 && mutator.mutate_inside(bytes))) {
        mutator.mutate(bytes, /*may_cut=*/mutator.below(8) == 0);
      }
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
        ++loaded;
      } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        if (message.find("'" + path + "'") == std::string::npos) failure = "error without the file: " + message;
        // The reader's own failure (a sanitizer's report, say), not the file's.
        if (message.find("reader process failed") != std::string::npos) failure = message;
        if (message.find(" declare") != std::string::npos) {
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
              << " refused for their sizes, " << damaged << " faulted the reader, " << other
              << " other errors\n";
    // The mutants of a sound file reach both sides: some still load, some are rejected.
    if (seed.sound) {
      EXPECT_GT(loaded, 0u);
      EXPECT_GT(refused + damaged + other, 0u);
    }
  }
}

}  // namespace
