/* The straightforward command line, for side-by-side runs with vuvezeruz. */
#include "printf_reference.h"

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        printf("Usage: %s <string>\n", argv[0]);
        return -1;
    }
    printf("%d ints\n", printf_reference_count(argv[1]));
    return 0;
}
