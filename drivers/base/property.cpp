/*
 * Device properties. A device's firmware node is a node of the firmware's
 * tables or an in-memory property set; every read tries the primary node
 * and, when the property is missing there, the secondary one.
 */
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/property.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Answers typed property reads for a device by looking a name up in its firmware node and, if it
// is absent there, in the linked secondary node. The device_ calls fetch the node and hand it to
// the matching fwnode_ call, whose reads pass through fwnode_read and node_read to the
// property-set code. Error codes steer this path: -EINVAL means no such property and lets the
// search go on, while other codes end it. device_add_properties links a deep copy of a property
// list to the device; device_remove_properties unlinks and frees it, which also ends the life of
// strings the readers handed out.
bool is_node(const struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode);
}

bool is_acpi_node(const struct fwnode_handle *fwnode)
{
	return is_node(fwnode) &&
	       (fwnode->type == FWNODE_ACPI || fwnode->type == FWNODE_ACPI_DATA);
}

struct property_set *to_pset_node(struct fwnode_handle *fwnode)
{
	// The type must be checked before the conversion: container_of only subtracts an offset, so on
	// a node of another kind it would yield a pointer to something that is no property_set.
	if (!is_node(fwnode) || fwnode->type != FWNODE_PDATA)
		return nullptr;
	return container_of(fwnode, struct property_set, fwnode);
}

/*
 * STAND-IN for the ACPI device layer (namespace nodes with their _DSD
 * properties and data children), which is not built: no firmware node of
 * those kinds exists yet, and one would answer as a node without
 * properties or children (the child and DMA-coherency queries below
 * answer the same way).
 */
int acpi_node_prop_read(struct fwnode_handle *, const char *, enum dev_prop_type, void *, size_t)
{
	return -ENXIO;
}

/* The data of a property holding at least length bytes, or an error pointer. */
const void *pset_prop_find(struct property_set *pset, const char *name, size_t length)
{
	struct property_entry *prop = pset_prop_get(pset, name);
	const void *pointer;

	if (!prop)
		return ERR_PTR(-EINVAL);
	// A single value lives inside the entry itself, so its address is returned; an array lives in
	// a separate buffer. Either way the result stays owned by the set.
	pointer = prop->is_array ? prop->pointer.raw_data : &prop->value.raw_data;
	if (!pointer)
		return ERR_PTR(-ENODATA);
	// A request may be shorter than the data but not longer: with 4 bytes stored, asking for 8
	// gives -EOVERFLOW.
	if (length > prop->length)
		return ERR_PTR(-EOVERFLOW);
	return pointer;
}

/*
 * val null: the count of elsize elements; else nval of them copied. A
 * property that is not a string holds no string pointers: the bytes of an
 * integer would be taken for pointers, and the callers follow them.
 */
int pset_read_array(struct property_set *pset, const char *name, enum dev_prop_type type,
		    size_t elsize, void *val, size_t nval)
{
	struct property_entry *prop = pset_prop_get(pset, name);
	const void *pointer;

	if (!prop)
		return -EINVAL;
	const bool no_strings = type == DEV_PROP_STRING && !prop->is_string;
	// The count comes from the byte length, not from the type the property was made with: 12 bytes
	// count as 3 u32 or 12 u8, and 10 bytes as 2 u32, the remainder being dropped.
	if (!val)
		return no_strings ? 0 : (int)(prop->length / elsize);
	if (no_strings && nval)
		return -EILSEQ;
	// Keeps elsize * nval from wrapping. With an 8-byte elsize and a 64-bit size_t, an nval of
	// 2^61 would wrap to 0 and pass the length check below.
	if (nval > ((size_t)-1) / elsize)
		return -EOVERFLOW;
	pointer = pset_prop_find(pset, name, elsize * nval);
	if (IS_ERR(pointer))
		return (int)PTR_ERR(pointer);
	memcpy(val, pointer, elsize * nval);
	return 0;
}

int pset_read_string(struct property_set *pset, const char *name, const char **val)
{
	struct property_entry *prop = pset_prop_get(pset, name);

	if (!prop)
		return -EINVAL;
	if (!prop->is_string)
		return -EILSEQ;
	// For an array only the first string is returned. The caller gets a pointer into the set, not
	// a copy.
	if (prop->is_array) {
		if (!prop->pointer.str)
			return -ENODATA;
		*val = prop->pointer.str[0];
		return 0;
	}
	/*
	 * A length that is the size of the string pointer (as the entry
	 * builders make it) bounds nothing of the string itself; any other
	 * length is the most bytes the string may span.
	 */
	if (prop->value.str && prop->length != sizeof(const char *) &&
	    strnlen(prop->value.str, prop->length) >= prop->length)
		return -EILSEQ;
	*val = prop->value.str;
	return 0;
}

/* One node's answer: read is called for a property set, acpi for a firmware-table node. */
template <typename Pset, typename Acpi>
int node_read(struct fwnode_handle *fwnode, Pset read, Acpi acpi)
{
	if (is_acpi_node(fwnode))
		return acpi(fwnode);
	if (struct property_set *pset = to_pset_node(fwnode))
		return read(pset);
	// Reached for a null node, an error pointer or a node of any other type. It differs from
	// -EINVAL, so fwnode_read does not take it for a missing property.
	return -ENXIO;
}

/* The primary's answer, or the secondary's when the primary lacks the property. */
template <typename Read> int fwnode_read(struct fwnode_handle *fwnode, Read read)
{
	int ret = read(fwnode);

	// Only -EINVAL moves on to the secondary. A property that exists but is too short (-EOVERFLOW)
	// or of the wrong kind (-EILSEQ) is an answer in itself, so the primary hides a secondary
	// property of the same name. The search goes one link deep.
	if (ret == -EINVAL && is_node(fwnode) && is_node(fwnode->secondary))
		ret = read(fwnode->secondary);
	return ret;
}

int fwnode_read_array(struct fwnode_handle *fwnode, const char *name, enum dev_prop_type type,
		      size_t elsize, void *val, size_t nval)
{
	// The lambdas capture by value, but val is a pointer, so the copy still writes to the caller's
	// buffer. The same read runs unchanged on either node.
	return fwnode_read(fwnode, [=](struct fwnode_handle *node) {
		return node_read(
			node,
			[=](struct property_set *pset) {
				return pset_read_array(pset, name, type, elsize, val, nval);
			},
			[=](struct fwnode_handle *n) {
				return acpi_node_prop_read(n, name, type, val, nval);
			});
	});
}

bool node_has(struct fwnode_handle *fwnode, const char *name)
{
	if (is_acpi_node(fwnode))
		return acpi_node_prop_read(fwnode, name, DEV_PROP_U8, nullptr, 0) >= 0;
	// Presence depends on the name alone: an entry without data still counts, which lets a
	// property act as a flag.
	if (struct property_set *pset = to_pset_node(fwnode))
		return pset_prop_get(pset, name) != nullptr;
	return false;
}

// Frees what property_entry_copy allocated, not the entry itself. It also accepts a half-filled
// copy, since pointers not yet set are null and kfree ignores null.
void property_entry_free(struct property_entry *p)
{
	kfree(p->name);
	if (p->is_array) {
		if (p->is_string && p->pointer.str) {
			// The strings go before the array that points to them. The loop bound comes from
			// length, so length must still be the one the array was allocated for: 24 bytes are 3
			// strings with 8-byte pointers.
			for (size_t i = 0; i < p->length / sizeof(const char *); i++)
				kfree(p->pointer.str[i]);
		}
		kfree(p->pointer.raw_data);
	} else if (p->is_string) {
		kfree(p->value.str);
	}
}

// Deep copy, so the caller's list can go away afterwards. On failure dst keeps whatever was
// already allocated, and the caller has to pass it to property_entry_free.
int property_entry_copy(struct property_entry *dst, const struct property_entry *src)
{
	memset(dst, 0, sizeof(*dst));
	dst->length = src->length;
	dst->is_array = src->is_array;
	dst->is_string = src->is_string;
	if (src->is_array) {
		if (!src->length || !src->pointer.raw_data)
			return -ENODATA;
		if (src->is_string) {
			const size_t n = src->length / sizeof(const char *);
			// At least one zeroed slot is allocated, so that reading str[0] stays in bounds even
			// when length is smaller than one pointer and n is 0.
			auto **d = static_cast<const char **>(kcalloc(n ? n : 1, sizeof(char *), GFP_KERNEL));

			if (!d)
				return -ENOMEM;
			// Stored before the strings are copied, so that property_entry_free finds the array if
			// a kstrdup fails midway; the slots not reached are null from kcalloc.
			dst->pointer.str = d;
			for (size_t i = 0; i < n; i++) {
				d[i] = kstrdup(src->pointer.str[i], GFP_KERNEL);
				// A null copy is an allocation failure only if the source string was not null;
				// null strings are kept as null.
				if (!d[i] && src->pointer.str[i])
					return -ENOMEM;
			}
		} else {
			dst->pointer.raw_data = kmemdup(src->pointer.raw_data, src->length, GFP_KERNEL);
			if (!dst->pointer.raw_data)
				return -ENOMEM;
		}
	} else if (src->is_string) {
		dst->value.str = kstrdup(src->value.str, GFP_KERNEL);
		if (!dst->value.str && src->value.str)
			return -ENOMEM;
	} else {
		dst->value.raw_data = src->value.raw_data;
	}
	// The name comes last. An entry that failed earlier therefore has a null name and ends the
	// list for pset_free_set, which would not reach its allocations.
	dst->name = kstrdup(src->name, GFP_KERNEL);
	return dst->name ? 0 : -ENOMEM;
}

// The position in this table is the number device_get_phy_mode returns, for example 7 for "rgmii",
// so inserting or reordering entries changes the result callers see.
constexpr const char *const phy_modes[] = {
	"", "mii", "gmii", "sgmii", "tbi", "rev-mii", "rmii", "rgmii", "rgmii-id",
	"rgmii-rxid", "rgmii-txid", "rtbi", "smii", "xgmii", "moca", "qsgmii", "trgmii",
};

// Rejects group addresses, marked by the lowest bit of the first byte, and the all-zero address.
// 01:00:5e:00:00:01 fails the first test, while 02:00:00:00:00:01 passes both.
bool acceptable_mac(const u8 *addr)
{
	if (addr[0] & 1)
		return false;
	for (int i = 0; i < 6; i++)
		if (addr[i])
			return true;
	return false;
}

} // namespace

extern "C" {

struct fwnode_handle *dev_fwnode(struct device *dev)
{
	return dev->fwnode;
}
EXPORT_SYMBOL_GPL(dev_fwnode);

// Linear search up to the entry with a null name. If a name occurs twice, the first entry wins.
struct property_entry *pset_prop_get(struct property_set *pset, const char *name)
{
	if (!pset || !pset->properties)
		return nullptr;
	for (struct property_entry *prop = pset->properties; prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return nullptr;
}

// Stops at the first null name, so everything before it must be a complete copy made by
// property_entry_copy. The set must already be unlinked from its device.
void pset_free_set(struct property_set *pset)
{
	if (!pset)
		return;
	if (pset->properties) {
		for (struct property_entry *p = pset->properties; p->name; p++)
			property_entry_free(p);
		kfree(pset->properties);
	}
	kfree(pset);
}

bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname)
{
	if (node_has(fwnode, propname))
		return true;
	return is_node(fwnode) && is_node(fwnode->secondary) &&
	       node_has(fwnode->secondary, propname);
}
EXPORT_SYMBOL_GPL(fwnode_property_present);

// With val null this returns the element count, otherwise 0 or a negative error. sizeof(*val) does
// not evaluate val, so a null pointer is fine there. The u16, u32, u64 and string variants follow
// the same contract.
int fwnode_property_read_u8_array(struct fwnode_handle *fwnode, const char *propname, u8 *val,
				  size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_U8, sizeof(*val), val, nval);
}
EXPORT_SYMBOL_GPL(fwnode_property_read_u8_array);

int fwnode_property_read_u16_array(struct fwnode_handle *fwnode, const char *propname, u16 *val,
				   size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_U16, sizeof(*val), val, nval);
}
EXPORT_SYMBOL_GPL(fwnode_property_read_u16_array);

int fwnode_property_read_u32_array(struct fwnode_handle *fwnode, const char *propname, u32 *val,
				   size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_U32, sizeof(*val), val, nval);
}
EXPORT_SYMBOL_GPL(fwnode_property_read_u32_array);

int fwnode_property_read_u64_array(struct fwnode_handle *fwnode, const char *propname, u64 *val,
				   size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_U64, sizeof(*val), val, nval);
}
EXPORT_SYMBOL_GPL(fwnode_property_read_u64_array);

// Copies the string pointers, not the strings; they belong to the set and are valid until it is
// freed.
int fwnode_property_read_string_array(struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval)
{
	return fwnode_read_array(fwnode, propname, DEV_PROP_STRING, sizeof(*val), val, nval);
}
EXPORT_SYMBOL_GPL(fwnode_property_read_string_array);

int fwnode_property_read_string(struct fwnode_handle *fwnode, const char *propname,
				const char **val)
{
	return fwnode_read(fwnode, [=](struct fwnode_handle *node) {
		return node_read(
			node, [=](struct property_set *pset) { return pset_read_string(pset, propname, val); },
			[=](struct fwnode_handle *n) {
				return acpi_node_prop_read(n, propname, DEV_PROP_STRING, val, 1);
			});
	});
}
EXPORT_SYMBOL_GPL(fwnode_property_read_string);

// Returns the index of the first equal string: searching "b" in { "a", "b" } gives 1. No match
// gives -ENODATA, as does a property that holds no strings, because its count is 0.
int fwnode_property_match_string(struct fwnode_handle *fwnode, const char *propname,
				 const char *string)
{
	const char **values;
	int nval, ret;

	nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
	if (nval < 0)
		return nval;
	if (nval == 0)
		return -ENODATA;
	values = static_cast<const char **>(kcalloc((size_t)nval, sizeof(*values), GFP_KERNEL));
	if (!values)
		return -ENOMEM;
	// The array is only scratch space for borrowed pointers, so freeing it at the end leaves the
	// strings themselves alone.
	ret = fwnode_property_read_string_array(fwnode, propname, values, (size_t)nval);
	if (ret == 0) {
		ret = -ENODATA;
		for (int i = 0; i < nval; i++) {
			if (values[i] && !strcmp(values[i], string)) {
				ret = i;
				break;
			}
		}
	}
	kfree(values);
	return ret;
}
EXPORT_SYMBOL_GPL(fwnode_property_match_string);

// The lookups here take no reference on a node, so there is nothing to give back.
void fwnode_handle_put(struct fwnode_handle *) {}
EXPORT_SYMBOL_GPL(fwnode_handle_put);

// A device without a node passes null down, which the node checks turn into false here and into
// -ENXIO in the reads below.
bool device_property_present(struct device *dev, const char *propname)
{
	return fwnode_property_present(dev_fwnode(dev), propname);
}
EXPORT_SYMBOL_GPL(device_property_present);

int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_u8_array(dev_fwnode(dev), propname, val, nval);
}
EXPORT_SYMBOL_GPL(device_property_read_u8_array);

int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val, size_t nval)
{
	return fwnode_property_read_u16_array(dev_fwnode(dev), propname, val, nval);
}
EXPORT_SYMBOL_GPL(device_property_read_u16_array);

int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval)
{
	return fwnode_property_read_u32_array(dev_fwnode(dev), propname, val, nval);
}
EXPORT_SYMBOL_GPL(device_property_read_u32_array);

int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval)
{
	return fwnode_property_read_u64_array(dev_fwnode(dev), propname, val, nval);
}
EXPORT_SYMBOL_GPL(device_property_read_u64_array);

int device_property_read_string_array(struct device *dev, const char *propname, const char **val,
				      size_t nval)
{
	return fwnode_property_read_string_array(dev_fwnode(dev), propname, val, nval);
}
EXPORT_SYMBOL_GPL(device_property_read_string_array);

int device_property_read_string(struct device *dev, const char *propname, const char **val)
{
	return fwnode_property_read_string(dev_fwnode(dev), propname, val);
}
EXPORT_SYMBOL_GPL(device_property_read_string);

int device_property_match_string(struct device *dev, const char *propname, const char *string)
{
	return fwnode_property_match_string(dev_fwnode(dev), propname, string);
}
EXPORT_SYMBOL_GPL(device_property_match_string);

/* Children come from the firmware tables only; property sets have none. */
struct fwnode_handle *device_get_next_child_node(struct device *, struct fwnode_handle *)
{
	return nullptr;
}
EXPORT_SYMBOL_GPL(device_get_next_child_node);

/* Named children are data nodes of the firmware tables: none yet. */
struct fwnode_handle *device_get_named_child_node(struct device *, const char *)
{
	return nullptr;
}
EXPORT_SYMBOL_GPL(device_get_named_child_node);

unsigned int device_get_child_node_count(struct device *dev)
{
	unsigned int count = 0;

	// Starts from null and feeds each child back in to get the next, until the iterator returns
	// null.
	for (struct fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
	     child = device_get_next_child_node(dev, child))
		count++;
	return count;
}
EXPORT_SYMBOL_GPL(device_get_child_node_count);

/* Coherency comes from a firmware-table companion, which no device has yet. */
bool device_dma_supported(struct device *)
{
	return false;
}
EXPORT_SYMBOL_GPL(device_dma_supported);

enum dev_dma_attr device_get_dma_attr(struct device *dev)
{
	return device_dma_supported(dev) ? DEV_DMA_COHERENT : DEV_DMA_NOT_SUPPORTED;
}
EXPORT_SYMBOL_GPL(device_get_dma_attr);

int device_get_phy_mode(struct device *dev)
{
	const char *pm;
	int err;

	err = device_property_read_string(dev, "phy-mode", &pm);
	// Any failure of the first name leads to the second, and if both fail the caller sees the
	// second error. pm is written only on success, so it is not looked at before the check below.
	if (err < 0)
		err = device_property_read_string(dev, "phy-connection-type", &pm);
	if (err < 0)
		return err;
	for (int i = 0; i < (int)(sizeof(phy_modes) / sizeof(phy_modes[0])); i++)
		if (pm && !strcasecmp(pm, phy_modes[i]))
			return i;
	return -ENODEV;
}
EXPORT_SYMBOL_GPL(device_get_phy_mode);

void *device_get_mac_address(struct device *dev, char *addr, int alen)
{
	static const char *const names[] = { "mac-address", "local-mac-address", "address" };

	for (const char *name : names) {
		int ret = device_property_read_u8_array(dev, name, reinterpret_cast<u8 *>(addr),
							(size_t)alen);

		// A property that is present but holds an unusable address does not stop the search; the
		// next name is tried. Only a length of 6 can succeed, and addr may hold a rejected address
		// when null is returned.
		if (ret == 0 && alen == 6 && acceptable_mac(reinterpret_cast<u8 *>(addr)))
			return addr;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(device_get_mac_address);

int device_add_properties(struct device *dev, const struct property_entry *properties)
{
	struct property_set *pset;
	size_t n = 0;
	int ret = 0;

	if (!properties)
		return -EINVAL;
	// The input list is ended by an entry with a null name. Two real entries give n = 2 and an
	// allocation of 3.
	while (properties[n].name)
		n++;
	pset = static_cast<struct property_set *>(kzalloc(sizeof(*pset), GFP_KERNEL));
	if (!pset)
		return -ENOMEM;
	/* One spare entry ends the list (a null name). */
	pset->properties = static_cast<struct property_entry *>(
		kcalloc(n + 1, sizeof(struct property_entry), GFP_KERNEL));
	if (!pset->properties) {
		kfree(pset);
		return -ENOMEM;
	}
	for (size_t i = 0; i < n; i++) {
		ret = property_entry_copy(&pset->properties[i], &properties[i]);
		if (ret) {
			/* The failed entry is freed here; the list still ends before it. */
			property_entry_free(&pset->properties[i]);
			// Clears the pointers just freed, so that the entry is a clean end of list for
			// pset_free_set, which then frees the entries before it.
			memset(&pset->properties[i], 0, sizeof(pset->properties[i]));
			pset_free_set(pset);
			return ret;
		}
	}
	// The type must be set before the node is linked, because to_pset_node recognises a set by it
	// alone.
	pset->fwnode.type = FWNODE_PDATA;
	set_secondary_fwnode(dev, &pset->fwnode);
	// Records the owner; device_remove_properties frees a set only if this matches its device.
	pset->dev = dev;
	return 0;
}
EXPORT_SYMBOL_GPL(device_add_properties);

void device_remove_properties(struct device *dev)
{
	struct fwnode_handle *fwnode = dev_fwnode(dev);
	struct property_set *pset;

	if (!fwnode)
		return;
	/* Without a node of the firmware tables, the set is the device's own node. */
	pset = to_pset_node(fwnode);
	if (pset) {
		set_primary_fwnode(dev, nullptr);
	} else {
		pset = to_pset_node(fwnode->secondary);
		if (pset && pset->dev == dev)
			set_secondary_fwnode(dev, nullptr);
	}
	// Runs after the unlinking above, so the device does not keep a pointer to freed memory. A set
	// recorded for another device is not freed.
	if (pset && pset->dev == dev)
		pset_free_set(pset);
}
EXPORT_SYMBOL_GPL(device_remove_properties);

} // extern "C"
