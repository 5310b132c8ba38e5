/* Shared between the event-channel core and its ABIs. */
#pragma once

#include <varno/xen/events.h>
#include <varno/list.h>

// Describes one event-channel interrupt: irq_info ties an irq number to its port and CPU, its type
// tells which member of the union u applies, and xen_evtchn_max_channels asks whichever ABI
// evtchn_ops points to.
enum xen_irq_type {
	IRQT_UNBOUND = 0,
	IRQT_PIRQ = 1,
	IRQT_VIRQ = 2,
	IRQT_IPI = 3,
	IRQT_EVTCHN = 4,
};

struct irq_info {
	struct list_head list;
	int refcnt;
	enum xen_irq_type type;
	unsigned int irq;
	evtchn_port_t evtchn;
	unsigned short cpu;
	union {
		unsigned short virq;
		enum ipi_vector ipi;
		struct {
			u16 pirq;
			u16 gsi;
			u8 flags;
			u16 domid;
		} pirq;
	} u;
};

extern "C" {

extern const struct evtchn_ops evtchn_ops_2l;
struct irq_info *info_for_irq(unsigned int irq);
unsigned int evtchn_2l_max_channels(void);

} // extern "C"

static inline unsigned int xen_evtchn_max_channels(void)
{
	return evtchn_ops->max_channels();
}
