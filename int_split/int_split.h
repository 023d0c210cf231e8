/* Splitting a text of decimal digits, blanks and minus signs into integer tokens.
 *
 * A token is closed by a run of blanks (byte 0x20 only); digits after the last
 * blank form no token, and a run of blanks at the very start closes a token of
 * value 0. A minus sign after digits negates the value built so far; digits that
 * follow keep accumulating. Values wrap modulo 2^32. Any other byte, or a minus
 * while the value is not positive, rejects the text. A text of 2^31 bytes or
 * more is rejected without being walked.
 *
 * The trace goes to stdout, locked for the whole trace; a failed write leaves
 * stdout's error indicator set. When the caller has made stdout wide-oriented
 * (fwide), where glibc's byte output writes nothing and sets no error, no trace
 * is written and the error indicator is set. Both functions may be called from
 * any thread, and need a few KiB of stack whatever the text.
 */
#ifndef INT_SPLIT_H
#define INT_SPLIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the number of tokens in text, or 0 when text is rejected or null (an
 * accepted text without any token also gives 0). Prints one line
 * "str[<position>]: <byte>" to standard output for every byte it examines, up to
 * and including a rejecting byte. */
int32_t int_count_from_str(const char *text);

/* Returns a new array holding the value of each token of text, in text order;
 * its length is what int_count_from_str gives for the same text, and it prints
 * the same trace lines, once. The array belongs to the caller,
 * who releases it with free(); a text without tokens gives a valid array of no
 * entries, still to be freed. Returns null when text is rejected or null, or when
 * the memory for the array cannot be had. */
int32_t *int_list_from_str(const char *text);

#ifdef __cplusplus
}
#endif

#endif
