/*
 * Interfaces shared by the files of the interrupt core (kernel/irq/).
 * Nothing outside kernel/irq/ includes this.
 */
#pragma once
#include <varno/irqdesc.h>
#include <varno/interrupt.h>
#include <varno/kernel.h>
#include <varno/bitops.h>

#include "settings.h"

/* Core state of a line (irq_desc::core_internal_state__do_not_mess_with_it). */
enum {
	IRQS_AUTODETECT		= 0x00000001,
	IRQS_SPURIOUS_DISABLED	= 0x00000002,
	IRQS_POLL_INPROGRESS	= 0x00000008,
	IRQS_ONESHOT		= 0x00000020,
	IRQS_REPLAY		= 0x00000040,
	IRQS_WAITING		= 0x00000080,
	IRQS_PENDING		= 0x00000200,
	IRQS_SUSPENDED		= 0x00000800,
};

#define istate core_internal_state__do_not_mess_with_it

/* Lookup checks of __irq_get_desc_lock(). */
enum {
	_IRQ_DESC_CHECK = 1 << 0,
	_IRQ_DESC_PERCPU = 1 << 1,
};
#define IRQ_GET_DESC_CHECK_GLOBAL (_IRQ_DESC_CHECK)
#define IRQ_GET_DESC_CHECK_PERCPU (_IRQ_DESC_CHECK | _IRQ_DESC_PERCPU)

#define IRQ_RESEND   true
#define IRQ_NORESEND false

/* State bits of the outermost level, changed under the descriptor lock. */
static inline void irqd_set(struct irq_data *d, unsigned int mask) { __irqd_to_state(d) |= mask; }
static inline void irqd_clear(struct irq_data *d, unsigned int mask) { __irqd_to_state(d) &= ~mask; }
static inline bool irqd_has_set(struct irq_data *d, unsigned int mask) { return __irqd_to_state(d) & mask; }

static inline void chip_bus_lock(struct irq_desc *desc)
{
	if (unlikely(desc->irq_data.chip->irq_bus_lock))
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

static inline void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (unlikely(desc->irq_data.chip->irq_bus_sync_unlock))
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptors (irqdesc.cpp). */
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);
void kstat_incr_irqs_this_cpu(struct irq_desc *desc);

/* Chip calls and flow handlers (chip.cpp). */
void mask_ack_irq(struct irq_desc *desc);
bool irq_may_run(struct irq_desc *desc);
void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained,
			  const char *name);
void irq_print_desc(struct irq_desc *desc);
extern struct irqaction chained_action;

/* Handler dispatch and interrupt threads (handle.cpp, manage.cpp). */
irqreturn_t handle_irq_event(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc, unsigned int *flags);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
void wake_threads_waitq(struct irq_desc *desc);
int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary);
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);
irqreturn_t irq_nested_primary_handler(int irq, void *dev_id);
irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id);

/* Request, free, enable, disable (manage.cpp). */
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags);
void __disable_irq(struct irq_desc *desc);
void __enable_irq(struct irq_desc *desc);
struct irqaction *__free_irq(unsigned int irq, void *dev_id);

/* Suspend and wake-up (pm.cpp). */
bool irq_pm_check_wakeup(struct irq_desc *desc);
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action);
void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action);
void irq_pm_syscore_resume(void);

/* Spurious-interrupt detection, resend, affinity, domains (elsewhere in kernel/irq). */
extern bool noirqdebug;
void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret);
bool irq_wait_for_poll(struct irq_desc *desc);
void check_irq_resend(struct irq_desc *desc);
int setup_affinity(struct irq_desc *desc, struct cpumask *mask);
void irq_domain_activate_irq(struct irq_data *irq_data);
void irq_domain_deactivate_irq(struct irq_data *irq_data);
/* Allocates in domain (and, for an auto-recursive one, its parents first); under irq_domain_mutex. */
int irq_domain_alloc_irqs_recursive(struct irq_domain *domain, unsigned int irq_base,
				    unsigned int nr_irqs, void *arg);
/* Takes a removed domain's generic chips off the chip list and frees them (generic-chip.cpp). */
void irq_domain_free_generic_chips(struct irq_domain *d);

/* The /proc/irq directories of lines and actions (proc.cpp). */
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);

#ifdef __cplusplus
}
#endif

static inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags,
						    unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, true, check);
}
static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, true);
}
static inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags,
						 unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, false, check);
}
static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, false);
}

/*
 * Scoped lookup-and-lock: the descriptor (or null) with its lock, and the
 * chip bus lock when bus is true, released when the guard ends.
 */
class [[nodiscard]] IrqDescGuard {
public:
	IrqDescGuard(unsigned int irq, bool bus, unsigned int check)
		: bus_(bus), desc_(__irq_get_desc_lock(irq, &flags_, bus, check)) {}
	~IrqDescGuard()
	{
		if (desc_)
			__irq_put_desc_unlock(desc_, flags_, bus_);
	}
	IrqDescGuard(const IrqDescGuard &) = delete;
	IrqDescGuard &operator=(const IrqDescGuard &) = delete;
	struct irq_desc *get() const { return desc_; }
	explicit operator bool() const { return desc_ != nullptr; }
	struct irq_desc *operator->() const { return desc_; }
private:
	bool bus_;
	unsigned long flags_ = 0;
	struct irq_desc *desc_;
};

static inline bool irq_desc_is_chained(struct irq_desc *desc)
{
	return desc->action && desc->action == &chained_action;
}
