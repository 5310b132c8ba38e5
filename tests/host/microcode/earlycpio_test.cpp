/*
 * The early cpio finder: exact files and directory iteration, padding
 * between archives, truncation and the over-long name warning.
 */
#include <gtest/gtest.h>

#include "common/printk_host.h"
#include "fake_cpu.h"

namespace {

const char INTEL[] = "kernel/x86/microcode/GenuineIntel.bin";

std::string data_of(const cpio_data &cd) { return std::string((const char *)cd.data, cd.size); }
Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

class EarlyCpio : public ::testing::Test {
protected:
	void SetUp() override { host_log_reset(); }
};

TEST_F(EarlyCpio, FindsExactFileWithEmptyName)
{
	Bytes a = make_cpio({ { "kernel/", {} }, { "other", B("x") }, { INTEL, B("UPDATE") } });
	cpio_data cd = find_cpio_data(INTEL, a.data(), a.size(), nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(data_of(cd), "UPDATE");
	EXPECT_STREQ(cd.name, "");
	EXPECT_TRUE(host_log_texts().empty());
}

TEST_F(EarlyCpio, IteratesDirectoryAndSkipsSubdirectories)
{
	const char dir[] = "kernel/firmware/acpi/";
	Bytes a = make_cpio({ { "kernel/firmware/acpi/sub/", {} },
			      { "kernel/firmware/acpi/ssdt1.aml", B("one") },
			      { "kernel/firmware/acpi/dsdt.aml", B("two!") } });
	long off = 0;
	cpio_data cd = find_cpio_data(dir, a.data(), a.size(), &off);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_STREQ(cd.name, "ssdt1.aml");
	EXPECT_EQ(data_of(cd), "one");

	long off2 = 0;
	cd = find_cpio_data(dir, a.data() + off, a.size() - off, &off2);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_STREQ(cd.name, "dsdt.aml");
	EXPECT_EQ(data_of(cd), "two!");

	cd = find_cpio_data(dir, a.data() + off + off2, a.size() - off - off2, nullptr);
	EXPECT_EQ(cd.data, nullptr);
}

TEST_F(EarlyCpio, SkipsPaddingBetweenArchives)
{
	Bytes a = make_cpio({ { "first", B("1") } });
	a.insert(a.end(), 16, 0);
	append(a, make_cpio({ { INTEL, B("second") } }));
	cpio_data cd = find_cpio_data(INTEL, a.data(), a.size(), nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(data_of(cd), "second");
}

struct BadCase {
	const char *what;
	void (*damage)(Bytes &);
};

TEST_F(EarlyCpio, MalformedArchivesGiveNothing)
{
	const BadCase cases[] = {
		{ "file size past the end", [](Bytes &a) { memcpy(&a[54], "0000FFFF", 8); } },
		{ "bad magic", [](Bytes &a) { a[5] = '7'; } },
		{ "non-hex field", [](Bytes &a) { a[20] = 'z'; } },
		{ "name size past the end", [](Bytes &a) { memcpy(&a[94], "FFFFFFF0", 8); } },
		{ "truncated", [](Bytes &a) { a.resize(120); } },
		{ "only a header's length", [](Bytes &a) { a.resize(110); } },
	};
	for (const auto &c : cases) {
		Bytes a = make_cpio({ { INTEL, B("UPDATE") } });
		c.damage(a);
		cpio_data cd = find_cpio_data(INTEL, a.data(), a.size(), nullptr);
		EXPECT_EQ(cd.data, nullptr) << c.what;
		EXPECT_EQ(cd.size, 0u) << c.what;
	}
}

TEST_F(EarlyCpio, LongNamesAreTruncatedWithWarning)
{
	const std::string dir = "d/";
	const std::string n30(30, 'a'), n17(17, 'b');
	Bytes a = make_cpio({ { dir + n30, B("x") }, { dir + n17, B("y") } });

	long off = 0;
	cpio_data cd = find_cpio_data(dir.c_str(), a.data(), a.size(), &off);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(std::string(cd.name), n30.substr(0, 17));
	ASSERT_EQ(host_log().lines().size(), 1u);
	EXPECT_EQ(host_log().lines()[0].level, 4);
	EXPECT_EQ(host_log().lines()[0].text, "File d/" + n30 + " exceeding MAX_CPIO_FILE_NAME [18]");

	host_log_reset();
	cd = find_cpio_data(dir.c_str(), a.data() + off, a.size() - off, nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(std::string(cd.name), n17);
	EXPECT_TRUE(host_log_texts().empty());
}

} // namespace
