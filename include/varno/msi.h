/*
 * Message-signalled interrupts: the memory write a device performs to raise
 * an interrupt, the per-vector descriptors on a device's MSI list, and MSI
 * interrupt domains, which allocate one interrupt per descriptor vector and
 * write each composed message through their chip.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/cpumask.h>
#include <varno/irqhandler.h>
#include <varno/irqdomain.h>

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

struct device;
struct irq_data;
struct irq_chip;
struct irq_domain;
struct fwnode_handle;
struct platform_msi_priv_data;
struct irq_alloc_info;

/* What an allocation hands down an MSI domain hierarchy: the architecture's record. */
typedef struct irq_alloc_info msi_alloc_info_t;

/* The platform part of a descriptor. */
struct platform_msi_desc {
	struct platform_msi_priv_data *msi_priv_data;
	u16 msi_index;
};

/* One descriptor of a device's MSI list: nvec_used consecutive interrupts from irq. */
struct msi_desc {
	struct list_head list;
	unsigned int irq; /* 0: none allocated */
	unsigned int nvec_used;
	struct device *dev;
	struct msi_msg msg;
	struct cpumask *affinity; /* nvec_used masks, or null */
	union {
		/* PCI MSI and MSI-X */
		struct {
			u32 masked;
			struct {
				u8 is_msix : 1;
				u8 multiple : 3;
				u8 multi_cap : 3;
				u8 maskbit : 1;
				u8 is_64 : 1;
				u16 entry_nr;
				unsigned int default_irq;
			} msi_attrib;
			union {
				u8 mask_pos;
				void *mask_base;
			};
		};
		struct platform_msi_desc platform;
	};
};

#define dev_to_msi_list(dev)		(&(dev)->msi_list)
#define first_msi_entry(dev)		list_first_entry(dev_to_msi_list((dev)), struct msi_desc, list)
#define for_each_msi_entry(desc, dev)	list_for_each_entry((desc), dev_to_msi_list((dev)), list)

struct msi_domain_info;

/* The hooks an MSI domain's owner may supply; arg is the architecture's allocation record. */
struct msi_domain_ops {
	irq_hw_number_t (*get_hwirq)(struct msi_domain_info *info, msi_alloc_info_t *arg);
	int (*msi_init)(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			irq_hw_number_t hwirq, msi_alloc_info_t *arg);
	void (*msi_free)(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq);
	int (*msi_check)(struct irq_domain *domain, struct msi_domain_info *info, struct device *dev);
	int (*msi_prepare)(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg);
	void (*msi_finish)(msi_alloc_info_t *arg, int retval);
	void (*set_desc)(msi_alloc_info_t *arg, struct msi_desc *desc);
	int (*handle_error)(struct irq_domain *domain, struct msi_desc *desc, int error);
};

/* The host data of an MSI domain. */
struct msi_domain_info {
	u32 flags;
	struct msi_domain_ops *ops;
	struct irq_chip *chip;
	void *chip_data;
	irq_flow_handler_t handler;
	void *handler_data;
	const char *handler_name;
	void *data;
};

enum {
	MSI_FLAG_USE_DEF_DOM_OPS = (1 << 0),  /* fill absent operations from the defaults */
	MSI_FLAG_USE_DEF_CHIP_OPS = (1 << 1), /* fill absent chip operations */
	MSI_FLAG_MULTI_PCI_MSI = (1 << 2),
	MSI_FLAG_PCI_MSIX = (1 << 3),
	MSI_FLAG_ACTIVATE_EARLY = (1 << 4),   /* activate each interrupt right after allocation */
};

/* A device's write of one message: the driver's routine for platform MSI. */
typedef void (*irq_write_msi_msg_t)(struct msi_desc *desc, struct msi_msg *msg);

#ifdef __cplusplus
extern "C" {
#endif
struct msi_desc *alloc_msi_entry(struct device *dev, int nvec, const struct cpumask *affinity);
void free_msi_entry(struct msi_desc *entry);
void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg);

struct irq_domain *msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					 struct irq_domain *parent);
int msi_domain_alloc_irqs(struct irq_domain *domain, struct device *dev, int nvec);
void msi_domain_free_irqs(struct irq_domain *domain, struct device *dev);
int msi_domain_prepare_irqs(struct irq_domain *domain, struct device *dev, int nvec,
			    msi_alloc_info_t *arg);
/* For descriptors that already carry interrupt numbers; the caller holds the domain mutex. */
int msi_domain_populate_irqs(struct irq_domain *domain, struct device *dev, int virq, int nvec,
			     msi_alloc_info_t *arg);
struct msi_domain_info *msi_get_domain_info(struct irq_domain *domain);
int msi_domain_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);

/* Platform MSI: non-PCI devices raising interrupts by writing messages. */
struct irq_domain *platform_msi_create_irq_domain(struct fwnode_handle *fwnode,
						  struct msi_domain_info *info,
						  struct irq_domain *parent);
void platform_msi_write_msg(struct irq_data *data, struct msi_msg *msg);
int platform_msi_domain_alloc_irqs(struct device *dev, unsigned int nvec,
				   irq_write_msi_msg_t write_msi_msg);
void platform_msi_domain_free_irqs(struct device *dev);
struct irq_domain *platform_msi_create_device_domain(struct device *dev, unsigned int nvec,
						     irq_write_msi_msg_t write_msi_msg,
						     const struct irq_domain_ops *ops,
						     void *host_data);
void *platform_msi_get_host_data(struct irq_domain *domain);
int platform_msi_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void platform_msi_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nvec);
#ifdef __cplusplus
}
#endif
