/* A C caller of the scanner: includes the header and links the archive alone,
 * without the C++ runtime. Exits non-zero when a result is not the expected one. */
#include "int_split.h"

#include <stdio.h>
#include <stdlib.h>

int main(void) {
    static const char text[] = " 12   7- 5-5 99999999999 1";
    static const int32_t expected[] = {0, 12, -7, -45, 1215752191};
    const int32_t expected_count = (int32_t)(sizeof expected / sizeof expected[0]);

    const int32_t count = int_count_from_str(text);
    int32_t *values = int_list_from_str(text);
    if (count != expected_count || values == NULL) {
        (void)fprintf(stderr, "count %d, array %p\n", (int)count, (void *)values);
        return 1;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (values[i] != expected[i]) {
            (void)fprintf(stderr, "entry %d is %d, not %d\n", (int)i, (int)values[i],
                          (int)expected[i]);
            return 1;
        }
    }
    free(values);

    if (int_list_from_str("1 -") != NULL || int_count_from_str("1 -") != 0) {
        (void)fprintf(stderr, "a rejected text was accepted\n");
        return 1;
    }
    return 0;
}
