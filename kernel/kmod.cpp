/*
 * Module requests: "modprobe" (modprobe_path) is run as a user-mode helper
 * for a formatted module name. The number of requests in flight is bounded
 * so that a module whose loading requests itself cannot run away.
 */
#include <varno/security.h>
#include <varno/kmod.h>
#include <varno/umh.h>
#include <varno/async.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_module.h>

extern "C" {
char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";
}

static constinit atomic_t kmod_concurrent = ATOMIC_INIT(0);

/* Requests in flight at most: half the thread limit, and never more than this. */
#define MAX_KMOD_CONCURRENT 50

/* Runaway reports printed since boot, at most KMOD_LOOP_REPORTS. */
static constinit atomic_t kmod_loop_msg = ATOMIC_INIT(0);
#define KMOD_LOOP_REPORTS 5

extern "C" int kmod_concurrent_max(void)
{
	return min(max_threads / 2, MAX_KMOD_CONCURRENT);
}

static void free_modprobe_argv(struct subprocess_info *info)
{
	kfree(info->argv[3]); /* the name's copy */
	kfree(info->argv);
}

static int call_modprobe(char *module_name, int wait)
{
	static char *envp[] = {
		(char *)"HOME=/",
		(char *)"TERM=varno",
		(char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin",
		nullptr,
	};
	struct subprocess_info *info;

	char **argv = (char **)kmalloc(sizeof(char *) * 5, GFP_KERNEL);
	if (!argv)
		goto out;

	module_name = kstrdup(module_name, GFP_KERNEL);
	if (!module_name)
		goto free_argv;

	argv[0] = modprobe_path;
	argv[1] = (char *)"-q";
	argv[2] = (char *)"--";
	argv[3] = module_name;
	argv[4] = nullptr;

	info = call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv,
					 nullptr);
	if (!info)
		goto free_module_name;

	return call_usermodehelper_exec(info, wait | UMH_KILLABLE);

free_module_name:
	kfree(module_name);
free_argv:
	kfree(argv);
out:
	return -ENOMEM;
}

extern "C" int __request_module(bool wait, const char *fmt, ...)
{
	char module_name[MODULE_NAME_LEN];
	va_list args;

	/*
	 * A waiting request from an asynchronous initialisation can deadlock:
	 * the module's own initialisation may wait for the async work to end.
	 */
	WARN_ON_ONCE(wait && current_is_async());

	if (!modprobe_path[0])
		return 0;

	va_start(args, fmt);
	int ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
	va_end(args);
	if (ret >= MODULE_NAME_LEN)
		return -ENAMETOOLONG;

	ret = security_kernel_module_request(module_name);
	if (ret)
		return ret;

	if (atomic_inc_return(&kmod_concurrent) > kmod_concurrent_max()) {
		/* Counted only up to the limit, so that endless refusals cannot wrap it into reporting again. */
		if (atomic_add_unless(&kmod_loop_msg, 1, KMOD_LOOP_REPORTS))
			pr_err("request_module: runaway loop modprobe %s\n", module_name);
		atomic_dec(&kmod_concurrent);
		return -ENOMEM;
	}

	trace_module_request(module_name, wait, _RET_IP_);

	ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);

	atomic_dec(&kmod_concurrent);
	return ret;
}
EXPORT_SYMBOL(__request_module);
