/*
 * Device properties over in-memory property sets: typed reads and counts,
 * their errors, strings, the primary/secondary fallback, the derived
 * look-ups (PHY mode, MAC address) and the deep copy.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/property.h>
#include <varno/string.h>

#include "devres_ktest_dev.h"

namespace {

// Seven bytes is no multiple of 2, 4 or 8, so the wider counts below must round down: 7/2 gives 3,
// 7/4 gives 1 and 7/8 gives 0.
const u8 bytes7[7] = { 1, 2, 3, 4, 5, 6, 7 };
const u32 words2[2] = { 0x11111111, 0x22222222 };
const u64 quads1[1] = { 0x123456789abcdef0ULL };
const char *const letters[] = { "a", "b" };

/* Sets a device's properties and reads them back; removes them at the end. */
struct PropDevice : TestDevice {
	// Passes dev on unchecked, so each test asserts that the device exists before it calls this.
	// The list carries no count; its empty last entry ends it.
	int add(const struct property_entry *props) { return device_add_properties(dev, props); }
	~PropDevice()
	{
		// A derived destructor's body runs before the base's destructor, so the properties go
		// while TestDevice still has its device. The pointer is null if the device could not be
		// made.
		if (dev)
			device_remove_properties(dev);
	}
};

// The errors tell three cases apart: -EINVAL for a name that is absent, -EOVERFLOW for one that
// holds less than was asked for, and -EILSEQ for one whose data is not a usable string.
void typed_reads(struct ktest *t)
{
	const struct property_entry props[] = {
		PROPERTY_ENTRY_U8_ARRAY("bytes", bytes7),
		PROPERTY_ENTRY_U32_ARRAY("words", words2),
		PROPERTY_ENTRY_U64_ARRAY("quads", quads1),
		PROPERTY_ENTRY_U32("one", 42),
		PROPERTY_ENTRY_STRING("label", "pcspkr"),
		PROPERTY_ENTRY_STRING_ARRAY("letters", letters),
		PROPERTY_ENTRY_BOOL("flag"),
		{},
	};
	PropDevice d;

	KTEST_ASSERT(t, d.dev);
	KTEST_ASSERT(t, d.add(props) == 0);

	/* Counts: the length divided by the element size. */
	static const struct {
		const char *name;
		// Expected result for each element width. A flag is present with no data and counts 0,
		// while an absent name gives an error, so a caller can tell the two apart.
		int u8s, u16s, u32s, u64s;
	} counts[] = {
		{ "bytes", 7, 3, 1, 0 },
		{ "words", 8, 4, 2, 1 },
		{ "one", 4, 2, 1, 0 },
		{ "flag", 0, 0, 0, 0 },
		{ "missing", -EINVAL, -EINVAL, -EINVAL, -EINVAL },
	};
	for (const auto &c : counts) {
		// A null buffer with a count of 0 asks how many elements there are and reads nothing.
		// "words" holds 8 bytes, so the four calls give 8, 4, 2 and 1.
		KTEST_EXPECT_EQ(t, device_property_read_u8_array(d.dev, c.name, nullptr, 0), c.u8s);
		KTEST_EXPECT_EQ(t, device_property_read_u16_array(d.dev, c.name, nullptr, 0), c.u16s);
		KTEST_EXPECT_EQ(t, device_property_read_u32_array(d.dev, c.name, nullptr, 0), c.u32s);
		KTEST_EXPECT_EQ(t, device_property_read_u64_array(d.dev, c.name, nullptr, 0), c.u64s);
	}

	u32 w[3] = {};
	u8 b[7] = {};
	u64 q = 0;
	u32 one = 0;

	// Three words need 12 bytes and the property has 8: the read is refused, not cut short.
	KTEST_EXPECT_EQ(t, device_property_read_u32_array(d.dev, "words", w, 3), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, device_property_read_u32_array(d.dev, "words", w, 2), 0);
	// The third word is still 0 after both calls, so neither the refused read nor the exact one
	// wrote past the two words held.
	KTEST_EXPECT(t, w[0] == 0x11111111 && w[1] == 0x22222222 && w[2] == 0);
	KTEST_EXPECT_EQ(t, device_property_read_u8_array(d.dev, "bytes", b, 7), 0);
	KTEST_EXPECT_EQ(t, memcmp(b, bytes7, 7), 0);
	KTEST_EXPECT_EQ(t, device_property_read_u64(d.dev, "quads", &q), 0);
	KTEST_EXPECT_EQ(t, q, quads1[0]);
	KTEST_EXPECT_EQ(t, device_property_read_u32(d.dev, "one", &one), 0);
	KTEST_EXPECT_EQ(t, one, 42U);
	// The flag exists but has length 0, so even one u32 is too much: -EOVERFLOW, where the absent
	// name on the next line gives -EINVAL.
	KTEST_EXPECT_EQ(t, device_property_read_u32(d.dev, "flag", &one), -EOVERFLOW);
	KTEST_EXPECT_EQ(t, device_property_read_u32(d.dev, "missing", &one), -EINVAL);

	KTEST_EXPECT(t, device_property_present(d.dev, "flag"));
	KTEST_EXPECT(t, !device_property_present(d.dev, "missing"));

	/* Strings. */
	const char *s = nullptr;
	// Starts out null, so the check of arr[1] below does not hand a stray pointer to strcmp if the
	// read failed.
	const char *arr[2] = {};

	KTEST_EXPECT_EQ(t, device_property_read_string(d.dev, "label", &s), 0);
	KTEST_ASSERT(t, s);
	KTEST_EXPECT_STREQ(t, s, "pcspkr");
	// Reading a single string from an array gives its first element.
	KTEST_EXPECT_EQ(t, device_property_read_string(d.dev, "letters", &s), 0);
	KTEST_EXPECT_STREQ(t, s, "a");
	KTEST_EXPECT_EQ(t, device_property_read_string(d.dev, "words", &s), -EILSEQ);
	KTEST_EXPECT_EQ(t, device_property_read_string(d.dev, "missing", &s), -EINVAL);
	KTEST_EXPECT_EQ(t, device_property_read_string_array(d.dev, "letters", nullptr, 0), 2);
	KTEST_EXPECT_EQ(t, device_property_read_string_array(d.dev, "letters", arr, 2), 0);
	KTEST_EXPECT(t, arr[1] && !strcmp(arr[1], "b"));
	// A match returns the index, so "b" gives 1. A single string acts as an array of one, which is
	// why "label" gives 0 below, a success and not a "no match".
	KTEST_EXPECT_EQ(t, device_property_match_string(d.dev, "letters", "b"), 1);
	KTEST_EXPECT_EQ(t, device_property_match_string(d.dev, "letters", "z"), -ENODATA);
	KTEST_EXPECT_EQ(t, device_property_match_string(d.dev, "label", "pcspkr"), 0);
	KTEST_EXPECT_EQ(t, device_property_match_string(d.dev, "missing", "a"), -EINVAL);
	KTEST_EXPECT_EQ(t, device_property_match_string(d.dev, "flag", "a"), -ENODATA);

	/* Integers are never handed out as string pointers (matching would follow them). */
	static const char *const integers[] = { "words", "one", "bytes" };
	for (const char *name : integers) {
		// The entry's type must decide here, not its length: "words" holds 8 bytes, which on a
		// 64-bit machine is also the size of one string pointer. The count is 0, a read fails, and
		// a match finds nothing.
		KTEST_CASE_EQ(t, name, device_property_read_string_array(d.dev, name, nullptr, 0), 0);
		KTEST_CASE_EQ(t, name, device_property_read_string_array(d.dev, name, arr, 1), -EILSEQ);
		KTEST_CASE_EQ(t, name, device_property_match_string(d.dev, name, "a"), -ENODATA);
	}
}

void strings_bounded_by_their_length(struct ktest *t)
{
	// Not const, because the first length is changed before the set is added; the device keeps its
	// own copy, so a later change would not reach it. "rgmii-rxid" has 10 characters, more than
	// the 8 bytes of a 64-bit pointer.
	struct property_entry props[] = {
		PROPERTY_ENTRY_STRING("short", "abcdef"),
		PROPERTY_ENTRY_STRING("long", "rgmii-rxid"),
		{},
	};
	PropDevice d;
	const char *s = nullptr;

	/* An explicit length shorter than the string: no NUL within it. */
	props[0].length = 3;
	KTEST_ASSERT(t, d.dev);
	KTEST_ASSERT(t, d.add(props) == 0);
	// Only "abc" lies within the length of 3, and the terminator comes after it, so the string is
	// refused.
	KTEST_EXPECT_EQ(t, device_property_read_string(d.dev, "short", &s), -EILSEQ);
	/* The builders' length (the pointer's size) does not cut longer strings. */
	KTEST_EXPECT_EQ(t, device_property_read_string(d.dev, "long", &s), 0);
}

void secondary_answers_what_primary_lacks(struct ktest *t)
{
	static struct property_entry primary_props[] = {
		PROPERTY_ENTRY_U32("both", 1),
		{},
	};
	static struct property_set primary = {
		.dev = nullptr,
		.fwnode = { FWNODE_PDATA, nullptr },
		.properties = primary_props,
	};
	const struct property_entry secondary_props[] = {
		PROPERTY_ENTRY_U32("both", 2),
		PROPERTY_ENTRY_U32("second", 3),
		{},
	};
	TestDevice d;
	u32 v = 0;

	KTEST_ASSERT(t, d.dev);
	// The set is static and keeps its link from an earlier run, so it is cleared before use.
	primary.fwnode.secondary = nullptr;
	// The primary must be in place before the add: the new set is then linked behind it as
	// secondary, and the device's node stays the same.
	d.dev->fwnode = &primary.fwnode;
	KTEST_ASSERT(t, device_add_properties(d.dev, secondary_props) == 0);
	KTEST_EXPECT(t, d.dev->fwnode == &primary.fwnode);
	KTEST_ASSERT(t, primary.fwnode.secondary && !IS_ERR(primary.fwnode.secondary));

	// Both sets have this name, with 1 in the primary and 2 in the secondary; the primary's value
	// wins.
	KTEST_EXPECT_EQ(t, device_property_read_u32(d.dev, "both", &v), 0);
	KTEST_EXPECT_EQ(t, v, 1U);
	KTEST_EXPECT_EQ(t, device_property_read_u32(d.dev, "second", &v), 0);
	KTEST_EXPECT_EQ(t, v, 3U);
	KTEST_EXPECT(t, device_property_present(d.dev, "second"));
	// Neither set has the name, which gives -EINVAL; -ENXIO below means that the device has no
	// node to ask.
	KTEST_EXPECT_EQ(t, device_property_read_u32(d.dev, "third", &v), -EINVAL);

	/*
	 * Removing: the primary is itself a property set, so it is what is
	 * detached (not this device's: kept), and the device's own set
	 * becomes its node; removing again frees that one.
	 */
	struct fwnode_handle *own = primary.fwnode.secondary;

	device_remove_properties(d.dev);
	KTEST_EXPECT(t, d.dev->fwnode == own);
	KTEST_EXPECT_EQ(t, device_property_read_u32(d.dev, "second", &v), 0);
	// The same name now gives 2, as the primary no longer stands in front of the device's own set.
	KTEST_EXPECT_EQ(t, device_property_read_u32(d.dev, "both", &v), 0);
	KTEST_EXPECT_EQ(t, v, 2U);
	device_remove_properties(d.dev);
	KTEST_EXPECT(t, d.dev->fwnode == nullptr);
	/* No node at all. */
	KTEST_EXPECT_EQ(t, device_property_read_u32(d.dev, "both", &v), -ENXIO);
	KTEST_EXPECT(t, !device_property_present(d.dev, "both"));
}

void copies_are_deep(struct ktest *t)
{
	u32 vals[2] = { 5, 6 };
	char name[] = "vals";
	struct property_entry props[] = {
		PROPERTY_ENTRY_U32_ARRAY(name, vals),
		{},
	};
	PropDevice d;
	u32 got[2] = {};

	KTEST_ASSERT(t, d.dev);
	KTEST_ASSERT(t, d.add(props) == 0);
	// Both the value and the name's buffer are changed after the add. Finding "vals" with 5 in it
	// therefore needs a copy of each; a kept pointer would show "xals" or 99.
	vals[0] = 99;
	name[0] = 'x';
	KTEST_EXPECT_EQ(t, device_property_read_u32_array(d.dev, "vals", got, 2), 0);
	KTEST_EXPECT_EQ(t, got[0], 5U);

	/* A zero-length array is refused, and nothing is attached. */
	TestDevice e;
	// The valid entry comes first, so the failure strikes when part of the list has been handled,
	// and the device must still end up without a node.
	struct property_entry empty[] = {
		PROPERTY_ENTRY_U32("ok", 1),
		{ .name = "empty", .length = 0, .is_array = true, .is_string = false,
		  .pointer = { .u32_data = vals } },
		{},
	};

	KTEST_ASSERT(t, e.dev);
	KTEST_EXPECT_EQ(t, device_add_properties(e.dev, empty), -ENODATA);
	KTEST_EXPECT(t, e.dev->fwnode == nullptr);
	KTEST_EXPECT_EQ(t, device_add_properties(e.dev, nullptr), -EINVAL);
}

void phy_modes_and_mac_addresses(struct ktest *t)
{
	static const struct {
		const char *prop;
		const char *value;
		// The mode number expected, or a negative error: -ENODEV when the property is there but
		// its value is no known mode, -EINVAL when neither property name is found.
		// "phy-connection-type" answers when "phy-mode" is absent, and upper case is accepted.
		int mode;
	} phy[] = {
		{ "phy-mode", "RGMII-ID", 8 },
		{ "phy-mode", "mii", 1 },
		{ "phy-mode", "trgmii", 16 },
		{ "phy-connection-type", "rmii", 6 },
		{ "phy-mode", "bogus", -ENODEV },
		{ "something-else", "mii", -EINVAL },
	};
	for (const auto &c : phy) {
		const struct property_entry props[] = {
			PROPERTY_ENTRY_STRING(c.prop, c.value),
			{},
		};
		// Made anew for each case and removed at the end of the pass, so no property of one case
		// can answer the next.
		PropDevice d;

		KTEST_ASSERT(t, d.dev);
		KTEST_ASSERT(t, d.add(props) == 0);
		KTEST_EXPECT_EQ(t, device_get_phy_mode(d.dev), c.mode);
	}

	// An all-zero address names no station, and a set low bit in the first byte marks a group
	// address (0x01 & 1 is 1). 0x52 has that bit clear, so only the third address is usable.
	static const u8 zero[6] = {};
	static const u8 group[6] = { 0x01, 0, 0x5e, 0, 0, 1 };
	static const u8 good[6] = { 0x52, 0x54, 0, 0x12, 0x34, 0x56 };
	const struct property_entry macs[] = {
		PROPERTY_ENTRY_U8_ARRAY("mac-address", zero),
		PROPERTY_ENTRY_U8_ARRAY("local-mac-address", group),
		PROPERTY_ENTRY_U8_ARRAY("address", good),
		{},
	};
	PropDevice d;
	char addr[6] = {};

	KTEST_ASSERT(t, d.dev);
	KTEST_ASSERT(t, d.add(macs) == 0);
	// The first two properties exist but hold unusable addresses, so the look-up has to go on to
	// "address". Success returns the caller's own buffer.
	KTEST_EXPECT(t, device_get_mac_address(d.dev, addr, 6) == addr);
	KTEST_EXPECT_EQ(t, memcmp(addr, good, 6), 0);
	// Four bytes cannot hold a six-byte address, so the result is null although a good address
	// exists.
	KTEST_EXPECT(t, device_get_mac_address(d.dev, addr, 4) == nullptr);
	// A plain property set has no child nodes and describes no DMA.
	KTEST_EXPECT_EQ(t, device_get_child_node_count(d.dev), 0U);
	KTEST_EXPECT_EQ(t, (int)device_get_dma_attr(d.dev), (int)DEV_DMA_NOT_SUPPORTED);
}

} // namespace

KTEST_SUITE(property, KTEST_CASE(typed_reads), KTEST_CASE(strings_bounded_by_their_length),
	    KTEST_CASE(secondary_answers_what_primary_lacks), KTEST_CASE(copies_are_deep),
	    KTEST_CASE(phy_modes_and_mac_addresses));
