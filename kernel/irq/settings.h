/*
 * Accessors for a line's settings word (irq_desc::status_use_accessors).
 * The IRQ_* bits are what drivers configure; the core reads them only here.
 */
#pragma once
#include <varno/irqdesc.h>

static inline void irq_settings_clr_and_set(struct irq_desc *desc, u32 clr, u32 set)
{
	desc->status_use_accessors &= ~(clr & IRQF_MODIFY_MASK);
	desc->status_use_accessors |= (set & IRQF_MODIFY_MASK);
}

static inline bool irq_settings_is_per_cpu_devid(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_PER_CPU_DEVID; }
static inline bool irq_settings_is_per_cpu(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_PER_CPU; }
static inline void irq_settings_set_per_cpu(struct irq_desc *desc) { desc->status_use_accessors |= IRQ_PER_CPU; }
static inline void irq_settings_set_no_balancing(struct irq_desc *desc) { desc->status_use_accessors |= IRQ_NO_BALANCING; }
static inline bool irq_settings_has_no_balance_set(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_NO_BALANCING; }
static inline u32 irq_settings_get_trigger_mask(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_TYPE_SENSE_MASK; }
static inline void irq_settings_set_trigger_mask(struct irq_desc *desc, u32 mask)
{
	desc->status_use_accessors &= ~IRQ_TYPE_SENSE_MASK;
	desc->status_use_accessors |= mask & IRQ_TYPE_SENSE_MASK;
}
static inline bool irq_settings_is_level(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_LEVEL; }
static inline void irq_settings_clr_level(struct irq_desc *desc) { desc->status_use_accessors &= ~IRQ_LEVEL; }
static inline void irq_settings_set_level(struct irq_desc *desc) { desc->status_use_accessors |= IRQ_LEVEL; }
static inline bool irq_settings_can_request(struct irq_desc *desc) { return !(desc->status_use_accessors & IRQ_NOREQUEST); }
static inline void irq_settings_clr_norequest(struct irq_desc *desc) { desc->status_use_accessors &= ~IRQ_NOREQUEST; }
static inline void irq_settings_set_norequest(struct irq_desc *desc) { desc->status_use_accessors |= IRQ_NOREQUEST; }
static inline bool irq_settings_can_thread(struct irq_desc *desc) { return !(desc->status_use_accessors & IRQ_NOTHREAD); }
static inline void irq_settings_clr_nothread(struct irq_desc *desc) { desc->status_use_accessors &= ~IRQ_NOTHREAD; }
static inline void irq_settings_set_nothread(struct irq_desc *desc) { desc->status_use_accessors |= IRQ_NOTHREAD; }
static inline bool irq_settings_can_probe(struct irq_desc *desc) { return !(desc->status_use_accessors & IRQ_NOPROBE); }
static inline void irq_settings_clr_noprobe(struct irq_desc *desc) { desc->status_use_accessors &= ~IRQ_NOPROBE; }
static inline void irq_settings_set_noprobe(struct irq_desc *desc) { desc->status_use_accessors |= IRQ_NOPROBE; }
static inline bool irq_settings_can_move_pcntxt(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_MOVE_PCNTXT; }
static inline bool irq_settings_can_autoenable(struct irq_desc *desc) { return !(desc->status_use_accessors & IRQ_NOAUTOEN); }
static inline bool irq_settings_is_nested_thread(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_NESTED_THREAD; }
static inline bool irq_settings_is_polled(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_IS_POLLED; }
static inline bool irq_settings_disable_unlazy(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_DISABLE_UNLAZY; }
static inline void irq_settings_clr_disable_unlazy(struct irq_desc *desc) { desc->status_use_accessors &= ~IRQ_DISABLE_UNLAZY; }
static inline bool irq_settings_no_softirq_call(struct irq_desc *desc) { return desc->status_use_accessors & IRQ_NO_SOFTIRQ_CALL; }
static inline void irq_settings_set_no_softirq_call(struct irq_desc *desc) { desc->status_use_accessors |= IRQ_NO_SOFTIRQ_CALL; }
