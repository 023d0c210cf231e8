/*
 * Walks the text once, printing each byte before judging it, and counts the last blank of each
 * run; a byte that breaks the rules makes the result 0.
 */
#include "printf_reference.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

int32_t printf_reference_count(const char *text) {
    const int32_t length = (int32_t)strlen(text);
    int32_t count = 0;
    uint32_t value = 0;
    for (int32_t i = 0; i < length; ++i) {
        const unsigned char byte = (unsigned char)text[i];
        printf("str[%d]: %c\n", i, byte);
        if (byte == ' ') {
            if (i + 1 == length || text[i + 1] != ' ') {
                ++count;
            }
            value = 0;
        } else if (isdigit(byte)) {
            value = value * 10U + (uint32_t)(byte - '0');
        } else if (byte == '-' && (int32_t)value > 0) {
            /* Value 0 or below, as at "-" or the second minus of "5--", falls through to the
               rejection. */
            value = 0U - value;
        } else {
            return 0;
        }
    }
    return count;
}
