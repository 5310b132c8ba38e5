/*
 * Host stand-ins for the kernel's warning slow path: instead of printing a
 * report they record it, so tests can check which warnings fired and how
 * often. The message is rendered with the kernel's own formatter.
 */
#include "kformat.h"

static std::vector<CapturedWarning> &log()
{
	static std::vector<CapturedWarning> warnings;
	return warnings;
}

const std::vector<CapturedWarning> &captured_warnings()
{
	return log();
}

size_t count_warnings(const std::string &text)
{
	size_t n = 0;
	for (const CapturedWarning &w : log())
		n += w.text == text;
	return n;
}

extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	int len = varno_vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	log().push_back({ file, line, std::string(buf, len) });
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	log().push_back({ file, line, "" });
}
