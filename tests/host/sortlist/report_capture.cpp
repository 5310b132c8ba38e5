/*
 * The warning slow path and printk for the code under test: they record
 * what was reported instead of printing it.
 */
#include <cstdarg>
#include <cstdio>
#include "report_capture.h"

std::vector<CapturedReport> &captured_reports()
{
	static std::vector<CapturedReport> reports;
	return reports;
}

static std::string render(const char *fmt, va_list args)
{
	char buf[512];
	vsnprintf(buf, sizeof(buf), fmt, args);
	return buf;
}

extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	captured_reports().push_back({ file, line, render(fmt, args) });
	va_end(args);
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	captured_reports().push_back({ file, line, "" });
}

extern "C" int varno_printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	captured_reports().push_back({ "", 0, render(fmt, args) });
	va_end(args);
	return 0;
}
