/* Integer square root. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* floor(sqrt(x)) */
unsigned long int_sqrt(unsigned long x);

#ifdef __cplusplus
}
#endif
