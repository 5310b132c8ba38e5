/*
 * The operating-system services the ACPI interpreter calls: port and PCI
 * configuration widths, counting semaphores with their parameter checks and
 * time-outs, deferred calls on the ACPI queues, object caches, the
 * predefined-name overrides, the sleep hooks, the SCI install rules and time.
 */
#include <varno/ktest.h>
#include <varno/timekeeping.h>
#include <varno/delay.h>
#include <varno/acpi.h>
#include <varno/acpi_osl.h>
#include <varno/semaphore.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/acpi.h>

namespace {

u16 fadt_u16(u32 off)
{
	struct acpi_table_header *fadt = nullptr;
	acpi_size size = 0;
	u16 v = 0;
	if (acpi_get_table_with_size(ACPI_SIG_FADT, 1, &fadt, &size) != AE_OK || !fadt)
		return 0;
	if (fadt->length >= off + 2)
		memcpy(&v, reinterpret_cast<u8 *>(fadt) + off, 2);
	acpi_os_unmap_memory(fadt, size);
	return v;
}

/* The PM timer port counts in 24 bits: each width gives only its own bits. */
void acpi_osl_ports(struct ktest *t)
{
	if (acpi_disabled)
		KTEST_SKIP(t, "ACPI is off");
	u16 pm_tmr = fadt_u16(76);
	KTEST_ASSERT(t, pm_tmr);
	struct {
		u32 width;
		u32 limit;
	} const cases[] = { { 8, 0xff }, { 16, 0xffff }, { 32, 0xffffff } };
	for (const auto &c : cases) {
		u32 v = 0xdeadbeef;
		KTEST_EXPECT_EQ(t, acpi_os_read_port(pm_tmr, &v, c.width), AE_OK);
		KTEST_CASE_EQ(t, c.width == 8 ? "8" : c.width == 16 ? "16" : "32", v <= c.limit, true);
	}
	KTEST_EXPECT_EQ(t, acpi_os_read_port(pm_tmr, nullptr, 32), AE_OK);
	/* Ports are at most 32 bits wide: a wider access is refused, the result zeroed. */
	u32 v = 0xdeadbeef;
	KTEST_EXPECT_EQ(t, acpi_os_read_port(pm_tmr, &v, 64), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, v, 0);
	KTEST_EXPECT_EQ(t, acpi_os_write_port(pm_tmr, 0, 64), AE_BAD_PARAMETER);
}

void acpi_osl_pci_config(struct ktest *t)
{
	struct acpi_pci_id host = { 0, 0, 0, 0 };
	u64 v8 = ~0ull, v16 = ~0ull, v32 = ~0ull, v64 = 0;
	KTEST_EXPECT_EQ(t, acpi_os_read_pci_configuration(&host, 0, &v32, 32), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_read_pci_configuration(&host, 0, &v16, 16), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_read_pci_configuration(&host, 0, &v8, 8), AE_OK);
	/* QEMU's host bridges are Intel's; the result is zero-extended. */
	KTEST_EXPECT_EQ(t, v16, 0x8086);
	KTEST_EXPECT_EQ(t, v8, 0x86);
	KTEST_EXPECT_EQ(t, v32 & 0xffff, v16);
	KTEST_EXPECT_EQ(t, v32 >> 32, 0);
	KTEST_EXPECT_EQ(t, acpi_os_read_pci_configuration(&host, 0, &v64, 64), AE_ERROR);
	KTEST_EXPECT_EQ(t, acpi_os_read_pci_configuration(&host, 0, nullptr, 32), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_write_pci_configuration(&host, 0, 0, 12), AE_ERROR);
	/* The device number keeps 5 bits, the function 3: device 32 is device 0. */
	struct acpi_pci_id wrapped = { 0, 0, 32, 8 };
	u64 w = 0;
	KTEST_EXPECT_EQ(t, acpi_os_read_pci_configuration(&wrapped, 0, &w, 16), AE_OK);
	KTEST_EXPECT_EQ(t, w, v16);
}

void acpi_osl_semaphores(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_os_initialized);
	struct semaphore *sem = nullptr;
	KTEST_ASSERT(t, acpi_os_create_semaphore(1, 1, &sem) == AE_OK && sem);
	struct {
		const char *what;
		struct semaphore *handle;
		u32 units;
		u16 timeout;
		acpi_status wait;
	} const waits[] = {
		{ "the one unit", sem, 1, 10, AE_OK },
		{ "none left: times out", sem, 1, 10, AE_TIME },
		{ "no handle", nullptr, 1, 10, AE_BAD_PARAMETER },
		{ "no units", sem, 0, 10, AE_BAD_PARAMETER },
		{ "two units", sem, 2, 10, AE_SUPPORT },
	};
	for (const auto &w : waits)
		KTEST_CASE_EQ(t, w.what, acpi_os_wait_semaphore(w.handle, w.units, w.timeout), w.wait);
	KTEST_EXPECT_EQ(t, acpi_os_signal_semaphore(sem, 2), AE_SUPPORT);
	KTEST_EXPECT_EQ(t, acpi_os_signal_semaphore(nullptr, 1), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_signal_semaphore(sem, 1), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 1, ACPI_WAIT_FOREVER), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_delete_semaphore(nullptr), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_delete_semaphore(sem), AE_OK);
}

/* The calls each queue made, in the order they ran (one writer per array). */
struct call_log {
	int seen[4];
	int n;
};
constinit call_log notify_log;
constinit call_log gpe_log;

void record(call_log &log, void *context)
{
	if (log.n < 4)
		log.seen[log.n] = (int)(long)context;
	log.n++;
}

void record_notify(void *context)
{
	record(notify_log, context);
}

void record_gpe(void *context)
{
	record(gpe_log, context);
}

/* Deferred calls of one kind run one after another in queueing order. */
void acpi_osl_execute(struct ktest *t)
{
	notify_log = {};
	gpe_log = {};
	for (long i = 1; i <= 3; i++)
		KTEST_EXPECT_EQ(t, acpi_os_execute(OSL_NOTIFY_HANDLER, record_notify, (void *)i), AE_OK);
	for (long i = 1; i <= 2; i++)
		KTEST_EXPECT_EQ(t, acpi_os_execute(OSL_GPE_HANDLER, record_gpe, (void *)i), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_execute(OSL_DEBUGGER_MAIN_THREAD, record_notify, nullptr), AE_ERROR);
	KTEST_EXPECT_EQ(t, acpi_os_execute(OSL_GLOBAL_LOCK_HANDLER, record_notify, nullptr), AE_ERROR);
	acpi_os_wait_events_complete();
	KTEST_EXPECT_EQ(t, notify_log.n, 3);
	KTEST_EXPECT_EQ(t, gpe_log.n, 2);
	for (int i = 0; i < notify_log.n && i < 4; i++)
		KTEST_EXPECT_EQ(t, notify_log.seen[i], i + 1);
	for (int i = 0; i < gpe_log.n && i < 4; i++)
		KTEST_EXPECT_EQ(t, gpe_log.seen[i], i + 1);
}

void acpi_osl_cache(struct ktest *t)
{
	struct kmem_cache *cache = nullptr;
	KTEST_ASSERT(t, acpi_os_create_cache("ktest_acpi", 24, 8, &cache) == AE_OK && cache);
	auto *obj = static_cast<u8 *>(acpi_os_acquire_object(cache));
	KTEST_ASSERT(t, obj);
	memset(obj, 0x5a, 24);
	KTEST_EXPECT_EQ(t, acpi_os_release_object(cache, obj), AE_OK);
	obj = static_cast<u8 *>(acpi_os_acquire_object(cache));
	KTEST_ASSERT(t, obj);
	u8 sum = 0;
	for (int i = 0; i < 24; i++)
		sum |= obj[i];
	KTEST_EXPECT_EQ(t, sum, 0);
	acpi_os_release_object(cache, obj);
	KTEST_EXPECT_EQ(t, acpi_os_purge_cache(cache), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_delete_cache(cache), AE_OK);
}

void acpi_osl_predefined_override(struct ktest *t)
{
	char saved_name[sizeof(acpi_os_name)];
	bool saved_rev = acpi_rev_override;
	memcpy(saved_name, acpi_os_name, sizeof(saved_name));

	struct {
		const char *name;
		const char *os_name;
		bool rev;
		char *want;
	} const cases[] = {
		{ "_OS_", "", false, nullptr },
		{ "_OS_", "Microsoft Windows NT", false, acpi_os_name },
		{ "_REV", "Microsoft Windows NT", false, nullptr },
		{ "_REV", "", true, reinterpret_cast<char *>(5) },
		{ "_OSI", "Microsoft Windows NT", true, nullptr },
	};
	for (const auto &c : cases) {
		strscpy(acpi_os_name, c.os_name, sizeof(acpi_os_name));
		acpi_rev_override = c.rev;
		struct acpi_predefined_names n = { c.name, 0, nullptr };
		char *out = reinterpret_cast<char *>(1);
		KTEST_EXPECT_EQ(t, acpi_os_predefined_override(&n, &out), AE_OK);
		KTEST_CASE_EQ(t, c.name, (long)out, (long)c.want);
	}
	char *out;
	struct acpi_predefined_names n = { "_OS_", 0, nullptr };
	KTEST_EXPECT_EQ(t, acpi_os_predefined_override(nullptr, &out), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_predefined_override(&n, nullptr), AE_BAD_PARAMETER);
	memcpy(acpi_os_name, saved_name, sizeof(saved_name));
	acpi_rev_override = saved_rev;
}

constinit int hook_result;
constinit u32 hook_args[3];

int sleep_hook(u8 state, u32 a, u32 b)
{
	hook_args[0] = state;
	hook_args[1] = a;
	hook_args[2] = b;
	return hook_result;
}

void acpi_osl_sleep_hooks(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, acpi_os_prepare_sleep(3, 1, 2), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_prepare_extended_sleep(3, 1, 2), AE_OK);
	struct {
		int result;
		acpi_status status;
	} const cases[] = { { -5, AE_ERROR }, { 0, AE_OK }, { 1, AE_CTRL_SKIP } };
	acpi_os_set_prepare_sleep(sleep_hook);
	acpi_os_set_prepare_extended_sleep(sleep_hook);
	for (const auto &c : cases) {
		hook_result = c.result;
		KTEST_EXPECT_EQ(t, acpi_os_prepare_sleep(5, 0x1c00, 0x2000), c.status);
		KTEST_EXPECT_EQ(t, hook_args[0], 5);
		KTEST_EXPECT_EQ(t, hook_args[1], 0x1c00);
		KTEST_EXPECT_EQ(t, hook_args[2], 0x2000);
		KTEST_EXPECT_EQ(t, acpi_os_prepare_extended_sleep(4, 7, 8), c.status);
		KTEST_EXPECT_EQ(t, hook_args[0], 4);
	}
	acpi_os_set_prepare_sleep(nullptr);
	acpi_os_set_prepare_extended_sleep(nullptr);
}

u32 sci_handler(void *context)
{
	return 0;
}

void acpi_osl_sci(struct ktest *t)
{
	if (acpi_disabled)
		KTEST_SKIP(t, "ACPI is off");
	u16 sci = fadt_u16(46);
	KTEST_ASSERT(t, acpi_sci_irq == ~0u);
	KTEST_EXPECT_EQ(t, acpi_os_install_interrupt_handler(sci + 1, sci_handler, nullptr), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_remove_interrupt_handler(sci, sci_handler), AE_BAD_PARAMETER);
	KTEST_ASSERT(t, acpi_os_install_interrupt_handler(sci, sci_handler, nullptr) == AE_OK);
	unsigned int irq = 0;
	KTEST_EXPECT_EQ(t, acpi_gsi_to_irq(sci, &irq), 0);
	KTEST_EXPECT_EQ(t, acpi_sci_irq, irq);
	KTEST_EXPECT_EQ(t, acpi_os_install_interrupt_handler(sci, sci_handler, nullptr), AE_ALREADY_ACQUIRED);
	acpi_os_wait_events_complete();
	KTEST_EXPECT_EQ(t, acpi_os_remove_interrupt_handler(sci + 1, sci_handler), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_remove_interrupt_handler(sci, sci_handler), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_sci_irq, ~0u);
	KTEST_EXPECT_EQ(t, acpi_os_remove_interrupt_handler(sci, sci_handler), AE_BAD_PARAMETER);
}

/*
 * The timer counts 100 ns units: a 3 ms stall moves it by about 30000, a
 * 20 ms sleep by at least 200000. Its verdict depends on time (a host stall
 * between the tick and its handler leaves jiffies behind the clock when the
 * sleep is armed), so it runs in a boot under icount of its own.
 */
void acpi_osl_time(struct ktest *t)
{
	if (!ktest_named("acpi_osl_time"))
		KTEST_SKIP(t, "timed: runs in its own boot under icount (ktest=acpi_osl_time)");
	/* Early in the boot time still comes from the tick alone: wait for a hardware clock. */
	for (int i = 0; i < 1000 && !timekeeping_valid_for_hres(); i++)
		msleep(10);
	if (!timekeeping_valid_for_hres())
		KTEST_SKIP(t, "no hardware clock source");
	u64 before = acpi_os_get_timer();
	acpi_os_stall(3000);
	u64 after = acpi_os_get_timer();
	/* The stall counts processor cycles, the timer the time-keeping clock: allow them 2 % apart. */
	if (after - before < 29400)
		ktest_fail(t, __FILE__, __LINE__, "a 3 ms stall took %llu00 ns", (unsigned long long)(after - before));
	before = acpi_os_get_timer();
	acpi_os_sleep(20);
	after = acpi_os_get_timer();
	if (after - before < 200000)
		ktest_fail(t, __FILE__, __LINE__, "a 20 ms sleep took %llu00 ns", (unsigned long long)(after - before));
}

} // namespace

KTEST_SUITE(acpi_osl,
	KTEST_CASE(acpi_osl_ports),
	KTEST_CASE(acpi_osl_pci_config),
	KTEST_CASE(acpi_osl_semaphores),
	KTEST_CASE(acpi_osl_execute),
	KTEST_CASE(acpi_osl_cache),
	KTEST_CASE(acpi_osl_predefined_override),
	KTEST_CASE(acpi_osl_sleep_hooks),
	KTEST_CASE(acpi_osl_sci));

KTEST_SUITE(acpi_osl_time, KTEST_CASE(acpi_osl_time));
