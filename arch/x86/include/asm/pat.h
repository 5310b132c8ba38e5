/*
 * Page-attribute table: the calls the memory-type range register code makes.
 */
#pragma once
#include <varno/types.h>

extern "C" {
bool pat_enabled(void);
void pat_disable(const char *reason);
void pat_init(void);
}
