/* Pools tied to a device: lookup by name, release with the device, error paths. */
#include <gtest/gtest.h>

#include "host_prefix.h"
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/genalloc.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

extern const char genalloc_const_name[];

namespace {

constexpr unsigned long BASE = 0x200000;

class DevmPool : public ::testing::Test {
protected:
	void SetUp() override
	{
		baseline_ = slab_host_live_objects();
		device_initialize(&dev_);
	}
	void TearDown() override
	{
		devres_release_all(&dev_);
		EXPECT_EQ(baseline_, slab_host_live_objects()) << "pool, chunk, name or resource leaked";
	}

	struct device dev_ = {};
	long baseline_ = 0;
};

TEST_F(DevmPool, CreateAndFindByName)
{
	struct gen_pool *sram = devm_gen_pool_create(&dev_, 5, -1, "sram");
	ASSERT_FALSE(IS_ERR_OR_NULL(sram));
	struct gen_pool *anon = devm_gen_pool_create(&dev_, 3, -1, nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(anon));
	EXPECT_EQ(5, sram->min_alloc_order);
	EXPECT_EQ(nullptr, anon->name);

	char other_copy[] = "sram"; /* equal text at another address still matches */
	struct {
		const char *name;
		struct gen_pool *expect;
	} cases[] = {
		{ "sram", sram }, { other_copy, sram }, { nullptr, anon }, { "sra", nullptr },
		{ "sramx", nullptr }, { "", nullptr },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expect, gen_pool_get(&dev_, c.name)) << (c.name ? c.name : "(null)");

	/* The name is the pool's own copy, not the caller's buffer. */
	char buf[] = "dyn";
	struct gen_pool *dyn = devm_gen_pool_create(&dev_, 4, -1, buf);
	ASSERT_FALSE(IS_ERR_OR_NULL(dyn));
	EXPECT_NE(buf, dyn->name);
	buf[0] = 'x';
	EXPECT_EQ(dyn, gen_pool_get(&dev_, "dyn"));

	/* Another device does not see them. */
	struct device other = {};
	device_initialize(&other);
	EXPECT_EQ(nullptr, gen_pool_get(&other, "sram"));
	EXPECT_EQ(nullptr, gen_pool_get(&other, nullptr));
}

TEST_F(DevmPool, SecondPoolOfOneNameRefused)
{
	struct {
		const char *first, *second;
		long expect; /* 0: created */
	} cases[] = {
		{ "a", "a", -EINVAL }, { nullptr, nullptr, -EINVAL }, { "a", nullptr, 0 }, { nullptr, "a", 0 },
		{ "a", "b", 0 },
	};
	for (const auto &c : cases) {
		struct device dev = {};
		device_initialize(&dev);
		struct gen_pool *first = devm_gen_pool_create(&dev, 4, -1, c.first);
		ASSERT_FALSE(IS_ERR_OR_NULL(first));
		struct gen_pool *second = devm_gen_pool_create(&dev, 4, -1, c.second);
		if (c.expect) {
			EXPECT_EQ(c.expect, PTR_ERR(second));
			EXPECT_EQ(first, gen_pool_get(&dev, c.first)) << "the first pool stays";
		} else {
			ASSERT_FALSE(IS_ERR_OR_NULL(second));
			EXPECT_EQ(second, gen_pool_get(&dev, c.second));
		}
		EXPECT_EQ(c.expect ? 1 : 2, devres_release_all(&dev));
	}
}

TEST_F(DevmPool, ReleasedWithTheDevice)
{
	struct gen_pool *pool = devm_gen_pool_create(&dev_, 4, -1, "buf");
	ASSERT_FALSE(IS_ERR_OR_NULL(pool));
	ASSERT_EQ(0, gen_pool_add_virt(pool, BASE, 0x1000, 1024, -1));
	ASSERT_EQ(0, gen_pool_add_virt(pool, BASE + 0x1000, 0x9000, 512, -1));
	const unsigned long a = gen_pool_alloc(pool, 100);
	ASSERT_NE(0UL, a);
	gen_pool_free(pool, a, 100);

	/* The pool, both chunks, the name and the resource all go (checked in TearDown). */
	EXPECT_EQ(1, devres_release_all(&dev_));
	EXPECT_EQ(nullptr, gen_pool_get(&dev_, "buf"));
	/* The name is free again. */
	struct gen_pool *again = devm_gen_pool_create(&dev_, 4, -1, "buf");
	ASSERT_FALSE(IS_ERR_OR_NULL(again));
	EXPECT_EQ(again, gen_pool_get(&dev_, "buf"));
}

TEST_F(DevmPool, ConstantNameIsSharedAndNotFreed)
{
	struct gen_pool *pool = devm_gen_pool_create(&dev_, 4, -1, genalloc_const_name);
	ASSERT_FALSE(IS_ERR_OR_NULL(pool));
	EXPECT_EQ(genalloc_const_name, pool->name);
	EXPECT_EQ(pool, gen_pool_get(&dev_, "rodata-pool"));
	/* Destroying must not hand the read-only name to kfree (ASan would report it). */
	EXPECT_EQ(1, devres_release_all(&dev_));
}

TEST_F(DevmPool, AllocationFailuresLeaveNothing)
{
	struct {
		const char *name;
		long succeed; /* allocations allowed before the failure */
	} cases[] = {
		{ "named", 0 }, /* name copy */
		{ "named", 1 }, /* device resource */
		{ "named", 2 }, /* the pool */
		{ nullptr, 0 }, /* device resource */
		{ nullptr, 1 }, /* the pool */
	};
	for (const auto &c : cases) {
		const long before = slab_host_live_objects();
		struct gen_pool *pool;
		{
			SlabHostFailAfter fail(c.succeed);
			pool = devm_gen_pool_create(&dev_, 4, -1, c.name);
		}
		EXPECT_EQ(-ENOMEM, PTR_ERR(pool)) << c.succeed;
		EXPECT_EQ(before, slab_host_live_objects()) << "failure " << c.succeed << " leaked";
		EXPECT_EQ(nullptr, gen_pool_get(&dev_, c.name));
	}
	EXPECT_EQ(0, devres_release_all(&dev_));
}

} // namespace
