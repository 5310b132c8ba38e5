/*
 * The warning slow path for the tree tests: count reports and keep the last
 * formatted message and source position so tests can check them.
 */
#include <cstdarg>
#include <cstdio>
#include "trees_host.h"

int trees_warnings;
char trees_last_warning[256];
const char *trees_last_warn_file;
int trees_last_warn_line;

extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(trees_last_warning, sizeof(trees_last_warning), fmt, ap);
	va_end(ap);
	trees_last_warn_file = file;
	trees_last_warn_line = line;
	trees_warnings++;
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	trees_last_warning[0] = '\0';
	trees_last_warn_file = file;
	trees_last_warn_line = line;
	trees_warnings++;
}
