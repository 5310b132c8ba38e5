/*
 * The late microcode driver: per-CPU records filled the first time each
 * processor is seen, updates read through the firmware loader ("reload")
 * or written to /dev/cpu/microcode, and the selected update re-applied when
 * a processor comes back online or the system resumes.
 *
 * Every vendor step that touches a processor runs on that processor through
 * a waiting cross-CPU call: the update registers act on the processor that
 * writes them.
 */
#define pr_fmt(fmt) "microcode: " fmt

#include <asm/microcode.h>
#include <asm/processor.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/miscdevice.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/rw.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" {
DEFINE_MUTEX(microcode_mutex);
struct platform_device *microcode_pdev;
}

namespace {

/* Hotplug read lock first, then the driver's mutex; released in reverse. */
class LoaderLock {
public:
	LoaderLock()
	{
		get_online_cpus();
		mutex_lock(&microcode_mutex);
	}
	~LoaderLock()
	{
		mutex_unlock(&microcode_mutex);
		put_online_cpus();
	}
	LoaderLock(const LoaderLock &) = delete;
	LoaderLock &operator=(const LoaderLock &) = delete;
};

struct cpu_info_ctx {
	struct cpu_signature *cpu_sig;
	int err;
};

void collect_cpu_info_local(void *arg)
{
	auto *ctx = static_cast<cpu_info_ctx *>(arg);
	ctx->err = microcode_ops->collect_cpu_info(smp_processor_id(), ctx->cpu_sig);
}

int collect_cpu_info_on_target(int cpu, struct cpu_signature *cpu_sig)
{
	cpu_info_ctx ctx = { cpu_sig, 0 };
	int ret = smp_call_function_single(cpu, collect_cpu_info_local, &ctx, 1);
	return ret ? ret : ctx.err;
}

void apply_microcode_local(void *arg)
{
	*static_cast<int *>(arg) = microcode_ops->apply_microcode(smp_processor_id());
}

struct device *pdev_dev()
{
	return microcode_pdev ? &microcode_pdev->dev : nullptr;
}

ssize_t version_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.rev);
}

ssize_t pf_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.pf);
}

DEVICE_ATTR(version, 0400, version_show, nullptr);
DEVICE_ATTR(processor_flags, 0400, pf_show, nullptr);
DEVICE_ATTR(reload, 0200, nullptr, reload_store);

struct attribute *mc_default_attrs[] = {
	&dev_attr_version.attr,
	&dev_attr_processor_flags.attr,
	nullptr,
};

const struct attribute_group mc_attr_group = {
	.name = "microcode",
	.attrs = mc_default_attrs,
};

struct attribute *cpu_root_microcode_attrs[] = {
	&dev_attr_reload.attr,
	nullptr,
};

const struct attribute_group cpu_root_microcode_group = {
	.name = "microcode",
	.attrs = cpu_root_microcode_attrs,
};

const struct file_operations microcode_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.write = microcode_write,
	.open = microcode_open,
};

struct miscdevice microcode_dev = {
	.minor = MICROCODE_MINOR,
	.name = "microcode",
	.fops = &microcode_fops,
	.nodename = "cpu/microcode",
};

struct subsys_interface mc_cpu_interface = {
	.name = "microcode",
	.subsys = &cpu_subsys,
	.add_dev = mc_device_add,
	.remove_dev = mc_device_remove,
};

struct syscore_ops mc_syscore_ops = {
	.resume = mc_bp_resume,
};

} // namespace

extern "C" int apply_microcode_on_target(int cpu)
{
	int err = 0;
	int ret = smp_call_function_single(cpu, apply_microcode_local, &err, 1);
	return ret ? ret : err;
}

extern "C" enum ucode_state microcode_init_cpu(int cpu, bool refresh_fw)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;

	if (uci->valid)
		return UCODE_OK;

	memset(uci, 0, sizeof(*uci));
	if (collect_cpu_info_on_target(cpu, &uci->cpu_sig))
		return UCODE_ERROR;
	uci->valid = 1;

	/* During boot the early loader has already done what there is to do. */
	if (system_state != SYSTEM_RUNNING)
		return UCODE_NFOUND;

	enum ucode_state ustate = microcode_ops->request_microcode_fw(cpu, pdev_dev(), refresh_fw);
	if (ustate == UCODE_OK) {
		pr_debug("CPU%d updated upon init\n", cpu);
		apply_microcode_on_target(cpu);
	}
	return ustate;
}

extern "C" int mc_device_add(struct device *dev, struct subsys_interface *)
{
	int cpu = (int)dev->id;

	if (!cpu_online(cpu))
		return 0;

	pr_debug("CPU%d added\n", cpu);
	int err = sysfs_create_group(&dev->kobj, &mc_attr_group);
	if (err)
		return err;
	return microcode_init_cpu(cpu, true) == UCODE_ERROR ? -EINVAL : 0;
}

extern "C" void mc_device_remove(struct device *dev, struct subsys_interface *)
{
	int cpu = (int)dev->id;

	if (!cpu_online(cpu))
		return;

	pr_debug("CPU%d removed\n", cpu);
	microcode_ops->microcode_fini_cpu(cpu);
	sysfs_remove_group(&dev->kobj, &mc_attr_group);
}

extern "C" int mc_cpu_online(unsigned int cpu)
{
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;
	struct device *dev = get_cpu_device(cpu);

	if (uci->valid) {
		/* The selection made before the processor went down is still the one to run. */
		pr_debug("CPU%d updated upon resume\n", cpu);
		apply_microcode_on_target((int)cpu);
	} else {
		microcode_init_cpu((int)cpu, false);
	}

	pr_debug("CPU%d added\n", cpu);
	if (!dev || sysfs_create_group(&dev->kobj, &mc_attr_group))
		pr_err("Failed to create group for CPU%d\n", cpu);
	return 0;
}

extern "C" int mc_cpu_down_prep(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	if (dev)
		sysfs_remove_group(&dev->kobj, &mc_attr_group);
	pr_debug("CPU%d removed\n", cpu);
	return 0;
}

extern "C" void mc_bp_resume(void)
{
	int cpu = smp_processor_id();
	struct ucode_cpu_info *uci = ucode_cpu_info + cpu;

	if (uci->valid && uci->mc)
		microcode_ops->apply_microcode(cpu);
	else if (!uci->mc)
		reload_early_microcode();
}

extern "C" int microcode_open(struct inode *inode, struct file *file)
{
	return capable(CAP_SYS_RAWIO) ? nonseekable_open(inode, file) : -EPERM;
}

extern "C" ssize_t microcode_write(struct file *, const char __user *buf, size_t len, loff_t *)
{
	ssize_t ret = -EINVAL;

	if (len / PAGE_SIZE > totalram_pages) {
		pr_err("too much data (max %ld pages)\n", (long)totalram_pages);
		return ret;
	}

	LoaderLock lock;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct ucode_cpu_info *uci = ucode_cpu_info + cpu;

		if (!uci->valid)
			continue;
		enum ucode_state ustate = microcode_ops->request_microcode_user((int)cpu, buf, len);
		if (ustate == UCODE_ERROR)
			return ret;
		if (ustate == UCODE_OK)
			apply_microcode_on_target((int)cpu);
	}
	ret = (ssize_t)len;
	if (len)
		perf_check_microcode();
	return ret;
}

extern "C" ssize_t reload_store(struct device *, struct device_attribute *, const char *buf,
				size_t size)
{
	unsigned long val;
	ssize_t ret = 0;

	int err = kstrtoul(buf, 0, &val);
	if (err)
		return err;
	if (val != 1)
		return (ssize_t)size;

	{
		LoaderLock lock;
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			struct ucode_cpu_info *uci = ucode_cpu_info + cpu;

			if (!uci->valid)
				continue;
			enum ucode_state ustate =
				microcode_ops->request_microcode_fw((int)cpu, pdev_dev(), true);
			if (ustate == UCODE_OK) {
				apply_microcode_on_target((int)cpu);
			} else if (ustate == UCODE_ERROR) {
				pr_warn("Error reloading microcode on CPU %d\n", cpu);
				if (!ret)
					ret = -EINVAL;
			}
		}
		if (!ret)
			perf_check_microcode();
	}
	return ret ? ret : (ssize_t)size;
}

/* Not called by this image, which never unloads the driver. */
extern "C" void microcode_dev_exit(void)
{
	misc_deregister(&microcode_dev);
}

namespace {

void unregister_interface()
{
	LoaderLock lock;
	subsys_interface_unregister(&mc_cpu_interface);
}

} // namespace

extern "C" int __init microcode_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;
	int error;

	if (dis_ucode_ldr)
		return -EINVAL;

	if (c->x86_vendor == X86_VENDOR_INTEL)
		microcode_ops = init_intel_microcode();
	else if (c->x86_vendor == X86_VENDOR_AMD)
		microcode_ops = init_amd_microcode();
	else
		pr_err("no support for this CPU vendor\n");
	if (!microcode_ops)
		return -ENODEV;

	microcode_pdev = platform_device_register_simple("microcode", -1, nullptr, 0);
	if (IS_ERR(microcode_pdev)) {
		error = (int)PTR_ERR(microcode_pdev);
		microcode_pdev = nullptr;
		return error;
	}

	{
		LoaderLock lock;
		error = subsys_interface_register(&mc_cpu_interface);
		if (!error)
			perf_check_microcode();
	}
	if (error)
		goto out_pdev;

	error = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
	if (error) {
		pr_err("Error creating microcode group!\n");
		goto out_driver;
	}

	error = misc_register(&microcode_dev);
	if (error) {
		pr_err("can't misc_register on minor=%d\n", MICROCODE_MINOR);
		goto out_ucode_group;
	}

	register_syscore_ops(&mc_syscore_ops);
	cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "x86/microcode:online", mc_cpu_online,
				  mc_cpu_down_prep);

	pr_info("Microcode Update Driver: v2.01, Varno late loader\n");
	return 0;

out_ucode_group:
	sysfs_remove_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
out_driver:
	unregister_interface();
out_pdev:
	platform_device_unregister(microcode_pdev);
	microcode_pdev = nullptr;
	return error;
}
late_initcall(microcode_init);
