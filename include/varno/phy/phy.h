/*
 * Physical-layer transceivers beside their controllers: a PHY driver
 * creates a "phy" device with its operations; controllers look it up by
 * connection name and initialise and power it through counted calls, so
 * that controllers sharing it do not undo each other.
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/list.h>
#include <varno/mutex.h>

struct phy;
struct module;
struct fwnode_handle;
struct of_phandle_args;

enum phy_mode {
	PHY_MODE_INVALID,
	PHY_MODE_USB_HOST,
	PHY_MODE_USB_DEVICE,
	PHY_MODE_USB_OTG,
};

struct phy_ops {
	int (*init)(struct phy *phy);
	int (*exit)(struct phy *phy);
	int (*power_on)(struct phy *phy);
	int (*power_off)(struct phy *phy);
	int (*set_mode)(struct phy *phy, enum phy_mode mode);
	int (*reset)(struct phy *phy);
	struct module *owner;
};

struct phy_attrs {
	u32 bus_width;
};

struct regulator;

struct phy {
	struct device dev;
	int id;
	const struct phy_ops *ops;
	struct mutex mutex;
	int init_count;
	int power_count;
	struct phy_attrs attrs;
	struct regulator *pwr; /* no regulator support: always empty */
};

struct phy_lookup {
	struct list_head node;
	const char *dev_id;
	const char *con_id;
	struct phy *phy;
};

struct phy_provider {
	struct device *dev;
	struct fwnode_handle *children;
	struct module *owner;
	struct list_head list;
	struct phy *(*of_xlate)(struct device *dev, struct of_phandle_args *args);
};

#define to_phy(a) (container_of((a), struct phy, dev))

static inline void phy_set_drvdata(struct phy *phy, void *data)
{
	dev_set_drvdata(&phy->dev, data);
}

static inline void *phy_get_drvdata(struct phy *phy)
{
	return dev_get_drvdata(&phy->dev);
}

extern "C" {
struct phy *phy_create(struct device *dev, struct fwnode_handle *node, const struct phy_ops *ops);
struct phy *devm_phy_create(struct device *dev, struct fwnode_handle *node, const struct phy_ops *ops);
void phy_destroy(struct phy *phy);
void devm_phy_destroy(struct device *dev, struct phy *phy);
int phy_create_lookup(struct phy *phy, const char *con_id, const char *dev_id);
void phy_remove_lookup(struct phy *phy, const char *con_id, const char *dev_id);

struct phy *phy_get(struct device *dev, const char *string);
struct phy *phy_optional_get(struct device *dev, const char *string);
struct phy *devm_phy_get(struct device *dev, const char *string);
struct phy *devm_phy_optional_get(struct device *dev, const char *string);
void phy_put(struct phy *phy);
void devm_phy_put(struct device *dev, struct phy *phy);
struct phy *of_phy_get(struct fwnode_handle *np, const char *con_id);
struct phy *devm_of_phy_get(struct device *dev, struct fwnode_handle *np, const char *con_id);
struct phy *devm_of_phy_get_by_index(struct device *dev, struct fwnode_handle *np, int index);
struct phy *of_phy_simple_xlate(struct device *dev, struct of_phandle_args *args);
struct phy_provider *__of_phy_provider_register(struct device *dev, struct fwnode_handle *children,
						struct module *owner,
						struct phy *(*of_xlate)(struct device *dev,
									struct of_phandle_args *args));
struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct fwnode_handle *children,
						     struct module *owner,
						     struct phy *(*of_xlate)(struct device *dev,
									     struct of_phandle_args *args));
void of_phy_provider_unregister(struct phy_provider *phy_provider);
void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *phy_provider);

int phy_init(struct phy *phy);
int phy_exit(struct phy *phy);
int phy_power_on(struct phy *phy);
int phy_power_off(struct phy *phy);
int phy_set_mode(struct phy *phy, enum phy_mode mode);
int phy_reset(struct phy *phy);

int phy_pm_runtime_get(struct phy *phy);
int phy_pm_runtime_get_sync(struct phy *phy);
int phy_pm_runtime_put(struct phy *phy);
int phy_pm_runtime_put_sync(struct phy *phy);
void phy_pm_runtime_allow(struct phy *phy);
void phy_pm_runtime_forbid(struct phy *phy);
}
