/* Kernel-side environment of the scatterlist tests: log and warnings kept. */
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
char sg_test_log[4096];
int sg_test_warnings;

int printk(const char *fmt, ...)
{
	size_t used = strlen(sg_test_log);
	va_list args;

	va_start(args, fmt);
	vscnprintf(sg_test_log + used, sizeof(sg_test_log) - used, fmt, args);
	va_end(args);
	return 0;
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	sg_test_warnings++;
}
void warn_slowpath_null(const char *file, const int line) { sg_test_warnings++; }
}
