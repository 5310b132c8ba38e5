/*
 * Kernel-side capture of warnings: the checked list operations report
 * through the warning slow path; here it renders the message with the
 * kernel's formatter and keeps it for the test to read.
 */
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
char list_test_warnings[8192];
int list_test_warning_count;

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	size_t used = strlen(list_test_warnings);
	va_list args;

	va_start(args, fmt);
	vscnprintf(list_test_warnings + used, sizeof(list_test_warnings) - used, fmt, args);
	va_end(args);
	list_test_warning_count++;
}

void warn_slowpath_null(const char *file, const int line)
{
	list_test_warning_count++;
}
}
