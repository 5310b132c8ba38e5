/*
 * The VGA switcheroo: on machines with an integrated and a discrete
 * graphics processor it coordinates which one drives the display and
 * which one may be powered down. Graphics drivers register their devices
 * as clients, HDMI-audio drivers the audio functions that belong to them,
 * and one platform handler registers the operations that really switch
 * the multiplexer or the power. With a handler and two graphics clients
 * the switcheroo is enabled and offers debugfs "vgaswitcheroo/switch".
 */
#pragma once
#include <varno/types.h>

struct pci_dev;
struct fb_info;
struct device;
struct dev_pm_domain;

enum vga_switcheroo_handler_flags_t {
	VGA_SWITCHEROO_CAN_SWITCH_DDC = (1 << 0),
	VGA_SWITCHEROO_NEEDS_EDP_CONFIG = (1 << 1),
};

enum vga_switcheroo_state {
	VGA_SWITCHEROO_OFF,
	VGA_SWITCHEROO_ON,
	VGA_SWITCHEROO_NOT_FOUND,	/* only as an answer: no such client */
};

/* An audio client's identifier is its graphics processor's ORed with 0x100. */
enum vga_switcheroo_client_id {
	VGA_SWITCHEROO_UNKNOWN_ID = -1,
	VGA_SWITCHEROO_IGD = 0,
	VGA_SWITCHEROO_DIS = 1,
};

/* The platform handler: the multiplexer or power-control driver. */
struct vga_switcheroo_handler {
	int (*init)(void);
	int (*switchto)(enum vga_switcheroo_client_id id);
	/* Gives the display data channel to id; the previous owner or an error. */
	int (*switch_ddc)(enum vga_switcheroo_client_id id);
	int (*power_state)(enum vga_switcheroo_client_id id, enum vga_switcheroo_state state);
	enum vga_switcheroo_client_id (*get_client_id)(struct pci_dev *pdev);
};

/* A client driver's operations. */
struct vga_switcheroo_client_ops {
	void (*set_gpu_state)(struct pci_dev *pdev, enum vga_switcheroo_state state);
	void (*reprobe)(struct pci_dev *pdev);
	bool (*can_switch)(struct pci_dev *pdev);
};

extern "C" {

int vga_switcheroo_register_handler(const struct vga_switcheroo_handler *handler,
				    enum vga_switcheroo_handler_flags_t handler_flags);
void vga_switcheroo_unregister_handler(void);
enum vga_switcheroo_handler_flags_t vga_switcheroo_handler_flags(void);

int vga_switcheroo_register_client(struct pci_dev *pdev,
				   const struct vga_switcheroo_client_ops *ops,
				   bool driver_power_control);
int vga_switcheroo_register_audio_client(struct pci_dev *pdev,
					 const struct vga_switcheroo_client_ops *ops,
					 enum vga_switcheroo_client_id id);
void vga_switcheroo_unregister_client(struct pci_dev *pdev);
void vga_switcheroo_client_fb_set(struct pci_dev *pdev, struct fb_info *info);
enum vga_switcheroo_state vga_switcheroo_get_client_state(struct pci_dev *pdev);
/* Whether a display driver should wait for the multiplexer's handler before probing. */
bool vga_switcheroo_client_probe_defer(struct pci_dev *pdev);

/* The display data channel, held for pdev between lock and unlock. */
int vga_switcheroo_lock_ddc(struct pci_dev *pdev);
int vga_switcheroo_unlock_ddc(struct pci_dev *pdev);

int vga_switcheroo_process_delayed_switch(void);
void vga_switcheroo_set_dynamic_switch(struct pci_dev *pdev, enum vga_switcheroo_state dynamic);

/* Run-time power domains for drivers that power their processor down themselves. */
int vga_switcheroo_init_domain_pm_ops(struct device *dev, struct dev_pm_domain *domain);
void vga_switcheroo_fini_domain_pm_ops(struct device *dev);
int vga_switcheroo_init_domain_pm_optimus_hdmi_audio(struct device *dev,
						     struct dev_pm_domain *domain);

}
