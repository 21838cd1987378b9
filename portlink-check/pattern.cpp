// The pattern: word w of it is a bijective 64-bit mix of w (an affine step,
// then xor-shifts and multiplications by odd constants, each of which can be
// undone), laid out low byte first whatever the processor's byte order. So
// the sequence has no period short of 2^64 words, each of its byte values
// comes once in about 256 bytes, and any whole word of it gives its own
// position back.
#include "portlink-check.h"

namespace {

constexpr uint64_t step_factor = 0x9e3779b97f4a7c15U;
constexpr uint64_t step_offset = 0x632be59bd9b4e019U;
constexpr uint64_t factor_1 = 0xbf58476d1ce4e5b9U;
constexpr uint64_t factor_2 = 0x94d049bb133111ebU;
constexpr unsigned shift_1 = 30;
constexpr unsigned shift_2 = 27;
constexpr unsigned shift_3 = 31;

// The inverse of the odd `factor` modulo 2^64 (Newton's iteration: each step
// doubles the bits that are right).
constexpr uint64_t inverse(uint64_t factor) {
  uint64_t x = factor;
  for (int i = 0; i < 6; ++i) {
    x *= 2 - factor * x;
  }
  return x;
}
static_assert(step_factor * inverse(step_factor) == 1, "inverse of the step");
static_assert(factor_1 * inverse(factor_1) == 1, "inverse of the first factor");
static_assert(factor_2 * inverse(factor_2) == 1, "inverse of the second factor");

uint64_t mix(uint64_t w) {
  uint64_t x = w * step_factor + step_offset;
  x = (x ^ (x >> shift_1)) * factor_1;
  x = (x ^ (x >> shift_2)) * factor_2;
  return x ^ (x >> shift_3);
}

// Undoes x ^= x >> shift.
uint64_t unshift(uint64_t y, unsigned shift) {
  uint64_t x = y;
  for (unsigned done = shift; done < 64; done += shift) {
    x = y ^ (x >> shift);
  }
  return x;
}

uint64_t unmix(uint64_t x) {
  x = unshift(x, shift_3) * inverse(factor_2);
  x = unshift(x, shift_2) * inverse(factor_1);
  x = unshift(x, shift_1);
  return (x - step_offset) * inverse(step_factor);
}

}  // namespace

uint64_t pattern_word(uint64_t w) { return mix(w); }

unsigned char pattern_byte(uint64_t position) {
  return static_cast<unsigned char>(mix(position >> 3) >> (8 * (position & 7)));
}

void pattern_fill(uint64_t position, unsigned char *out, size_t count) {
  size_t done = 0;
  while (done < count && (position & 7) != 0) {
    out[done++] = pattern_byte(position++);
  }
  for (; done + 8 <= count; done += 8, position += 8) {
    const uint64_t word = mix(position >> 3);
    for (unsigned k = 0; k < 8; ++k) {
      out[done + k] = static_cast<unsigned char>(word >> (8 * k));
    }
  }
  while (done < count) {
    out[done++] = pattern_byte(position++);
  }
}

bool pattern_word_at(const unsigned char *bytes, uint64_t &position) {
  uint64_t word = 0;
  for (unsigned k = 8; k-- > 0;) {
    word = (word << 8) | bytes[k];
  }
  const uint64_t w = unmix(word);
  if (w >= pattern_end / 8) {
    return false;
  }
  position = w * 8;
  return true;
}
