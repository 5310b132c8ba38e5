/*
 * What the character-set code needs from the rest of the kernel on the
 * host: the module loader (which records the name asked for and finds no
 * module), the preemption count its lock raises, and the warning path.
 */
#include <cstdarg>
#include <cstdio>
#include <string>

std::string nls_requested_module;
int nls_warnings;

extern "C" int __request_module(bool wait, const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	nls_requested_module = buf;
	return -2; /* no such module */
}

extern "C" int __preempt_count;
int __preempt_count;

extern "C" void warn_slowpath_fmt(const char *, const int, const char *, ...) { nls_warnings++; }
extern "C" void warn_slowpath_null(const char *, const int) { nls_warnings++; }
