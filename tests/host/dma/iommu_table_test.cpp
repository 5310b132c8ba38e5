/* The boot IOMMU table: dependency sort, cycle breaking and the order check. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/printk_host.h"

#include "host_prefix.h"
#include <asm/iommu_table.h>
#include "host_unprefix.h"

namespace {

// Builds small tables whose entries name a detect function and the one it depends on, then checks
// sorting, dependency lookup and the order check. The stub functions serve as distinct addresses
// to compare, and their results play no part in the expectations. Sorting works in place, so the
// tests read the order back from the same vector.
int d1() { return 0; }
int d2() { return 0; }
int d3() { return 0; }
int d4() { return 0; }
int d5() { return 0; }
int d6() { return 0; }
int d7() { return 0; }

std::vector<iommu_detect_fn> order(const std::vector<iommu_table_entry> &t)
{
	std::vector<iommu_detect_fn> v;
	for (const auto &e : t)
		v.push_back(e.detect);
	return v;
}

iommu_table_entry entry(iommu_detect_fn detect, iommu_detect_fn depend)
{
	return { detect, depend, nullptr, nullptr, 0 };
}

TEST(IommuTable, ImageOrderIsSortedByDependency)
{
	/* Xen, 4 GiB, override, GART, Calgary, AMD-Vi, VT-d as the link may lay them out. */
	std::vector<iommu_table_entry> t = {
		entry(d1, nullptr), entry(d3, d2), entry(d2, d1), entry(d4, d3),
		entry(d5, d3),      entry(d6, d4), entry(d7, d3),
	};
	sort_iommu_table(t.data(), t.data() + t.size());
	EXPECT_EQ(order(t), (std::vector<iommu_detect_fn>{ d1, d2, d3, d4, d5, d6, d7 }));
	// Cleared just before the check, so an empty log shows that the check accepted the sorted
	// table.
	host_log_reset();
	check_iommu_entries(t.data(), t.data() + t.size());
	EXPECT_TRUE(host_log_texts().empty());
}

TEST(IommuTable, SortedTableIsLeftAlone)
{
	std::vector<iommu_table_entry> t = { entry(d1, nullptr), entry(d2, d1), entry(d3, d1),
					     entry(d4, d2) };
	sort_iommu_table(t.data(), t.data() + t.size());
	EXPECT_EQ(order(t), (std::vector<iommu_detect_fn>{ d1, d2, d3, d4 }));
	EXPECT_EQ(find_dependents_of(t.data(), t.data() + t.size(), nullptr), nullptr);
	// The lookup returns the entry whose detect matches the given entry's depend: t[3] depends on
	// d2, which sits at t[1].
	EXPECT_EQ(find_dependents_of(t.data(), t.data() + t.size(), &t[3]), &t[1]);
}

TEST(IommuTable, CheckBreaksCyclesAndReportsBadOrder)
{
	// Left unsorted on purpose: d1 and d2 depend on each other, and d3 comes before d4, which it
	// needs.
	std::vector<iommu_table_entry> t = { entry(d1, d2), entry(d2, d1), entry(d3, d4),
					     entry(d4, nullptr) };
	host_log_reset();
	check_iommu_entries(t.data(), t.data() + t.size());
	const auto lines = host_log_texts();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_NE(lines[0].find("CYCLIC DEPENDENCY FOUND!"), std::string::npos) << lines[0];
	EXPECT_NE(lines[0].find("BREAKING IT."), std::string::npos);
	EXPECT_NE(lines[1].find("EXECUTION ORDER INVALID!"), std::string::npos) << lines[1];
	/* Only the first of the pair lost its dependency. */
	EXPECT_EQ(t[0].depend, nullptr);
	// With d1's dependency cleared, d2 after d1 is valid order, so the second message comes from
	// d3.
	EXPECT_EQ(t[1].depend, d1);
}

} // namespace
