/*
 * DMA controllers that serve ACPI-described peripherals: the registry of
 * controllers with the request lines each serves (from the firmware's Core
 * System Resources Table), and the translation of a peripheral's FixedDMA
 * request into a channel (drivers/dma/acpi-dma.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/dmaengine.h>
#include <varno/list.h>

struct device;

/* What a FixedDMA descriptor asks for; slave_id is made relative to the controller's first line. */
struct acpi_dma_spec {
	int chan_id;
	int slave_id;
	struct device *dev;
};

struct acpi_dma {
	struct list_head dma_controllers;
	struct device *dev;
	struct dma_chan *(*acpi_dma_xlate)(struct acpi_dma_spec *, struct acpi_dma *);
	void *data;
	unsigned short base_request_line;
	unsigned short end_request_line;
};

/* State of the walk over a device's resources for its index-th FixedDMA descriptor. */
struct acpi_dma_parser_data {
	struct acpi_dma_spec dma_spec;
	size_t index;
	size_t n;
};

/* The data acpi_dma_simple_xlate expects. */
struct acpi_dma_filter_info {
	dma_cap_mask_t dma_cap;
	dma_filter_fn filter_fn;
};

/* The Core System Resources Table's resource groups. */
struct [[gnu::packed]] acpi_csrt_group {
	u32 length;
	u32 vendor_id;
	u32 subvendor_id;
	u16 device_id;
	u16 subdevice_id;
	u16 revision;
	u16 reserved;
	u32 shared_info_length;
};
static_assert(sizeof(struct acpi_csrt_group) == 24);

struct [[gnu::packed]] acpi_csrt_shared_info {
	u16 major_version;
	u16 minor_version;
	u32 mmio_base_low;
	u32 mmio_base_high;
	u32 gsi_interrupt;
	u8 interrupt_polarity;
	u8 interrupt_mode;
	u8 num_channels;
	u8 dma_address_width;
	u16 base_request_line;
	u16 num_handshake_signals;
	u32 max_block_size;
};
static_assert(sizeof(struct acpi_csrt_shared_info) == 28);

#define ACPI_SIG_CSRT "CSRT"

typedef struct dma_chan *(*acpi_dma_xlate_fn)(struct acpi_dma_spec *, struct acpi_dma *);

struct mutex;

extern "C" {
extern struct list_head acpi_dma_list; /* registered controllers, in registration order */
extern struct mutex acpi_dma_lock;
int acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data);
int acpi_dma_controller_free(struct device *dev);
int devm_acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data);
void devm_acpi_dma_controller_free(struct device *dev);
struct dma_chan *acpi_dma_simple_xlate(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma);
struct dma_chan *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index);
struct dma_chan *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name);
/* Request-line range of a controller at (mmio, irq) from the groups of a CSRT. */
void acpi_dma_parse_csrt_groups(struct device *dev, const struct acpi_table_header *csrt, u64 mmio, u64 irq,
				struct acpi_dma *adma);
}
