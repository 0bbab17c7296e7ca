#include "engine/read/head_hash.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint64_t k1 = 0x9e3779b97f4a7c15u, k2 = 0xc2b2ae3d27d4eb4fu;

// A word mixed into one lane, so that the lane changes with every bit of the word.
inline uint64_t mixInto(uint64_t lane, uint64_t word) {
  return std::rotl(lane ^ (word * k2), 31) * k1;
}

uint64_t headHashWith(const uint8_t* data, size_t size, bool vectors) {
  // Each 64-byte stripe adds to eight lanes, lane j getting the product of the two 32-bit
  // halves of word j mixed with a key, and its neighbour the word itself; the keys change
  // from stripe to stripe, so that stripes that trade places change the sum. The
  // multiplications are 32-bit ones, which the vector unit does two lanes at a time: several
  // times faster than a 64-bit multiplication per word. Files that it fails to tell apart are
  // only compared or hashed whole, never taken for equal.
  alignas(16) uint64_t key[8] = {0x1cad21f72c81017cu, 0xdb979083e96dd4deu, 0x1f67b3b7a4a44072u,
                                 0x78e5c0cc4ee679cbu, 0x2172ffcc7dd05a82u, 0x8e2443f7744608b8u,
                                 0x4c263a81e69035e0u, 0xcb00c391bb52283cu};
  alignas(16) uint64_t lane[8] = {k1,        k2,      k1 ^ k2, static_cast<uint64_t>(size) * k1,
                                  k2 ^ 0xff, k1 + k2, ~k1,     ~k2};
  constexpr uint64_t step = 0x165667b19e3779f9u;  // how the keys change from stripe to stripe
  size_t i = 0;
#if defined(__SSE2__)
  if (vectors) {
    const auto load = [](const uint64_t* at) {
      return _mm_load_si128(reinterpret_cast<const __m128i*>(at));
    };
    __m128i acc0 = load(lane), acc1 = load(lane + 2), acc2 = load(lane + 4), acc3 = load(lane + 6);
    __m128i key0 = load(key), key1 = load(key + 2), key2 = load(key + 4), key3 = load(key + 6);
    const __m128i next = _mm_set1_epi64x(static_cast<long long>(step));
    // Two lanes: the 16 bytes at `at` into `acc`, with `keys`.
    const auto add = [&next](__m128i& acc, __m128i& keys, const uint8_t* at) {
      const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i mixed = _mm_xor_si128(word, keys);
      const __m128i product = _mm_mul_epu32(mixed, _mm_srli_epi64(mixed, 32));
      const __m128i swapped = _mm_shuffle_epi32(word, _MM_SHUFFLE(1, 0, 3, 2));
      acc = _mm_add_epi64(acc, _mm_add_epi64(product, swapped));
      keys = _mm_add_epi64(keys, next);
    };
    for (; i + 64 <= size; i += 64) {
      add(acc0, key0, data + i);
      add(acc1, key1, data + i + 16);
      add(acc2, key2, data + i + 32);
      add(acc3, key3, data + i + 48);
    }
    const auto store = [](uint64_t* at, __m128i v) {
      _mm_store_si128(reinterpret_cast<__m128i*>(at), v);
    };
    store(lane, acc0);
    store(lane + 2, acc1);
    store(lane + 4, acc2);
    store(lane + 6, acc3);
  }
#else
  static_cast<void>(vectors);
#endif
  for (; i + 64 <= size; i += 64) {
    for (int j = 0; j < 8; ++j) {
      uint64_t word;
      std::memcpy(&word, data + i + 8 * j, 8);
      const uint64_t mixed = word ^ key[j];
      lane[j] += (mixed & 0xffffffffu) * (mixed >> 32);
      lane[j ^ 1] += word;
      key[j] += step;
    }
  }
  for (int j = 0; i + 8 <= size; i += 8, ++j) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    lane[j] = mixInto(lane[j], word);
  }
  for (int j = 0; i < size; ++i, ++j) lane[j] = mixInto(lane[j], data[i]);
  // Each lane goes in through steps that are one-to-one in it, so a change of one lane alone
  // always changes the result.
  uint64_t h = static_cast<uint64_t>(size) * k2;
  for (const uint64_t x : lane) h = std::rotl(h ^ ((x ^ (x >> 33)) * k1), 27) * k2;
  // The final mix of MurmurHash3.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return h;
}

}  // namespace

uint64_t headHash(const uint8_t* data, size_t size) { return headHashWith(data, size, true); }

uint64_t headHashPortable(const uint8_t* data, size_t size) {
  return headHashWith(data, size, false);
}
