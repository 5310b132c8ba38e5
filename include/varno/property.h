/*
 * Device properties: named integers, integer arrays and strings read from a
 * device's firmware node (primary, then secondary), and property sets built
 * in memory. drivers/base/property.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/fwnode.h>

struct device;

enum dev_prop_type {
	DEV_PROP_U8,
	DEV_PROP_U16,
	DEV_PROP_U32,
	DEV_PROP_U64,
	DEV_PROP_STRING,
	DEV_PROP_MAX,
};

enum dev_dma_attr {
	DEV_DMA_NOT_SUPPORTED,
	DEV_DMA_NON_COHERENT,
	DEV_DMA_COHERENT,
};

/*
 * One property. length is the value's size in bytes (the element size times
 * the count; for strings, the size of the string pointers). An array's
 * value is behind pointer; otherwise it is held inline. A property list
 * ends with an entry whose name is null.
 */
struct property_entry {
	const char *name;
	size_t length;
	bool is_array;
	bool is_string;
	union {
		union {
			const void *raw_data;
			const u8 *u8_data;
			const u16 *u16_data;
			const u32 *u32_data;
			const u64 *u64_data;
			const char *const *str;
		} pointer;
		union {
			unsigned long long raw_data;
			u8 u8_data;
			u16 u16_data;
			u32 u32_data;
			u64 u64_data;
			const char *str;
		} value;
	};
};

/* A property set: the node of an in-memory description (type FWNODE_PDATA). */
struct property_set {
	struct device *dev;
	struct fwnode_handle fwnode;
	struct property_entry *properties;
};

/* Entry builders for property lists. */
#define PROPERTY_ENTRY_INTEGER_ARRAY(_name_, _type_, _val_)                    \
	{ .name = _name_, .length = sizeof(_val_), .is_array = true,           \
	  .is_string = false, .pointer = { ._type_##_data = _val_ } }
#define PROPERTY_ENTRY_U8_ARRAY(_name_, _val_)  PROPERTY_ENTRY_INTEGER_ARRAY(_name_, u8, _val_)
#define PROPERTY_ENTRY_U16_ARRAY(_name_, _val_) PROPERTY_ENTRY_INTEGER_ARRAY(_name_, u16, _val_)
#define PROPERTY_ENTRY_U32_ARRAY(_name_, _val_) PROPERTY_ENTRY_INTEGER_ARRAY(_name_, u32, _val_)
#define PROPERTY_ENTRY_U64_ARRAY(_name_, _val_) PROPERTY_ENTRY_INTEGER_ARRAY(_name_, u64, _val_)
#define PROPERTY_ENTRY_STRING_ARRAY(_name_, _val_)                             \
	{ .name = _name_, .length = sizeof(_val_), .is_array = true,           \
	  .is_string = true, .pointer = { .str = _val_ } }
#define PROPERTY_ENTRY_INTEGER(_name_, _type_, _val_)                          \
	{ .name = _name_, .length = sizeof(_type_), .is_array = false,         \
	  .is_string = false, .value = { ._type_##_data = _val_ } }
#define PROPERTY_ENTRY_U8(_name_, _val_)  PROPERTY_ENTRY_INTEGER(_name_, u8, _val_)
#define PROPERTY_ENTRY_U16(_name_, _val_) PROPERTY_ENTRY_INTEGER(_name_, u16, _val_)
#define PROPERTY_ENTRY_U32(_name_, _val_) PROPERTY_ENTRY_INTEGER(_name_, u32, _val_)
#define PROPERTY_ENTRY_U64(_name_, _val_) PROPERTY_ENTRY_INTEGER(_name_, u64, _val_)
#define PROPERTY_ENTRY_STRING(_name_, _val_)                                   \
	{ .name = _name_, .length = sizeof(const char *), .is_array = false,   \
	  .is_string = true, .value = { .str = _val_ } }
#define PROPERTY_ENTRY_BOOL(_name_) { .name = _name_ }

extern "C" {
struct fwnode_handle *dev_fwnode(struct device *dev);

bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_u8_array(struct fwnode_handle *fwnode, const char *propname, u8 *val,
				  size_t nval);
int fwnode_property_read_u16_array(struct fwnode_handle *fwnode, const char *propname, u16 *val,
				   size_t nval);
int fwnode_property_read_u32_array(struct fwnode_handle *fwnode, const char *propname, u32 *val,
				   size_t nval);
int fwnode_property_read_u64_array(struct fwnode_handle *fwnode, const char *propname, u64 *val,
				   size_t nval);
int fwnode_property_read_string_array(struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval);
int fwnode_property_read_string(struct fwnode_handle *fwnode, const char *propname,
				const char **val);
int fwnode_property_match_string(struct fwnode_handle *fwnode, const char *propname,
				 const char *string);
void fwnode_handle_put(struct fwnode_handle *fwnode);

bool device_property_present(struct device *dev, const char *propname);
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val,
				   size_t nval);
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val,
				   size_t nval);
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val,
				   size_t nval);
int device_property_read_string_array(struct device *dev, const char *propname, const char **val,
				      size_t nval);
int device_property_read_string(struct device *dev, const char *propname, const char **val);
int device_property_match_string(struct device *dev, const char *propname, const char *string);

struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child);
struct fwnode_handle *device_get_named_child_node(struct device *dev, const char *childname);
unsigned int device_get_child_node_count(struct device *dev);

bool device_dma_supported(struct device *dev);
enum dev_dma_attr device_get_dma_attr(struct device *dev);
int device_get_phy_mode(struct device *dev);
void *device_get_mac_address(struct device *dev, char *addr, int alen);

int device_add_properties(struct device *dev, const struct property_entry *properties);
void device_remove_properties(struct device *dev);
void pset_free_set(struct property_set *pset);
struct property_entry *pset_prop_get(struct property_set *pset, const char *name);
}

static inline int device_property_read_u8(struct device *dev, const char *propname, u8 *val)
{
	return device_property_read_u8_array(dev, propname, val, 1);
}
static inline int device_property_read_u16(struct device *dev, const char *propname, u16 *val)
{
	return device_property_read_u16_array(dev, propname, val, 1);
}
static inline int device_property_read_u32(struct device *dev, const char *propname, u32 *val)
{
	return device_property_read_u32_array(dev, propname, val, 1);
}
static inline int device_property_read_u64(struct device *dev, const char *propname, u64 *val)
{
	return device_property_read_u64_array(dev, propname, val, 1);
}
static inline int fwnode_property_read_u32(struct fwnode_handle *fwnode, const char *propname,
					   u32 *val)
{
	return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
