// The filter's vector form for 64-bit ARM, whose processors all have NEON.
#if defined(__aarch64__)

#include "vowel_filter_forms.h"

#include <arm_neon.h>

namespace quartet::letters {

namespace {

// All ones in each byte of chunk that is a vowel. A letter's case differs only
// in bit 0x20, and no other byte maps onto a lower-case vowel when that bit is
// set, so six comparisons find all twelve.
uint8x16_t vowels_of(uint8x16_t chunk) {
    const uint8x16_t lower = vorrq_u8(chunk, vdupq_n_u8(0x20));
    uint8x16_t vowels = vceqq_u8(lower, vdupq_n_u8('a'));
    for (const unsigned char vowel : {'e', 'i', 'o', 'u', 'y'}) {
        vowels = vorrq_u8(vowels, vceqq_u8(lower, vdupq_n_u8(vowel)));
    }
    return vowels;
}

// Packs the kept bytes of the 8 in group to out, with mask holding a bit for
// each of them; always stores 8 bytes, of which only the returned number count.
std::size_t pack_group(uint8x8_t group, unsigned mask, char *out) {
    const uint8x8_t pattern = vcreate_u8(pack_patterns.positions[mask]);
    vst1_u8(reinterpret_cast<uint8_t *>(out), vtbl1_u8(group, pattern));
    return pack_patterns.counts[mask];
}

} // namespace

// 16 bytes a step, in two groups of 8. The stores of a step end at most where
// the step's own 16 bytes end, which are already loaded, so copying in place
// overwrites no unread byte, and a separate destination needs no room past
// size bytes.
std::size_t copy_without_vowels_neon(const char *from, std::size_t size, char *to) {
    // Each byte's bit in the mask of its group of 8.
    const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    std::size_t kept = 0;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const uint8x16_t chunk = vld1q_u8(reinterpret_cast<const uint8_t *>(from + i));
        const uint8x16_t kept_bits = vbicq_u8(bits, vowels_of(chunk));
        const unsigned low = vaddv_u8(vget_low_u8(kept_bits));
        const unsigned high = vaddv_u8(vget_high_u8(kept_bits));
        if ((low & high) == 0xFFU) {
            vst1q_u8(reinterpret_cast<uint8_t *>(to + kept), chunk);
            kept += 16;
            continue;
        }
        kept += pack_group(vget_low_u8(chunk), low, to + kept);
        kept += pack_group(vget_high_u8(chunk), high, to + kept);
    }
    return kept + copy_without_vowels_bytewise(from + i, size - i, to + kept);
}

} // namespace quartet::letters

#endif
