/*
 * The operating-system services of the ACPI core: the mapped-range list,
 * register access through generic addresses, and the start-up steps and
 * sysfs files of the ACPI core.
 */
#pragma once
#include <varno/acpi.h>
#include <varno/list.h>

#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO     1

/* A register's place: address space, width and address (12 bytes, packed). */
struct [[gnu::packed]] acpi_generic_address {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
};
static_assert(sizeof(struct acpi_generic_address) == 12);

/* One mapped physical range, shared by every map call it covers. */
struct acpi_ioremap {
	struct list_head list;
	void *virt;
	u64 phys;
	u64 size;
	unsigned long refcount;
};

struct kobject;
struct kmem_cache;
struct semaphore;
struct work_struct;
struct resource;
typedef struct spinlock spinlock_t;

/* A PCI function as the interpreter names it. */
struct acpi_pci_id {
	u16 segment;
	u16 bus;
	u16 device;
	u16 function;
};

/* One predefined name the interpreter offers for override (_OS_, _REV ...). */
struct acpi_predefined_names {
	const char *name;
	u8 type;
	char *val;
};

typedef void (*acpi_osd_exec_callback)(void *context);
typedef u32 (*acpi_osd_handler)(void *context);

enum acpi_execute_type : int {
	OSL_GLOBAL_LOCK_HANDLER = 0,
	OSL_NOTIFY_HANDLER = 1,
	OSL_GPE_HANDLER = 2,
	OSL_DEBUGGER_MAIN_THREAD = 3,
	OSL_DEBUGGER_EXEC_THREAD = 4,
	OSL_EC_POLL_HANDLER = 5,
	OSL_EC_BURST_HANDLER = 6,
};

#define ACPI_SIGNAL_FATAL      0
#define ACPI_SIGNAL_BREAKPOINT 1
#define ACPI_WAIT_FOREVER      0xFFFF

#ifdef __cplusplus
extern "C" {
#endif
void *acpi_os_get_iomem(acpi_physical_address phys, unsigned int size);
int acpi_os_map_generic_address(struct acpi_generic_address *gas);
void acpi_os_unmap_generic_address(struct acpi_generic_address *gas);
acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width);
acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width);

acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width);
acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width);
acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value, u32 width);
acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value, u32 width);

void *acpi_os_allocate(acpi_size size);
void *acpi_os_allocate_zeroed(acpi_size size);
acpi_status acpi_os_create_cache(const char *name, u16 size, u16 depth, struct kmem_cache **cache);
acpi_status acpi_os_purge_cache(struct kmem_cache *cache);
acpi_status acpi_os_delete_cache(struct kmem_cache *cache);
void *acpi_os_acquire_object(struct kmem_cache *cache);
acpi_status acpi_os_release_object(struct kmem_cache *cache, void *object);

acpi_status acpi_os_create_lock(spinlock_t **out_handle);
unsigned long acpi_os_acquire_lock(spinlock_t *lock);
void acpi_os_release_lock(spinlock_t *lock, unsigned long flags);
void acpi_os_delete_lock(spinlock_t *lock);
acpi_status acpi_os_create_semaphore(u32 max_units, u32 initial_units, struct semaphore **out_handle);
acpi_status acpi_os_delete_semaphore(struct semaphore *handle);
acpi_status acpi_os_wait_semaphore(struct semaphore *handle, u32 units, u16 timeout);
acpi_status acpi_os_signal_semaphore(struct semaphore *handle, u32 units);
acpi_status acpi_os_signal(u32 function, void *info);
acpi_status acpi_os_get_line(char *buffer, u32 buffer_length, u32 *bytes_read);
acpi_status acpi_os_wait_command_ready(void);
acpi_status acpi_os_notify_command_complete(void);

acpi_status acpi_os_execute(enum acpi_execute_type type, acpi_osd_exec_callback function, void *context);
void acpi_os_wait_events_complete(void);
bool acpi_queue_hotplug_work(struct work_struct *work);

acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler handler, void *context);
acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler handler);
extern unsigned int acpi_sci_irq;
extern u32 acpi_irq_handled;
extern u32 acpi_irq_not_handled;

void acpi_os_sleep(u64 ms);
void acpi_os_stall(u32 us);
u64 acpi_os_get_timer(void);

acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init_val, char **new_val);
extern char acpi_os_name[100];
extern bool acpi_rev_override;

acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control);
acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);
void acpi_os_set_prepare_sleep(int (*func)(u8 sleep_state, u32 pm1a_ctrl, u32 pm1b_ctrl));
void acpi_os_set_prepare_extended_sleep(int (*func)(u8 sleep_state, u32 val_a, u32 val_b));

acpi_status acpi_os_initialize1(void);
extern bool acpi_os_initialized;

/* How firmware-claimed ranges are enforced against native drivers: 0 no, 1 lax, 2 strict. */
extern unsigned int acpi_enforce_resources;
bool acpi_resources_are_enforced(void);

/* Start-up: permanent mapping on, then the bus and its files. */
void acpi_early_init(void);
extern struct kobject *acpi_kobj;
int acpi_sysfs_init(void);

/* The name of a table's file: its signature, with the instance when there are several. */
void acpi_table_file_name(char out[8], const char sig[4], int instance, bool several);
#ifdef __cplusplus
}
#endif
