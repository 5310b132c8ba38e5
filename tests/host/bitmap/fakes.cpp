/*
 * What the bitmap library calls outside itself: a scripted random source and
 * the warning slow path of the format engine (counted).
 */
#include "host_prefix.h"
#include <varno/random.h>
#include "host_unprefix.h"
#include "bitmap/fakes.h"

unsigned int fake_random_value;
int fake_warnings;

extern "C" unsigned int get_random_int(void) { return fake_random_value; }
extern "C" void warn_slowpath_fmt(const char *, const int, const char *, ...) { fake_warnings++; }
extern "C" void warn_slowpath_null(const char *, const int) { fake_warnings++; }
