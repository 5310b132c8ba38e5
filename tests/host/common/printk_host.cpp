/*
 * Records printk output and warnings in two process-wide lists, and turns panic and BUG into a
 * message on stderr followed by abort(). Both printk entry points go through log_add() and the
 * warning hooks through warn_add(); these helpers share one mutex, so lines from several threads
 * do not corrupt the lists. Tests read the lists back through the accessors and empty them between
 * cases with host_log_reset().
 */
#include "common/printk_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" int varno_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

namespace {

/* Some areas log from several threads. */
std::mutex &log_lock()
{
	// Built on first use, so a static constructor in another file can already log.
	static std::mutex lock;
	return lock;
}

int log_add(const char *fmt, va_list ap)
{
	std::lock_guard<std::mutex> g(log_lock());
	return host_log().add(fmt, ap);
}

void warn_add(std::string text)
{
	std::lock_guard<std::mutex> g(log_lock());
	host_warnings().push_back(std::move(text));
}

} // namespace

HostLogLines &host_log()
{
	static HostLogLines lines;
	return lines;
}

// Copies the texts under the lock. host_log() and host_warnings() return bare references, so use
// those only while no other thread logs.
std::vector<std::string> host_log_texts()
{
	std::lock_guard<std::mutex> g(log_lock());
	std::vector<std::string> out;
	for (const HostLogLine &l : host_log().lines())
		out.push_back(l.text);
	return out;
}

std::vector<std::string> &host_warnings()
{
	static std::vector<std::string> list;
	return list;
}

void host_log_reset()
{
	std::lock_guard<std::mutex> g(log_lock());
	host_log().clear();
	host_warnings().clear();
}

extern "C" {

int varno_printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = log_add(fmt, ap);
	va_end(ap);
	return n;
}

/* Weak: an area that links the kernel's deferred printk keeps it. */
[[gnu::weak]] int printk_deferred(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = log_add(fmt, ap);
	va_end(ap);
	return n;
}

[[noreturn]] void varno_panic(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fprintf(stderr, "Kernel panic - not syncing: %s", buf);
	abort();
}

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	varno_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	warn_add(buf);
}

void warn_slowpath_null(const char *file, const int line) { warn_add(""); }
void host_warn_hit(const char *file, int line) { warn_add(""); }

[[noreturn]] void host_bug_hit(const char *file, int line)
{
	fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
	abort();
}

} // extern "C"
