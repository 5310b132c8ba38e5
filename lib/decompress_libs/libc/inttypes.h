/* inttypes.h for the compression libraries: the integer types, no formatting. */
#ifndef VARNO_DEPS_INTTYPES_H
#define VARNO_DEPS_INTTYPES_H
#include <stdint.h>
#endif
