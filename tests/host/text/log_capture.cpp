/*
 * A private printk for the text tests: the hex-dump lines are rendered with
 * the kernel's own formatter and kept for the test to compare.
 */
#include <cstdarg>
#include "ktext.h"

std::vector<std::string> &captured_log()
{
	static std::vector<std::string> records;
	return records;
}

extern "C" int varno_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	captured_log().emplace_back(buf);
	return n;
}

/* Warning reports are recorded the same way: the text tests check which ones fire. */
std::vector<std::string> &captured_warnings()
{
	static std::vector<std::string> warnings;
	return warnings;
}

extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	captured_warnings().emplace_back(buf);
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	captured_warnings().emplace_back("");
}
