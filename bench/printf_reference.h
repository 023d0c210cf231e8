/* The straightforward scanner that the fast trace is measured against: the same
 * splitting rules, with one printf call per trace line. */
#ifndef PRINTF_REFERENCE_H
#define PRINTF_REFERENCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t printf_reference_count(const char *text);

#ifdef __cplusplus
}
#endif

#endif
