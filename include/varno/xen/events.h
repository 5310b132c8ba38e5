/*
 * Event channels as interrupts: each bound port has an ordinary IRQ number,
 * so drivers request, mask and free it like any other interrupt.
 */
#pragma once

#include <varno/types.h>
#include <varno/interrupt.h>
#include <varno/xen/interface.h>

enum ipi_vector {
	XEN_RESCHEDULE_VECTOR = 0,
	XEN_CALL_FUNCTION_VECTOR = 1,
	XEN_CALL_FUNCTION_SINGLE_VECTOR = 2,
	XEN_SPIN_UNLOCK_VECTOR = 3,
	XEN_IRQ_WORK_VECTOR = 4,
	XEN_NMI_VECTOR = 5,
	XEN_NR_IPIS = 6,
};

struct irq_info;

/* The operations of an event-channel ABI (how pending and mask bits are kept). */
struct evtchn_ops {
	unsigned int (*max_channels)(void);
	unsigned int (*nr_channels)(void);
	int (*setup)(struct irq_info *info);
	void (*bind_to_cpu)(struct irq_info *info, unsigned int cpu);
	void (*clear_pending)(evtchn_port_t port);
	void (*set_pending)(evtchn_port_t port);
	bool (*is_pending)(evtchn_port_t port);
	bool (*test_and_set_mask)(evtchn_port_t port);
	void (*mask)(evtchn_port_t port);
	void (*unmask)(evtchn_port_t port);
	void (*handle_events)(unsigned int cpu);
	void (*resume)(void);
};

extern "C" {

extern const struct evtchn_ops *evtchn_ops;

int bind_evtchn_to_irq(evtchn_port_t evtchn);
int bind_evtchn_to_irqhandler(evtchn_port_t evtchn, irq_handler_t handler,
			      unsigned long irqflags, const char *devname, void *dev_id);
int bind_interdomain_evtchn_to_irq(unsigned int remote_domain, evtchn_port_t remote_port);
int bind_interdomain_evtchn_to_irqhandler(unsigned int remote_domain, evtchn_port_t remote_port,
					  irq_handler_t handler, unsigned long irqflags,
					  const char *devname, void *dev_id);
int bind_virq_to_irq(unsigned int virq, unsigned int cpu, bool percpu);
int bind_virq_to_irqhandler(unsigned int virq, unsigned int cpu, irq_handler_t handler,
			    unsigned long irqflags, const char *devname, void *dev_id);
int bind_ipi_to_irqhandler(enum ipi_vector ipi, unsigned int cpu, irq_handler_t handler,
			   unsigned long irqflags, const char *devname, void *dev_id);
void unbind_from_irqhandler(unsigned int irq, void *dev_id);
int evtchn_make_refcounted(evtchn_port_t evtchn);
int evtchn_get(evtchn_port_t evtchn);
void evtchn_put(evtchn_port_t evtchn);
void rebind_evtchn_irq(evtchn_port_t evtchn, int irq);

int irq_from_evtchn(evtchn_port_t evtchn);
int get_evtchn_to_irq(evtchn_port_t evtchn);
evtchn_port_t evtchn_from_irq(unsigned int irq);
int irq_from_virq(unsigned int cpu, unsigned int virq);
unsigned int cpu_from_irq(unsigned int irq);
unsigned int cpu_from_evtchn(evtchn_port_t evtchn);
void notify_remote_via_irq(int irq);
void xen_send_IPI_one(unsigned int cpu, enum ipi_vector vector);
void xen_clear_irq_pending(int irq);
void xen_set_irq_pending(int irq);
bool xen_test_irq_pending(int irq);
/* Blocks this vCPU until the IRQ's port is pending (or the absolute time in ns, 0 = none). */
void xen_poll_irq_timeout(int irq, u64 timeout);
void xen_poll_irq(int irq);
unsigned int xen_evtchn_nr_channels(void);
int xen_set_callback_via(u64 via);
void xen_init_IRQ(void);
void xen_irq_resume(void);

/* Physical interrupts Xen routes to this guest (PIRQs). */
struct pci_dev;
struct msi_desc;
int xen_bind_pirq_gsi_to_irq(unsigned int gsi, unsigned int pirq, int shareable, const char *name);
int xen_allocate_pirq_msi(struct pci_dev *dev, struct msi_desc *msidesc);
int xen_bind_pirq_msi_to_irq(struct pci_dev *dev, struct msi_desc *msidesc, int pirq, int nvec,
			     const char *name, domid_t domid);
int xen_destroy_irq(int irq);
int xen_irq_from_pirq(unsigned int pirq);
int xen_irq_from_gsi(unsigned int gsi);
int xen_pirq_from_irq(unsigned int irq);
int xen_test_irq_shared(int irq);

/* The upcall and the 2-level ABI. */
void xen_evtchn_do_upcall(struct pt_regs *regs);
void xen_hvm_evtchn_do_upcall(void);
void xen_evtchn_2l_init(void);
/* The FIFO ABI; a negative result leaves the 2-level one to be used. */
int xen_evtchn_fifo_init(void);
int xen_evtchn_cpu_prepare(unsigned int cpu);
int xen_evtchn_cpu_dead(unsigned int cpu);
int xen_set_irq_priority(unsigned int irq, unsigned int priority);
void xen_callback_vector(void);
irqreturn_t xen_debug_interrupt(int irq, void *dev_id);

} // extern "C"
