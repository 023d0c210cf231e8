// The scanner's portable form: blocks classified and values made in 64-bit
// words, on any machine.
#include "scan_forms.h"
#include "scan_walks.h"

namespace quartet::split {

namespace {

block_masks classify_in_words(const char *at) {
    block_masks block{0, 0, 0};
    for (std::size_t part = 0; part < 8; ++part) {
        const uint64_t word = eight_bytes(at + 8 * part);
        const uint64_t blanks = bytes_equal_to(word, ' ');
        const uint64_t minus_signs = bytes_equal_to(word, '-');
        const uint64_t others = non_digit_bytes(word) & ~blanks & ~minus_signs;
        block.blanks |= gathered_bytes(blanks) << 8 * part;
        block.minus_signs |= gathered_bytes(minus_signs) << 8 * part;
        block.others |= gathered_bytes(others) << 8 * part;
    }
    return block;
}

// The value of eight digits, 0 to 9 each, the first in the lowest byte: pairs,
// then fours, then all eight, each step one multiply.
uint32_t eight_digits_value(uint64_t digits) {
    const uint64_t pairs = digits * 10 + (digits >> 8);
    constexpr uint64_t first_and_third = 0x000000FF000000FFU;
    constexpr uint64_t to_first_and_third = 100 + (uint64_t{1000000} << 32);
    constexpr uint64_t to_second_and_fourth = 1 + (uint64_t{10000} << 32);
    return static_cast<uint32_t>(((pairs & first_and_third) * to_first_and_third +
                                  ((pairs >> 16) & first_and_third) * to_second_and_fourth) >>
                                 32);
}

// A usual token's digits are moved to the end of a 16-digit number with
// leading zeros, held in two words of eight digits each.
int32_t token_value_in_words(const char *start) {
    const uint64_t low = eight_bytes(start);
    const uint64_t high = eight_bytes(start + 8);
    const uint64_t non_digits =
        gathered_bytes(non_digit_bytes(low)) | gathered_bytes(non_digit_bytes(high)) << 8;
    const auto digits = static_cast<unsigned>(std::countr_zero(non_digits | 0x10000U));
    if (!usual_token(start, digits)) {
        return token_value_bytewise(start);
    }
    // Only the bytes below digits are digits; a borrow out of the others moves
    // up, into bytes that are shifted away.
    const uint64_t low_digits = low - each_byte('0');
    const uint64_t high_digits = high - each_byte('0');
    const unsigned shift = 8 * ((8 - digits) % 8);
    // Masks rather than a choice, which the compiler would make a branch that
    // random lengths mispredict; (low >> 1) >> (63 - shift) is low's top
    // shift bits, nothing when shift is 0.
    const uint64_t two_halves = 0 - uint64_t{digits > 8};
    const uint64_t first = low_digits << shift & two_halves;
    const uint64_t second =
        ((high_digits << shift | (low_digits >> 1) >> (63 - shift)) & two_halves) |
        (low_digits << shift & ~two_halves);
    return as_signed(eight_digits_value(first) * 100000000U + eight_digits_value(second));
}

} // namespace

scan_result count_in_words(const char *text, std::size_t length) {
    return count_walk<classify_in_words>(text, length);
}

void store_values_in_words(const char *text, std::size_t length, int32_t *values, int32_t count) {
    store_values_walk<classify_in_words, token_value_in_words>(text, length, values, count);
}

} // namespace quartet::split
