/* The warning path and the preemption count for the klist code on the host. */
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

std::mutex klist_warn_lock;
std::vector<std::string> klist_warnings;

extern "C" void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	std::lock_guard<std::mutex> g(klist_warn_lock);
	klist_warnings.push_back(buf);
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	std::lock_guard<std::mutex> g(klist_warn_lock);
	klist_warnings.push_back("");
}

/* Raised by the list locks; one word for every thread, balanced, never read. */
extern "C" int __preempt_count;
int __preempt_count;

extern "C" {
/* No reader here outlives a grace period: the sections only need to nest. */
void rcu_host_read_lock(void) {}
void rcu_host_read_unlock(void) {}
}
