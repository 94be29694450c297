// What the pattern needs from the compiler and the processor beyond standard
// C++: forced inlining, loop unrolling, a maximum without a branch, the
// lowest set bit, the SSE2 intrinsics, a region of code compiled for AVX2,
// a blend as written, and whether this processor runs AVX2. Everything
// compiler-specific lives here, with its MSVC branch.
#pragma once

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <immintrin.h>
#define GRAZEL_SSE2 1
#else
#define GRAZEL_SSE2 0
#endif

#if defined(_MSC_VER)
#include <intrin.h>
#elif GRAZEL_SSE2
#include <cpuid.h>
#endif

#if defined(_MSC_VER)
#define GRAZEL_INLINE __forceinline
#define GRAZEL_NOINLINE __declspec(noinline)
#else
#define GRAZEL_INLINE inline __attribute__((always_inline))
#define GRAZEL_NOINLINE __attribute__((noinline))
#endif

// GRAZEL_LIKELY(c) / GRAZEL_UNLIKELY(c): c, with a hint of which way it
// mostly goes, so that the common path runs straight through without a
// taken branch. MSVC takes no such hint; the condition stands alone.
#if defined(_MSC_VER)
#define GRAZEL_LIKELY(c) (c)
#define GRAZEL_UNLIKELY(c) (c)
#else
#define GRAZEL_LIKELY(c) __builtin_expect(static_cast<bool>(c), 1)
#define GRAZEL_UNLIKELY(c) __builtin_expect(static_cast<bool>(c), 0)
#endif

// GRAZEL_UNROLL(n) before a loop: unroll it n times, where a loop of a few
// steps would otherwise keep its counter and branch. GCC and Clang only;
// MSVC decides for itself.
#define GRAZEL_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define GRAZEL_UNROLL(n) GRAZEL_PRAGMA(unroll n)
#elif defined(__GNUC__)
#define GRAZEL_UNROLL(n) GRAZEL_PRAGMA(GCC unroll n)
#else
#define GRAZEL_UNROLL(n)
#endif

// GRAZEL_AVX2_BEGIN ... GRAZEL_AVX2_END: the functions defined between them
// are compiled for AVX2, and only those, so that the module still loads and
// runs on a processor without it; call them only where CpuHasAvx2() holds.
// Open the region after every #include, so that no inline function of a
// header is compiled for AVX2 in it. MSVC compiles AVX2 intrinsics anywhere.
#if defined(_MSC_VER)
#define GRAZEL_AVX2_BEGIN
#define GRAZEL_AVX2_END
#elif defined(__clang__)
#define GRAZEL_AVX2_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define GRAZEL_AVX2_END _Pragma("clang attribute pop")
#else
#define GRAZEL_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define GRAZEL_AVX2_END _Pragma("GCC pop_options")
#endif

// GRAZEL_BLENDV256(out, b, a, m): out = vblendvps of b and a by m, lane k
// of a where lane k of m has its sign set, else of b; inside the AVX2
// region. GCC rewrites the intrinsic's mask as the mask's comparison with
// zero, which it then makes again (vpcmpgtd) before every blend, even where
// the mask is itself a comparison's, all ones or zeros: the instruction
// written out takes the mask as it is. Elsewhere the intrinsic.
#if defined(__GNUC__) && !defined(__clang__) && GRAZEL_SSE2
#define GRAZEL_BLENDV256(out, b, a, m) \
  __asm__("vblendvps %3, %2, %1, %0" : "=x"(out) : "x"(b), "x"(a), "x"(m))
#else
#define GRAZEL_BLENDV256(out, b, a, m) ((out) = _mm256_blendv_ps((b), (a), (m)))
#endif

namespace grazel {

/// a > b ? a : b (b where either is NaN), without a branch: maxss with SSE.
/// GCC and Clang compile the condition itself to maxss, from a register or
/// from memory; MSVC is given the instruction, whose operands it first
/// clears above the low lane.
GRAZEL_INLINE float GreaterOr(float a, float b) {
#if defined(_MSC_VER) && GRAZEL_SSE2
  return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b)));
#else
  return a > b ? a : b;
#endif
}

/// The lowest set bit of m, which is not 0.
GRAZEL_INLINE unsigned LowestBit(unsigned m) {
#if defined(_MSC_VER)
  unsigned long bit;
  _BitScanForward(&bit, m);
  return static_cast<unsigned>(bit);
#else
  return static_cast<unsigned>(__builtin_ctz(m));
#endif
}

/// Whether the processor and the system run AVX2 code: the CPUID feature
/// bit, and the system saving the wide registers (OSXSAVE, XCR0 bits 1-2).
inline bool CpuHasAvx2() {
#if GRAZEL_SSE2
  static const bool has = [] {
    unsigned regs[4] = {0, 0, 0, 0};  // eax, ebx, ecx, edx
    auto cpuid = [&regs](unsigned leaf) {
#if defined(_MSC_VER)
      int r[4];
      __cpuidex(r, static_cast<int>(leaf), 0);
      for (int k = 0; k < 4; ++k) regs[k] = static_cast<unsigned>(r[k]);
#else
      __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
#endif
    };
    cpuid(0);
    if (regs[0] < 7) return false;
    cpuid(1);
    const bool osxsave = (regs[2] >> 27 & 1) != 0, avx = (regs[2] >> 28 & 1) != 0;
    if (!osxsave || !avx) return false;
#if defined(_MSC_VER)
    const unsigned long long xcr0 = _xgetbv(0);
#else
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const unsigned long long xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
#endif
    if ((xcr0 & 6) != 6) return false;
    cpuid(7);
    return (regs[1] >> 5 & 1) != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace grazel
