/*
 * Operating-system services of the ACPI interpreter: port and PCI
 * configuration access, memory and object caches, locks and counting
 * semaphores, deferred calls on the ACPI work queues, the system-control
 * interrupt, time, predefined-name overrides, the sleep hooks, the boot
 * options that tune the interpreter and the claim of the fixed hardware
 * register blocks.
 */
#include <varno/acpi.h>
#include <varno/acpi_osl.h>
#include <varno/ctype.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/nmi.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/semaphore.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/workqueue.h>
#include <asm/acpi.h>
#include <asm/io.h>
#include <asm/pci_x86.h>

namespace {

gfp_t alloc_flags(void)
{
	return irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL;
}

/* One deferred call. */
struct acpi_os_dpc {
	acpi_osd_exec_callback function;
	void *context;
	struct work_struct work;
};

constinit struct workqueue_struct *kacpid_wq;
constinit struct workqueue_struct *kacpi_notify_wq;
constinit struct workqueue_struct *kacpi_hotplug_wq;

constinit acpi_osd_handler acpi_irq_handler;
constinit void *acpi_irq_context;

using prepare_sleep_fn = int (*)(u8 sleep_state, u32 a, u32 b);
constinit prepare_sleep_fn __acpi_os_prepare_sleep;
constinit prepare_sleep_fn __acpi_os_prepare_extended_sleep;

/* FADT fields. */
constexpr u32 FADT_SCI_INT = 46;

/* A fixed hardware register block of the FADT and how its length is judged. */
struct reg_block {
	const char *name;
	u32 legacy;    /* 32-bit I/O port field */
	u32 ext;       /* generic address field */
	u32 len_field; /* byte holding the block length */
	enum { ANY, ONLY_4, ONLY_EVEN } rule;
};

constexpr reg_block fixed_blocks[] = {
	{ "ACPI PM1a_EVT_BLK", 56, 148, 88, reg_block::ANY },
	{ "ACPI PM1b_EVT_BLK", 60, 160, 88, reg_block::ANY },
	{ "ACPI PM1a_CNT_BLK", 64, 172, 89, reg_block::ANY },
	{ "ACPI PM1b_CNT_BLK", 68, 184, 89, reg_block::ANY },
	{ "ACPI PM_TMR", 76, 208, 91, reg_block::ONLY_4 },
	{ "ACPI PM2_CNT_BLK", 72, 196, 90, reg_block::ANY },
	{ "ACPI GPE0_BLK", 80, 220, 92, reg_block::ONLY_EVEN },
	{ "ACPI GPE1_BLK", 84, 232, 93, reg_block::ONLY_EVEN },
};

/*
 * The block's address space and address: the generic address when the FADT
 * has one with a non-zero address, else the 32-bit port.
 */
void block_address(const u8 *f, u32 length, const reg_block &b, u8 *space, u64 *addr)
{
	u32 port = 0;
	u64 x = 0;

	*space = ACPI_ADR_SPACE_SYSTEM_IO;
	if (length >= b.ext + 12)
		memcpy(&x, f + b.ext + 4, 8);
	if (x) {
		*space = f[b.ext];
		*addr = x;
		return;
	}
	if (length >= b.legacy + 4)
		memcpy(&port, f + b.legacy, 4);
	*addr = port;
}

u32 sci_interrupt(void)
{
	struct acpi_table_header *fadt = nullptr;
	acpi_size size = 0;
	u16 sci = 0xffff;

	if (ACPI_FAILURE(acpi_get_table_with_size(ACPI_SIG_FADT, 1, &fadt, &size)) || !fadt)
		return ~0u;
	if (fadt->length >= FADT_SCI_INT + 2)
		memcpy(&sci, reinterpret_cast<const u8 *>(fadt) + FADT_SCI_INT, 2);
	acpi_os_unmap_memory(fadt, size);
	return sci;
}

irqreturn_t acpi_irq(int irq, void *dev_id)
{
	u32 handled = acpi_irq_handler(acpi_irq_context);

	if (handled) {
		acpi_irq_handled++;
		return IRQ_HANDLED;
	}
	acpi_irq_not_handled++;
	return IRQ_NONE;
}

void acpi_os_execute_deferred(struct work_struct *work)
{
	auto *dpc = container_of(work, struct acpi_os_dpc, work);

	dpc->function(dpc->context);
	kfree(dpc);
}

acpi_status prepare_sleep_result(int ret)
{
	if (ret < 0)
		return AE_ERROR;
	return ret > 0 ? AE_CTRL_SKIP : AE_OK;
}

} // namespace

extern "C" {

constinit unsigned int acpi_sci_irq = ~0u;
constinit bool acpi_os_initialized;
constinit char acpi_os_name[100];
constinit bool acpi_rev_override;
constinit unsigned int acpi_enforce_resources = 2;
constinit u8 acpi_gbl_auto_serialize_methods = 1;
constinit u8 acpi_gbl_disable_auto_repair;

/*
 * Ports: the result is zeroed first; widths up to 8, 16 and 32 bits. A
 * wider access is refused rather than reported done without touching the port.
 */
acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width)
{
	u32 scratch;

	if (!value)
		value = &scratch;
	*value = 0;
	if (width <= 8)
		*value = inb((u16)port);
	else if (width <= 16)
		*value = inw((u16)port);
	else if (width <= 32)
		*value = inl((u16)port);
	else
		return AE_BAD_PARAMETER;
	return AE_OK;
}

acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width)
{
	if (width <= 8)
		outb((u8)value, (u16)port);
	else if (width <= 16)
		outw((u16)value, (u16)port);
	else if (width <= 32)
		outl(value, (u16)port);
	else
		return AE_BAD_PARAMETER;
	return AE_OK;
}

static int pci_access_size(u32 width)
{
	switch (width) {
	case 8:
		return 1;
	case 16:
		return 2;
	case 32:
		return 4;
	default:
		return 0;
	}
}

acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value, u32 width)
{
	if (!value)
		return AE_BAD_PARAMETER;
	int size = pci_access_size(width);
	if (!size)
		return AE_ERROR;
	u32 v = 0;
	int ret = raw_pci_read(pci_id->segment, pci_id->bus,
			       ((pci_id->device & 0x1f) << 3) | (pci_id->function & 7), (int)reg, size, &v);
	*value = v;
	return ret ? AE_ERROR : AE_OK;
}

acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value, u32 width)
{
	int size = pci_access_size(width);
	if (!size)
		return AE_ERROR;
	int ret = raw_pci_write(pci_id->segment, pci_id->bus,
				((pci_id->device & 0x1f) << 3) | (pci_id->function & 7), (int)reg, size,
				(u32)value);
	return ret ? AE_ERROR : AE_OK;
}

/* Memory: sleeping allowed unless interrupts are off. */
void *acpi_os_allocate(acpi_size size)
{
	return kmalloc(size, alloc_flags());
}

void *acpi_os_allocate_zeroed(acpi_size size)
{
	return kzalloc(size, alloc_flags());
}

acpi_status acpi_os_create_cache(const char *name, u16 size, u16 depth, struct kmem_cache **cache)
{
	*cache = kmem_cache_create(name, size, 0, 0, nullptr);
	return *cache ? AE_OK : AE_ERROR;
}

acpi_status acpi_os_purge_cache(struct kmem_cache *cache)
{
	kmem_cache_shrink(cache);
	return AE_OK;
}

acpi_status acpi_os_delete_cache(struct kmem_cache *cache)
{
	kmem_cache_destroy(cache);
	return AE_OK;
}

void *acpi_os_acquire_object(struct kmem_cache *cache)
{
	return kmem_cache_zalloc(cache, alloc_flags());
}

acpi_status acpi_os_release_object(struct kmem_cache *cache, void *object)
{
	kmem_cache_free(cache, object);
	return AE_OK;
}

/* Locks: an ordinary spinlock, nothing saved. */
acpi_status acpi_os_create_lock(spinlock_t **out_handle)
{
	auto *lock = static_cast<spinlock_t *>(acpi_os_allocate(sizeof(spinlock_t)));
	if (!lock)
		return AE_NO_MEMORY;
	spin_lock_init(lock);
	*out_handle = lock;
	return AE_OK;
}

unsigned long acpi_os_acquire_lock(spinlock_t *lock)
{
	spin_lock(lock);
	return 0;
}

void acpi_os_release_lock(spinlock_t *lock, unsigned long flags)
{
	spin_unlock(lock);
}

void acpi_os_delete_lock(spinlock_t *lock)
{
	kfree(lock);
}

acpi_status acpi_os_create_semaphore(u32 max_units, u32 initial_units, struct semaphore **out_handle)
{
	auto *sem = static_cast<struct semaphore *>(acpi_os_allocate_zeroed(sizeof(struct semaphore)));
	if (!sem)
		return AE_NO_MEMORY;
	sema_init(sem, (int)initial_units);
	*out_handle = sem;
	return AE_OK;
}

acpi_status acpi_os_delete_semaphore(struct semaphore *handle)
{
	if (!handle)
		return AE_BAD_PARAMETER;
	kfree(handle);
	return AE_OK;
}

/* The checks both semaphore operations make; AE_OK lets the operation go on. */
static acpi_status semaphore_args(struct semaphore *handle, u32 units)
{
	if (!handle || !units)
		return AE_BAD_PARAMETER;
	return units > 1 ? AE_SUPPORT : AE_OK;
}

acpi_status acpi_os_wait_semaphore(struct semaphore *handle, u32 units, u16 timeout)
{
	if (!acpi_os_initialized)
		return AE_OK;
	acpi_status st = semaphore_args(handle, units);
	if (ACPI_FAILURE(st))
		return st;
	long jiffies = timeout == ACPI_WAIT_FOREVER ? MAX_SCHEDULE_TIMEOUT : (long)msecs_to_jiffies(timeout);
	return down_timeout(handle, jiffies) ? AE_TIME : AE_OK;
}

acpi_status acpi_os_signal_semaphore(struct semaphore *handle, u32 units)
{
	if (!acpi_os_initialized)
		return AE_OK;
	acpi_status st = semaphore_args(handle, units);
	if (ACPI_FAILURE(st))
		return st;
	up(handle);
	return AE_OK;
}

acpi_status acpi_os_signal(u32 function, void *info)
{
	if (function == ACPI_SIGNAL_FATAL)
		pr_err("ACPI: Fatal opcode executed\n");
	return AE_OK;
}

/* There is no interactive AML debugger. */
acpi_status acpi_os_get_line(char *buffer, u32 buffer_length, u32 *bytes_read)
{
	return AE_ERROR;
}

acpi_status acpi_os_wait_command_ready(void)
{
	return AE_ERROR;
}

acpi_status acpi_os_notify_command_complete(void)
{
	return AE_ERROR;
}

acpi_status acpi_os_execute(enum acpi_execute_type type, acpi_osd_exec_callback function, void *context)
{
	if (type == OSL_DEBUGGER_MAIN_THREAD) {
		pr_err("Call to kthread_create() failed.\n");
		return AE_ERROR;
	}
	auto *dpc = static_cast<struct acpi_os_dpc *>(kzalloc(sizeof(struct acpi_os_dpc), GFP_ATOMIC));
	if (!dpc)
		return AE_NO_MEMORY;
	struct workqueue_struct *wq;
	switch (type) {
	case OSL_NOTIFY_HANDLER:
		wq = kacpi_notify_wq;
		break;
	case OSL_GPE_HANDLER:
		wq = kacpid_wq;
		break;
	default:
		pr_err("Unsupported os_execute type %d.\n", (int)type);
		kfree(dpc);
		return AE_ERROR;
	}
	dpc->function = function;
	dpc->context = context;
	INIT_WORK(&dpc->work, acpi_os_execute_deferred);
	/* Before the queues exist there is nowhere to run it: a failed queueing. */
	if (!wq || !queue_work_on(0, wq, &dpc->work)) {
		pr_err("ACPI: Call to queue_work() failed.\n");
		kfree(dpc);
		return AE_ERROR;
	}
	return AE_OK;
}

void acpi_os_wait_events_complete(void)
{
	if (acpi_sci_irq != ~0u)
		synchronize_hardirq(acpi_sci_irq);
	if (kacpid_wq)
		flush_workqueue(kacpid_wq);
	if (kacpi_notify_wq)
		flush_workqueue(kacpi_notify_wq);
}

bool acpi_queue_hotplug_work(struct work_struct *work)
{
	return kacpi_hotplug_wq && queue_work(kacpi_hotplug_wq, work);
}

acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler handler, void *context)
{
	if (gsi != sci_interrupt())
		return AE_BAD_PARAMETER;
	if (acpi_irq_handler)
		return AE_ALREADY_ACQUIRED;
	unsigned int irq;
	if (acpi_gsi_to_irq(gsi, &irq) < 0) {
		pr_err("ACPI: SCI (ACPI GSI %d) not registered\n", gsi);
		return AE_OK;
	}
	acpi_irq_handler = handler;
	acpi_irq_context = context;
	if (request_irq(irq, acpi_irq, IRQ_REQ_SHARED, "acpi", reinterpret_cast<void *>(acpi_irq))) {
		pr_err("ACPI: SCI (IRQ%d) allocation failed\n", irq);
		acpi_irq_handler = nullptr;
		return AE_NOT_ACQUIRED;
	}
	acpi_sci_irq = irq;
	return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler handler)
{
	if (gsi != sci_interrupt() || acpi_sci_irq == ~0u)
		return AE_BAD_PARAMETER;
	free_irq(acpi_sci_irq, reinterpret_cast<void *>(acpi_irq));
	acpi_irq_handler = nullptr;
	acpi_sci_irq = ~0u;
	return AE_OK;
}

void acpi_os_sleep(u64 ms)
{
	msleep((unsigned int)ms);
}

void acpi_os_stall(u32 us)
{
	while (us) {
		u32 delay = us > 1000 ? 1000 : us;
		udelay(delay);
		touch_nmi_watchdog();
		us -= delay;
	}
}

/* Monotonic time in 100 ns units. */
u64 acpi_os_get_timer(void)
{
	return ktime_get_ns() / 100;
}

acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init_val, char **new_val)
{
	if (!init_val || !new_val)
		return AE_BAD_PARAMETER;
	*new_val = nullptr;
	if (!memcmp(init_val->name, "_OS_", 4) && acpi_os_name[0]) {
		pr_info("ACPI: Overriding _OS definition to '%s'\n", acpi_os_name);
		*new_val = acpi_os_name;
	}
	if (!memcmp(init_val->name, "_REV", 4) && acpi_rev_override) {
		pr_info("ACPI: Overriding _REV return value to 5\n");
		*new_val = reinterpret_cast<char *>(5);
	}
	return AE_OK;
}

acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control)
{
	if (!__acpi_os_prepare_sleep)
		return AE_OK;
	return prepare_sleep_result(__acpi_os_prepare_sleep(sleep_state, pm1a_control, pm1b_control));
}

acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b)
{
	if (!__acpi_os_prepare_extended_sleep)
		return AE_OK;
	return prepare_sleep_result(__acpi_os_prepare_extended_sleep(sleep_state, val_a, val_b));
}

void acpi_os_set_prepare_sleep(int (*func)(u8 sleep_state, u32 pm1a_ctrl, u32 pm1b_ctrl))
{
	__acpi_os_prepare_sleep = func;
}

void acpi_os_set_prepare_extended_sleep(int (*func)(u8 sleep_state, u32 val_a, u32 val_b))
{
	__acpi_os_prepare_extended_sleep = func;
}

/*
 * The work queues, made at the start of the bus start-up. FIXME: the
 * interface strings for _OSI are set up here once the interpreter exists.
 */
acpi_status __init acpi_os_initialize1(void)
{
	kacpid_wq = alloc_workqueue("kacpid", 0, 1);
	kacpi_notify_wq = alloc_workqueue("kacpi_notify", 0, 1);
	kacpi_hotplug_wq = alloc_ordered_workqueue("kacpi_hotplug", 0);
	BUG_ON(!kacpid_wq);
	BUG_ON(!kacpi_notify_wq);
	BUG_ON(!kacpi_hotplug_wq);
	acpi_os_initialized = true;
	return AE_OK;
}

/* Claims the fixed hardware register blocks for good, so no driver takes them. */
static int __init acpi_reserve_resources(void)
{
	struct acpi_table_header *fadt = nullptr;
	acpi_size size = 0;

	if (acpi_disabled ||
	    ACPI_FAILURE(acpi_get_table_with_size(ACPI_SIG_FADT, 1, &fadt, &size)) || !fadt)
		return 0;
	const u8 *f = reinterpret_cast<const u8 *>(fadt);
	u32 length = fadt->length;
	for (const reg_block &b : fixed_blocks) {
		if (length <= b.len_field)
			continue;
		u8 len = f[b.len_field];
		if ((b.rule == reg_block::ONLY_4 && len != 4) || (b.rule == reg_block::ONLY_EVEN && (len & 1)))
			continue;
		u8 space;
		u64 addr;
		block_address(f, length, b, &space, &addr);
		if (!addr || !len)
			continue;
		if (space == ACPI_ADR_SPACE_SYSTEM_IO)
			__request_region(&ioport_resource, addr, len, b.name, 0);
		else if (space == ACPI_ADR_SPACE_SYSTEM_MEMORY)
			__request_region(&iomem_resource, addr, len, b.name, 0);
	}
	acpi_os_unmap_memory(fadt, size);
	return 0;
}
fs_initcall_sync(acpi_reserve_resources);

bool acpi_resources_are_enforced(void)
{
	return acpi_enforce_resources == 2;
}

/* "acpi_os_name=": letters, digits, blanks and ':' kept, quotes dropped, anything else ends it. */
static int __init acpi_os_name_setup(char *str)
{
	char *p = acpi_os_name;
	int count = (int)sizeof(acpi_os_name) - 1;

	if (!str || !*str)
		return 0;
	for (; count-- && *str; str++) {
		if (isalnum(*str) || *str == ' ' || *str == ':')
			*p++ = *str;
		else if (*str == '\'' || *str == '"')
			continue;
		else
			break;
	}
	*p = '\0';
	return 1;
}
__setup("acpi_os_name=", acpi_os_name_setup);

static int __init acpi_rev_override_setup(char *str)
{
	acpi_rev_override = true;
	return 1;
}
__setup("acpi_rev_override", acpi_rev_override_setup);

static int __init acpi_enforce_resources_setup(char *str)
{
	if (!str || !*str)
		return 0;
	if (!strcmp("strict", str))
		acpi_enforce_resources = 2;
	else if (!strcmp("lax", str))
		acpi_enforce_resources = 1;
	else if (!strcmp("no", str))
		acpi_enforce_resources = 0;
	return 1;
}
__setup("acpi_enforce_resources=", acpi_enforce_resources_setup);

static int __init acpi_no_auto_serialize_setup(char *str)
{
	acpi_gbl_auto_serialize_methods = 0;
	pr_info("ACPI: auto-serialization disabled\n");
	return 1;
}
__setup("acpi_no_auto_serialize", acpi_no_auto_serialize_setup);

static int __init acpi_no_auto_repair_setup(char *str)
{
	acpi_gbl_disable_auto_repair = 1;
	pr_notice("ACPI: ACPI: Predefined validation mechanism disabled\n");
	return 1;
}
__setup("acpica_no_return_repair", acpi_no_auto_repair_setup);

} // extern "C"
