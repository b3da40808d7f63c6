#include "varnak/models/voxelkernel.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VARNAK_VOXEL_X86 1
#define VARNAK_AVX2 __attribute__((target("avx2,fma")))
// The register blocks' small loops must be unrolled in full, or the accumulators go through
// memory on every step.
#define VARNAK_UNROLL _Pragma("GCC unroll 8")
#else
#define VARNAK_VOXEL_X86 0
#endif

namespace varnak::models::voxel {

namespace {

constexpr int64_t kBlock = 4;  // output channels held in registers at once
constexpr int64_t kLanes = 8;  // floats in one AVX register

// A band-major volume copied into a zero border: (N, D + 2 pd, C, H + 2 ph, R), the values at
// [pd, pd + D) x [ph, ph + H) x [pw, pw + W). R leaves room for whole 8-float vectors over a
// row's W values plus the window on both sides, so the kernels read any window of any output
// row with plain vector loads and no bounds checks.
struct Padded {
  torch::Tensor buffer;
  const float* data = nullptr;
  int64_t n = 0, d = 0, c = 0, h = 0, w = 0;  // the volume inside
  int64_t pd = 0, ph = 0, pw = 0;
  int64_t hp = 0, r = 0;  // padded rows and row length
  int64_t vectors = 0;    // 8-float vectors that cover a row's W values

  int64_t row_stride() const { return r; }
  int64_t channel_stride() const { return hp * r; }
  int64_t band_stride() const { return c * hp * r; }
  // The padded position (band, channel, row, column 0) of sample `sample`.
  const float* at(int64_t sample, int64_t band, int64_t channel, int64_t row) const {
    return data + (((sample * (d + 2 * pd) + band) * c + channel) * hp + row) * r;
  }
};

Padded pad_volume(const torch::Tensor& t, int64_t pd, int64_t ph, int64_t pw) {
  Padded p;
  p.n = t.size(0);
  p.d = t.size(1);
  p.c = t.size(2);
  p.h = t.size(3);
  p.w = t.size(4);
  p.pd = pd;
  p.ph = ph;
  p.pw = pw;
  p.vectors = (p.w + kLanes - 1) / kLanes;
  p.hp = p.h + 2 * ph;
  p.r = p.vectors * kLanes + 2 * pw;
  p.buffer = torch::zeros({p.n, p.d + 2 * pd, p.c, p.hp, p.r}, t.options());
  p.buffer.narrow(1, pd, p.d).narrow(3, ph, p.h).narrow(4, pw, p.w).copy_(t);
  p.data = p.buffer.data_ptr<float>();
  return p;
}

struct Kernel {
  int64_t out_channels, in_channels, kd, kh, kw;
  explicit Kernel(const torch::Tensor& weight)
      : out_channels(weight.size(0)), in_channels(weight.size(1)), kd(weight.size(2)),
        kh(weight.size(3)), kw(weight.size(4)) {}
  int64_t taps() const { return in_channels * kd * kh * kw; }
  int64_t blocks() const { return (out_channels + kBlock - 1) / kBlock; }
};

// The weights in the order the forward kernel reads them: block, input channel, band offset,
// row offset, column offset, then the block's kBlock output channels (zeros past the last).
std::vector<float> arrange_weights(const torch::Tensor& weight, const Kernel& k) {
  const torch::Tensor w = weight.contiguous();
  const float* src = w.data_ptr<float>();
  std::vector<float> out(static_cast<size_t>(k.blocks() * k.taps() * kBlock), 0.0F);
  for (int64_t o = 0; o < k.out_channels; ++o) {
    const int64_t block = o / kBlock, lane = o % kBlock;
    for (int64_t t = 0; t < k.taps(); ++t) {
      out[static_cast<size_t>((block * k.taps() + t) * kBlock + lane)] = src[o * k.taps() + t];
    }
  }
  return out;
}

#if VARNAK_VOXEL_X86

VARNAK_AVX2 inline __m256 lane_mask_ps(int64_t valid) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(valid)), idx));
}

VARNAK_AVX2 inline float lane_sum(__m256 v) {
  // A fixed pairing of the lanes: the same order for every call.
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(quarter, _mm_shuffle_ps(quarter, quarter, 1)));
}

// The offsets of a kernel's taps (input channel, band, row, column; the order of the arranged
// weights) from a window's first value in a padded volume.
std::vector<int64_t> tap_offsets(const Padded& p, const Kernel& k) {
  std::vector<int64_t> offsets;
  offsets.reserve(static_cast<size_t>(k.taps()));
  for (int64_t c = 0; c < k.in_channels; ++c) {
    for (int64_t kb = 0; kb < k.kd; ++kb) {
      for (int64_t a = 0; a < k.kh; ++a) {
        for (int64_t b = 0; b < k.kw; ++b) {
          offsets.push_back(c * p.channel_stride() + kb * p.band_stride() + a * p.row_stride() + b);
        }
      }
    }
  }
  return offsets;
}

// kBlock output channels x VB vectors of one output row. `in` is the padded input at (sample,
// output band, channel 0, output row, column of the first vector); `w` the block's arranged
// weights; `out[i]` the output row of channel i (null past the last channel).
template <int VB>
VARNAK_AVX2 void forward_tile(const float* in, const int64_t* offsets, int64_t taps,
                              const float* w, const float* bias, float* const* out, int64_t col,
                              int64_t width) {
  __m256 acc[kBlock][VB];
  VARNAK_UNROLL
  for (int i = 0; i < kBlock; ++i) {
    VARNAK_UNROLL
    for (int j = 0; j < VB; ++j) acc[i][j] = _mm256_set1_ps(bias[i]);
  }
  for (int64_t t = 0; t < taps; ++t, w += kBlock) {
    const float* at = in + offsets[t];
    __m256 x[VB];
    VARNAK_UNROLL
    for (int j = 0; j < VB; ++j) x[j] = _mm256_loadu_ps(at + j * kLanes);
    VARNAK_UNROLL
    for (int i = 0; i < kBlock; ++i) {
      const __m256 wi = _mm256_broadcast_ss(w + i);
      VARNAK_UNROLL
      for (int j = 0; j < VB; ++j) acc[i][j] = _mm256_fmadd_ps(wi, x[j], acc[i][j]);
    }
  }
  VARNAK_UNROLL
  for (int i = 0; i < kBlock; ++i) {
    if (out[i] == nullptr) continue;
    VARNAK_UNROLL
    for (int j = 0; j < VB; ++j) {
      const int64_t at = col + j * kLanes;
      if (width - at >= kLanes) {
        _mm256_storeu_ps(out[i] + at, acc[i][j]);
      } else {
        _mm256_maskstore_ps(out[i] + at, _mm256_castps_si256(lane_mask_ps(width - at)),
                            acc[i][j]);
      }
    }
  }
}

// Asks for the row `row` of every (channel, band) plane of bands [first_band, last_band) of one
// sample, into the second-level cache.
VARNAK_AVX2 inline void prefetch_rows(const Padded& p, int64_t sample, int64_t first_band,
                                      int64_t last_band, int64_t row) {
  const int64_t bytes = p.row_stride() * static_cast<int64_t>(sizeof(float));
  for (int64_t band = first_band; band < last_band; ++band) {
    for (int64_t c = 0; c < p.c; ++c) {
      const char* line = reinterpret_cast<const char*>(p.at(sample, band, c, row));
      for (int64_t at = 0; at < bytes; at += 64) _mm_prefetch(line + at, _MM_HINT_T1);
    }
  }
}

// One output row of one band, every channel block: the row's vectors in tiles of three, a
// remainder of one split as two and two.
VARNAK_AVX2 void forward_row(const Padded& p, const Kernel& k, const std::vector<float>& w,
                             const std::vector<float>& bias, const int64_t* offsets, float* y,
                             int64_t task, int64_t h) {
  const int64_t sample = task / p.d, band = task % p.d;
  const float* in = p.at(sample, band, 0, h);
  for (int64_t block = 0; block < k.blocks(); ++block) {
    float* out[kBlock];
    for (int64_t i = 0; i < kBlock; ++i) {
      const int64_t o = block * kBlock + i;
      out[i] = o < k.out_channels ? y + ((task * k.out_channels + o) * p.h + h) * p.w : nullptr;
    }
    const float* wb = w.data() + block * k.taps() * kBlock;
    const float* bb = bias.data() + block * kBlock;
    auto tile = [&](int64_t v, int64_t count) {
      const float* at = in + v * kLanes;
      if (count == 3) forward_tile<3>(at, offsets, k.taps(), wb, bb, out, v * kLanes, p.w);
      if (count == 2) forward_tile<2>(at, offsets, k.taps(), wb, bb, out, v * kLanes, p.w);
      if (count == 1) forward_tile<1>(at, offsets, k.taps(), wb, bb, out, v * kLanes, p.w);
    };
    int64_t v = 0;
    const int64_t whole = p.vectors % 3 == 1 && p.vectors > 3 ? p.vectors - 4 : p.vectors;
    for (; v + 3 <= whole; v += 3) tile(v, 3);
    for (; v < p.vectors; v += 2) tile(v, std::min<int64_t>(2, p.vectors - v));
  }
}

// y (N, D, O, H, W) from the padded input; bias has blocks() * kBlock entries. Each thread
// takes a run of bands and sweeps it row by row: the input rows of neighbouring bands overlap,
// so a row's window over the whole run stays in the thread's cache while the run moves down.
VARNAK_AVX2 void forward_volume(const Padded& p, const Kernel& k, const std::vector<float>& w,
                                const std::vector<float>& bias, float* y) {
  const int64_t tasks = p.n * p.d;
  const std::vector<int64_t> offsets = tap_offsets(p, k);
  at::parallel_for(0, tasks, 1, [&](int64_t first, int64_t last) {
    for (int64_t h = 0; h < p.h; ++h) {
      // The rows the next output row adds to the windows, fetched while this one computes.
      if (h + 1 < p.h) {
        for (int64_t t = first; t < last;) {
          const int64_t sample = t / p.d, band = t % p.d;
          const int64_t end = std::min(last - t, p.d - band);
          prefetch_rows(p, sample, band, band + end + k.kd - 1, h + k.kh);
          t += end;
        }
      }
      for (int64_t t = first; t < last; ++t) forward_row(p, k, w, bias, offsets.data(), y, t, h);
    }
  });
}

// The products of kBlock gradient rows with TB column offsets of one input row, summed over
// `rows` rows of one band from the given ones: sums[i * TB + j].
template <int TB>
VARNAK_AVX2 void weight_tile(const float* const* grad, const float* in, int64_t rows,
                             int64_t row_stride, int64_t vectors, float* sums) {
  __m256 acc[kBlock][TB];
  VARNAK_UNROLL
  for (int i = 0; i < kBlock; ++i) {
    VARNAK_UNROLL
    for (int j = 0; j < TB; ++j) acc[i][j] = _mm256_setzero_ps();
  }
  for (int64_t h = 0; h < rows; ++h) {
    const float* xr = in + h * row_stride;
    const float* gr[kBlock];
    VARNAK_UNROLL
    for (int i = 0; i < kBlock; ++i) gr[i] = grad[i] + h * row_stride;
    for (int64_t v = 0; v < vectors; ++v) {
      __m256 xv[TB];
      VARNAK_UNROLL
      for (int j = 0; j < TB; ++j) xv[j] = _mm256_loadu_ps(xr + v * kLanes + j);
      VARNAK_UNROLL
      for (int i = 0; i < kBlock; ++i) {
        const __m256 gv = _mm256_loadu_ps(gr[i] + v * kLanes);
        VARNAK_UNROLL
        for (int j = 0; j < TB; ++j) acc[i][j] = _mm256_fmadd_ps(gv, xv[j], acc[i][j]);
      }
    }
  }
  VARNAK_UNROLL
  for (int i = 0; i < kBlock; ++i) {
    VARNAK_UNROLL
    for (int j = 0; j < TB; ++j) sums[i * TB + j] = lane_sum(acc[i][j]);
  }
}

// The O * taps sums of one task (sample, output band) into `part`: the products over every
// row of the band.
VARNAK_AVX2 void weight_band(const Padded& g, const Padded& x, const Kernel& k, int64_t task,
                             float* part) {
  const int64_t sample = task / g.d, band = task % g.d;
  for (int64_t block = 0; block < k.blocks(); ++block) {
    // Rows past the last output channel repeat the last one; their sums are dropped.
    const float* grad[kBlock];
    for (int64_t i = 0; i < kBlock; ++i) {
      const int64_t o = std::min(block * kBlock + i, k.out_channels - 1);
      grad[i] = g.at(sample, band + g.pd, o, g.ph) + g.pw;
    }
    for (int64_t c = 0; c < k.in_channels; ++c) {
      for (int64_t kb = 0; kb < k.kd; ++kb) {
        for (int64_t a = 0; a < k.kh; ++a) {
          const float* in = x.at(sample, band + kb, c, a);
          for (int64_t b = 0; b < k.kw; b += 3) {
            float sums[kBlock * 3];
            const int64_t tb = std::min<int64_t>(3, k.kw - b);
            const int64_t stride = x.row_stride();
            if (tb == 3) weight_tile<3>(grad, in + b, g.h, stride, x.vectors, sums);
            if (tb == 2) weight_tile<2>(grad, in + b, g.h, stride, x.vectors, sums);
            if (tb == 1) weight_tile<1>(grad, in + b, g.h, stride, x.vectors, sums);
            for (int64_t i = 0; i < kBlock; ++i) {
              const int64_t o = block * kBlock + i;
              if (o >= k.out_channels) break;
              float* dst = part + o * k.taps() + ((c * k.kd + kb) * k.kh + a) * k.kw + b;
              for (int64_t j = 0; j < tb; ++j) dst[j] = sums[i * tb + j];
            }
          }
        }
      }
    }
  }
}

// Per-band sums of the weight gradient: partial[t * (O * taps) + o * taps + tap] for task t
// (sample, output band).
VARNAK_AVX2 void weight_partials(const Padded& g, const Padded& x, const Kernel& k,
                                 float* partial) {
  const int64_t per_task = k.out_channels * k.taps();
  at::parallel_for(0, g.n * g.d, 1, [&](int64_t first, int64_t last) {
    for (int64_t t = first; t < last; ++t) weight_band(g, x, k, t, partial + t * per_task);
  });
}

#endif  // VARNAK_VOXEL_X86

void check_volume(const torch::Tensor& t, const char* what) {
  if (t.dim() != 5 || !t.is_contiguous() || t.scalar_type() != torch::kFloat ||
      !t.device().is_cpu()) {
    throw std::invalid_argument(std::string("band convolution: ") + what +
                                " must be a contiguous 5-D float32 CPU tensor");
  }
}

// The sum of every output channel's gradient: band by band in double, then over the bands in
// order.
torch::Tensor bias_grad(const torch::Tensor& grad_y) {
  const int64_t tasks = grad_y.size(0) * grad_y.size(1), channels = grad_y.size(2);
  const int64_t plane = grad_y.size(3) * grad_y.size(4);
  std::vector<double> partial(static_cast<size_t>(tasks * channels), 0.0);
  const float* src = grad_y.data_ptr<float>();
  at::parallel_for(0, tasks * channels, 1, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; ++e) {
      double sum = 0.0;
      for (int64_t i = 0; i < plane; ++i) sum += src[e * plane + i];
      partial[static_cast<size_t>(e)] = sum;
    }
  });
  torch::Tensor out = torch::empty({channels}, grad_y.options());
  for (int64_t o = 0; o < channels; ++o) {
    double sum = 0.0;
    for (int64_t t = 0; t < tasks; ++t) sum += partial[static_cast<size_t>(t * channels + o)];
    out[o] = static_cast<float>(sum);
  }
  return out;
}

}  // namespace

bool kernels_available() {
#if VARNAK_VOXEL_X86
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
#else
  return false;
#endif
}

bool kernels_take(const torch::Tensor& weight) {
  return kernels_available() && weight.dim() == 5 && weight.scalar_type() == torch::kFloat &&
         weight.size(2) % 2 == 1 && weight.size(3) % 2 == 1 && weight.size(4) % 2 == 1;
}

torch::Tensor conv_forward(const torch::Tensor& x, const torch::Tensor& weight,
                           const torch::Tensor& bias) {
  check_volume(x, "the input");
  if (!kernels_take(weight) || x.size(2) != weight.size(1)) {
    throw std::invalid_argument("band convolution: weights the kernels do not take");
  }
  const Kernel k(weight);
  torch::Tensor y = torch::empty({x.size(0), x.size(1), k.out_channels, x.size(3), x.size(4)},
                                 x.options());
  if (y.numel() == 0) return y;
#if VARNAK_VOXEL_X86
  const Padded p = pad_volume(x, k.kd / 2, k.kh / 2, k.kw / 2);
  std::vector<float> b(static_cast<size_t>(k.blocks() * kBlock), 0.0F);
  if (bias.defined()) {
    const torch::Tensor bc = bias.contiguous();
    std::copy_n(bc.data_ptr<float>(), k.out_channels, b.begin());
  }
  forward_volume(p, k, arrange_weights(weight, k), b, y.data_ptr<float>());
#endif
  return y;
}

torch::Tensor conv_input_grad(const torch::Tensor& grad_y, const torch::Tensor& weight) {
  // The input gradient of a stride-1 convolution with centred padding is the convolution of
  // the output gradient with the weights mirrored on every axis and the channel axes swapped.
  return conv_forward(grad_y, weight.flip({2, 3, 4}).transpose(0, 1).contiguous(),
                      torch::Tensor());
}

std::array<torch::Tensor, 2> conv_param_grads(const torch::Tensor& grad_y, const torch::Tensor& x,
                                              const torch::Tensor& weight, bool want_weight,
                                              bool want_bias) {
  check_volume(grad_y, "the output gradient");
  check_volume(x, "the input");
  const Kernel k(weight);
  if (grad_y.size(0) != x.size(0) || grad_y.size(1) != x.size(1) || grad_y.size(3) != x.size(3) ||
      grad_y.size(4) != x.size(4) || grad_y.size(2) != k.out_channels ||
      x.size(2) != k.in_channels) {
    throw std::invalid_argument("band convolution: gradient, input and weights do not match");
  }
  std::array<torch::Tensor, 2> result;
  if (want_bias) result[1] = bias_grad(grad_y);
  if (!want_weight) return result;
  const int64_t tasks = x.size(0) * x.size(1);
  torch::Tensor partial = torch::zeros({tasks, k.out_channels * k.taps()}, x.options());
#if VARNAK_VOXEL_X86
  if (partial.numel() > 0) {
    const Padded g = pad_volume(grad_y, k.kd / 2, k.kh / 2, k.kw / 2);
    const Padded p = pad_volume(x, k.kd / 2, k.kh / 2, k.kw / 2);
    weight_partials(g, p, k, partial.data_ptr<float>());
  }
#endif
  // The bands' sums added in band order, whatever the thread count.
  torch::Tensor total = torch::zeros({k.out_channels * k.taps()}, x.options());
  float* dst = total.data_ptr<float>();
  const float* src = partial.data_ptr<float>();
  const int64_t per_task = k.out_channels * k.taps();
  at::parallel_for(0, per_task, 256, [&](int64_t first, int64_t last) {
    for (int64_t t = 0; t < tasks; ++t) {
      for (int64_t e = first; e < last; ++e) dst[e] += src[t * per_task + e];
    }
  });
  result[0] = total.view(weight.sizes());
  return result;
}

}  // namespace varnak::models::voxel
