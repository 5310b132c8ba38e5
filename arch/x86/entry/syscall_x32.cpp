/*
 * The "syscall.x32" boot switch: x32 system calls (bit 30 of the number)
 * are refused until it is given a true value. It can only be turned on.
 */
#define MODULE_PARAM_PREFIX "syscall."
#define pr_fmt(fmt) fmt

#include <varno/jump_label.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <asm/syscall.h>

static int x32_param_set(const char *val, const struct kernel_param *kp)
{
	bool enabled;
	int ret = kstrtobool(val, &enabled);

	if (ret)
		return ret;
	if (enabled && !static_key_enabled(&x32_enabled_skey.key)) {
		static_branch_inc(&x32_enabled_skey);
		syscall64_enable_x32();
		pr_info("Enabled x32 syscalls\n");
	}
	return 0;
}

static int x32_param_get(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", static_key_enabled(&x32_enabled_skey.key) ? 'Y' : 'N');
}

static const struct kernel_param_ops x32_param_ops = {
	.flags = 0,
	.set = x32_param_set,
	.get = x32_param_get,
	.free = nullptr,
};

module_param_cb(x32, &x32_param_ops, nullptr, 0444);
