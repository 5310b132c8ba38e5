/*
 * What the per-CPU code calls outside itself on the host: the warning slow
 * path (recorded), the preemption count, and processor notifiers (kept so a
 * test can deliver a hotplug event).
 */
#include "host_prefix.h"
#include <varno/cpu.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include "host_unprefix.h"
#include "percpu/fakes.h"

#include <mutex>

namespace {
std::mutex lock;
std::vector<std::string> warnings;
} // namespace

std::vector<std::string> fake_warnings()
{
	std::lock_guard<std::mutex> g(lock);
	return warnings;
}

void fake_warnings_clear()
{
	std::lock_guard<std::mutex> g(lock);
	warnings.clear();
}

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
struct notifier_block *fake_cpu_notifier;

void warn_slowpath_fmt(const char *, const int, const char *fmt, ...)
{
	std::lock_guard<std::mutex> g(lock);
	warnings.push_back(fmt);
}

int register_cpu_notifier(struct notifier_block *nb)
{
	fake_cpu_notifier = nb;
	return 0;
}

void unregister_cpu_notifier(struct notifier_block *nb)
{
	if (fake_cpu_notifier == nb)
		fake_cpu_notifier = nullptr;
}
}
