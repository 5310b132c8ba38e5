/*
 * Host fakes of what the restart code drives: the ports, the processor
 * primitives, the firmware services and the shutdown steps are logged as
 * events in call order. Compiled as kernel-side code.
 */
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/dmi.h>
#include <varno/security.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kmsg_dump.h>
#include <varno/mc146818rtc.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/pid_namespace.h>
#include <varno/sched/affinity.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/umh.h>
#include <varno/slab.h>
#include <varno/sched/task.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/idle.h>
#include <asm/io_apic.h>
#include <asm/nmi.h>
#include <asm/reboot.h>
#include <asm/smp.h>
#include <asm/x86_init.h>
#include "fake_api.h"

extern "C" {
void (*fake_machine_gone)(void);
bool fake_capable = true;
bool fake_vmx_on;
unsigned char fake_kbd_status;
unsigned char fake_cf9;
unsigned short fake_warm_flag = 0xffff;
int fake_online_cpus = 1;
int fake_pinned_cpu = -1;
int fake_umh_result = -2;

enum system_states system_state = SYSTEM_RUNNING;
struct cpumask __cpu_online_mask;
unsigned int nr_cpu_ids = 4;
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
struct workqueue_struct *system_unbound_wq = (struct workqueue_struct *)0x4;
DEFINE_PER_CPU(struct task_struct *, current_task);
spinlock_t rtc_lock;
}

/* The caller's pid namespace is that of the pid it was allocated in. */
static struct pid_namespace fake_pid_ns;
static struct pid fake_pid = { .numbers = { { .ns = &fake_pid_ns } } };
static struct task_struct fake_task;
static char events[1 << 14];
static size_t events_len;

static __printf(1, 2) void event(const char *fmt, ...)
{
	va_list ap;

	if (events_len && events_len < sizeof(events) - 1)
		events[events_len++] = ',';
	va_start(ap, fmt);
	events_len += vscnprintf(events + events_len, sizeof(events) - events_len, fmt, ap);
	va_end(ap);
}

/* Hibernation as the reboot call sees it: its result passes through. */
extern "C" int hibernate(void)
{
	event("hibernate");
	return -16;
}

extern "C" const char *fake_events(void) { return events; }

extern "C" void fake_clear(void)
{
	events_len = 0;
	events[0] = '\0';
	fake_task.flags = 0;
	fake_task.pids[PIDTYPE_PID].pid = &fake_pid;
	this_cpu_write(current_task, &fake_task);
	cpumask_clear(&__cpu_online_mask);
	for (int i = 0; i < fake_online_cpus; i++)
		cpumask_set_cpu(i, &__cpu_online_mask);
}

static void gone(void)
{
	if (fake_machine_gone)
		fake_machine_gone();
	__builtin_trap();
}

/* ---- ports ---- */

extern "C" u32 host_port_in(u16 port, int width)
{
	if (port == 0x64)
		return fake_kbd_status;
	if (port == 0xcf9)
		return fake_cf9;
	return 0xff;
}

extern "C" void host_port_out(u16 port, u32 value, int width)
{
	if (port == 0x80)
		return;
	if (port == 0xcf9)
		fake_cf9 = (u8)value;
	event("out%x=%x", port, value);
}

extern "C" void __udelay(unsigned long usecs) {}

/* No kexec image is ever loaded here: the reboot into one fails as the kexec core's does. */
extern "C" int kernel_kexec(void) { return -22; }
/* No crash kernel is ever loaded here, so a crash shutdown has nothing to do. */
extern "C" void native_machine_crash_shutdown(struct pt_regs *regs) {}

/* ---- processor primitives ---- */

extern "C" void reboot_write_warm_flag(u16 value) { fake_warm_flag = value; }
extern "C" bool reboot_cpu_vmx_enabled(void) { return fake_vmx_on; }
extern "C" void reboot_cpu_vmxoff(void)
{
	fake_vmx_on = false;
	event("vmxoff");
}
extern "C" void reboot_triple_fault(void) { event("triple"); }
/* The jump into the real-mode trampoline leaves the kernel for good. */
extern "C" void reboot_real_mode_jump(unsigned int type)
{
	event("real_mode %u", type);
	gone();
}

/* ---- firmware ---- */

extern "C" void acpi_reboot(void) { event("acpi"); }
extern "C" void efi_reboot(enum reboot_mode mode, const char *data) { event("efi"); }

const char *fake_dmi[32];
bool fake_efi_reboot_required;

extern "C" bool efi_reboot_required(void) { return fake_efi_reboot_required; }

/* Every listed string of a row must contain its text; the callbacks of matching rows run in order. */
extern "C" int dmi_check_system(const struct dmi_system_id *list)
{
	int count = 0;

	for (const struct dmi_system_id *d = list; d->matches[0].slot != DMI_NONE; d++) {
		bool match = true;
		for (const struct dmi_strmatch &m : d->matches) {
			if (m.slot == DMI_NONE)
				break;
			const char *have = fake_dmi[m.slot];
			if (!have || !strstr(have, m.substr))
				match = false;
		}
		if (!match)
			continue;
		count++;
		if (d->callback && d->callback(d))
			break;
	}
	return count;
}
extern "C" void rtc_cmos_write(unsigned char val, unsigned char addr) { event("cmos%x=%x", addr, val); }

/* ---- shutdown steps ---- */

extern "C" void disable_IO_APIC(void) { event("ioapic_off"); }
static void fake_stop_other_cpus(int wait) { event("stop_cpus %d", wait); }
extern "C" {
struct smp_ops smp_ops = { .stop_other_cpus = fake_stop_other_cpus };
}
extern "C" void lapic_shutdown(void) { event("lapic_off"); }
extern "C" void hpet_disable(void) { event("hpet_off"); }
static void fake_iommu_shutdown(void) { event("iommu_off"); }
struct x86_platform_ops x86_platform = { .iommu_shutdown = fake_iommu_shutdown };
extern "C" void stop_this_cpu(void *dummy)
{
	event("stop_this_cpu");
	gone();
	for (;;)
		;
}

static int fake_nmi_handler_count;
static struct nmiaction *fake_nmi_actions[8];
extern "C" int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	/* An action already on the list would be linked to itself. */
	for (int i = 0; i < fake_nmi_handler_count; i++) {
		if (fake_nmi_actions[i] == action) {
			event("nmi_register_again %s", action->name);
			return 0;
		}
	}
	event("nmi_register %s", action->name);
	if (fake_nmi_handler_count < (int)ARRAY_SIZE(fake_nmi_actions))
		fake_nmi_actions[fake_nmi_handler_count++] = action;
	return 0;
}

static void fake_send_allbutself(int vector) { event("ipi_allbutself %d", vector); }
static struct apic fake_apic = [] {
	struct apic a = {};
	a.send_IPI_allbutself = fake_send_allbutself;
	return a;
}();
extern "C" {
struct apic *apic = &fake_apic;
}

/* ---- the machine-independent side's neighbours ---- */

extern "C" bool capable(int cap)
{
	event("capable %d", cap);
	return fake_capable;
}

/* The caller is in the initial pid namespace: its user namespace decides, and reboots are real. */
extern "C" bool ns_capable(struct user_namespace *ns, int cap)
{
	event("capable %d", cap);
	return fake_capable;
}

extern "C" int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
	return 0;
}

extern "C" int kill_pid(struct pid *pid, int sig, int priv)
{
	event("kill_pid %d %d", sig, priv);
	return 0;
}
extern "C" void kmsg_dump(enum kmsg_dump_reason reason) { event("kmsg_dump %d", reason); }
extern "C" void syscore_shutdown(void) { event("syscore_shutdown"); }

extern "C" void cpu_hotplug_disable(void) { event("hotplug off"); }

extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	fake_pinned_cpu = (int)cpumask_first(new_mask);
	event("pin %d", fake_pinned_cpu);
	return 0;
}

/* The test passes a host string as the user pointer; NULL stands for an unreadable one. */
extern "C" long strncpy_from_user(char *dst, const char __user *src, long count)
{
	if (!src)
		return -EFAULT;
	long n = 0;
	while (n < count && (dst[n] = src[n]))
		n++;
	return n;
}

/* ---- what the shutdown paths start and stop ---- */

extern "C" int __usermodehelper_disable(enum umh_disable_depth depth)
{
	event("umh_off %d", (int)depth);
	return 0;
}
extern "C" void device_shutdown(void) { event("device_shutdown"); }
extern "C" void emergency_sync(void) { event("sync"); }

/* Logs the program, its arguments and environment as "umh <path> [<argv>...] {<envp>...} <wait>". */
extern "C" int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	char text[512];
	size_t n = (size_t)scnprintf(text, sizeof(text), "umh %s [", path ? path : "(null)");
	for (char **a = argv; *a; a++)
		n += (size_t)scnprintf(text + n, sizeof(text) - n, a == argv ? "%s" : " %s", *a);
	n += (size_t)scnprintf(text + n, sizeof(text) - n, "] {");
	for (char **e = envp; *e; e++)
		n += (size_t)scnprintf(text + n, sizeof(text) - n, e == envp ? "%s" : " %s", *e);
	scnprintf(text + n, sizeof(text) - n, "} %d", wait);
	event("%s", text);
	return fake_umh_result;
}

/* The caller of halt or power-off ends here; the machine itself stays. */
extern "C" void do_exit(long code)
{
	event("exit %ld", code);
	gone();
	__builtin_unreachable();
}

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	size_t len = strnlen(s, max);
	char *p = (char *)kmalloc(len + 1, gfp);
	if (p) {
		memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

/* Registering on the die chain syncs the kernel mappings: the host has one set of page tables. */
extern "C" void vmalloc_sync_all(void) {}
