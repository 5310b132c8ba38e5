/*
 * Restart, halt and power-off: the reboot system call, the orderly paths
 * that notify and stop the system before the machine methods take over, the
 * emergency restart of a panic, the keyboard's three-finger salute, the
 * requests that start the user-space shutdown programs, and "reboot=".
 */
#include <varno/syscalls.h>
#include <varno/pm.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/capability.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/rcupdate.h>
#include <varno/user_namespace.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kmsg_dump.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/suspend.h>
#include <varno/signal.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>
#include <varno/umh.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/string_helpers.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <asm/current.h>
#include <asm/reboot.h>

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

#define CAP_SYS_BOOT 22

extern "C" {
constinit int C_A_D = 1;
constinit struct pid *cad_pid;
constinit enum reboot_mode reboot_mode = REBOOT_COLD;
constinit enum reboot_type reboot_type = BOOT_ACPI;
constinit int reboot_default = 1;
constinit int reboot_cpu;
constinit int reboot_force;
void (*pm_power_off_prepare)(void) = nullptr;
constinit char poweroff_cmd[POWEROFF_CMD_LEN] = "/sbin/poweroff";
}

static const char reboot_cmd[] = "/sbin/reboot";
static constinit bool poweroff_force;

static constinit BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static constinit ATOMIC_NOTIFIER_HEAD(restart_handler_list);
static constinit DEFINE_MUTEX(reboot_mutex);

extern "C" int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

extern "C" int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

extern "C" int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

extern "C" int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

extern "C" void do_kernel_restart(char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd);
}

extern "C" void migrate_to_reboot_cpu(void)
{
	int cpu = reboot_cpu;

	/* The processor chosen below must stay online until the machine method runs. */
	cpu_hotplug_disable();

	/* A "reboot=s<n>" beyond the machine's processors must not index past the masks. */
	if (cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || !cpu_online(cpu))
		cpu = (int)cpumask_first(cpu_online_mask);

	current->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(current, cpumask_of(cpu));
}

/* The steps every orderly path shares before the machine method. */
static void reboot_prepare(unsigned long event, enum system_states state, void *data)
{
	blocking_notifier_call_chain(&reboot_notifier_list, event, data);
	system_state = state;
	__usermodehelper_disable(UMH_DISABLED);
	device_shutdown();
}

extern "C" void kernel_restart_prepare(char *cmd)
{
	reboot_prepare(REBOOT_EVENT_RESTART, SYSTEM_RESTART, cmd);
}

extern "C" void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		pr_emerg("Restarting system\n");
	else
		pr_emerg("Restarting system with command '%s'\n", cmd);
	kmsg_dump(KMSG_DUMP_RESTART);
	machine_restart(cmd);
}

extern "C" void kernel_halt(void)
{
	reboot_prepare(REBOOT_EVENT_HALT, SYSTEM_HALT, nullptr);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("System halted\n");
	kmsg_dump(KMSG_DUMP_HALT);
	machine_halt();
}

extern "C" void kernel_power_off(void)
{
	reboot_prepare(REBOOT_EVENT_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("Power down\n");
	kmsg_dump(KMSG_DUMP_POWEROFF);
	machine_power_off();
}

extern "C" void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_emergency_restart();
}

/* ---- The reboot system call ---- */

extern "C" int kernel_kexec(void);

static bool reboot_magic2_valid(unsigned int magic2)
{
	return magic2 == VARNO_REBOOT_MAGIC2 || magic2 == VARNO_REBOOT_MAGIC2A ||
	       magic2 == VARNO_REBOOT_MAGIC2B || magic2 == VARNO_REBOOT_MAGIC2C;
}

extern "C" long SYSC_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg)
{
	char buffer[256];
	long ret = 0;

	struct pid_namespace *pid_ns = task_active_pid_ns(current);

	/* Rebooting is a right over the caller's pid namespace. */
	if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
		return -EPERM;

	if ((unsigned int)magic1 != VARNO_REBOOT_MAGIC1 || !reboot_magic2_valid((unsigned int)magic2))
		return -EINVAL;

	/* Inside a pid namespace the request ends the namespace's init instead. */
	ret = reboot_pid_ns(pid_ns, (int)cmd);
	if (ret)
		return ret;

	if (cmd == VARNO_REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = VARNO_REBOOT_CMD_HALT;

	mutex_lock(&reboot_mutex);
	switch (cmd) {
	case VARNO_REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case VARNO_REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case VARNO_REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case VARNO_REBOOT_CMD_HALT:
		kernel_halt();
		/* The machine stays up: the caller ends here, without keeping the lock. */
		mutex_unlock(&reboot_mutex);
		do_exit(0);
	case VARNO_REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		mutex_unlock(&reboot_mutex);
		do_exit(0);
	case VARNO_REBOOT_CMD_RESTART2:
		if (strncpy_from_user(buffer, (const char __user *)arg, sizeof(buffer) - 1) < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;
	case VARNO_REBOOT_CMD_KEXEC:
		ret = kernel_kexec();
		break;
	case VARNO_REBOOT_CMD_SW_SUSPEND:
		ret = hibernate();
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&reboot_mutex);
	return ret;
}

SYSCALL_DEFINE4(reboot, int, magic1, int, magic2, unsigned int, cmd, void __user *, arg)
{
	return SYSC_reboot(magic1, magic2, cmd, arg);
}

/* ---- Three-finger salute ---- */

static void deferred_cad(struct work_struct *dummy)
{
	kernel_restart(nullptr);
}

static constinit DECLARE_WORK(cad_work, deferred_cad);

extern "C" void ctrl_alt_del(void)
{
	if (C_A_D) {
		queue_work(system_unbound_wq, &cad_work);
		return;
	}
	/* A write to kernel/cad_pid frees the pid it replaces only after this. */
	rcu_read_lock();
	kill_pid(READ_ONCE(cad_pid), SIGINT, 1);
	rcu_read_unlock();
}

/* ---- Orderly requests ---- */

static int run_cmd(const char *cmd)
{
	static char home[] = "HOME=/";
	static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	static char *envp[] = { home, path, nullptr };
	char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
	int ret;

	if (!argv)
		return -ENOMEM;
	/* Wait only until the program runs: what it starts may take as long as it likes. */
	ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
	argv_free(argv);
	return ret;
}

static void poweroff_work_func(struct work_struct *work)
{
	int ret = run_cmd(poweroff_cmd);

	if (ret && poweroff_force) {
		pr_warn("Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
}

static void reboot_work_func(struct work_struct *work)
{
	int ret = run_cmd(reboot_cmd);

	if (ret) {
		pr_warn("Failed to start orderly reboot: forcing the issue\n");
		emergency_sync();
		kernel_restart(nullptr);
	}
}

static constinit DECLARE_WORK(poweroff_work, poweroff_work_func);
static constinit DECLARE_WORK(reboot_work, reboot_work_func);

extern "C" int orderly_poweroff(bool force)
{
	/* A forced request stays forced: a later unforced one must not weaken it. */
	if (force)
		poweroff_force = true;
	schedule_work(&poweroff_work);
	return 0;
}

extern "C" int orderly_reboot(void)
{
	schedule_work(&reboot_work);
	return 0;
}

/* ---- "reboot=" ---- */

static int __init reboot_setup(char *str)
{
	for (;;) {
		/* Any use of the option, even one that only sets the mode, turns the quirk table off. */
		reboot_default = 0;

		switch (*str) {
		case 'w':
			reboot_mode = REBOOT_WARM;
			break;
		case 'c':
			reboot_mode = REBOOT_COLD;
			break;
		case 'h':
			reboot_mode = REBOOT_HARD;
			break;
		case 'g':
			reboot_mode = REBOOT_GPIO;
			break;
		case 's': {
			const char *num = nullptr;

			if (isdigit(str[1]))
				num = str + 1;
			else if (!strncmp(str, "smp", 3) && isdigit(str[3]))
				num = str + 3;
			if (!num) {
				reboot_mode = REBOOT_SOFT;
				break;
			}
			/* The number must end the option; otherwise init gets the option. */
			if (kstrtoint(num, 0, &reboot_cpu))
				return 0;
			break;
		}
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = (enum reboot_type)*str;
			break;
		case 'f':
			reboot_force = 1;
			break;
		default:
			break;
		}

		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
__setup("reboot=", reboot_setup);
