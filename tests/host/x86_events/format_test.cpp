/*
 * The "format" files of the models without architectural monitoring: each
 * file's own show routine prints where its field goes in the attribute
 * record, and the model lists exactly the files it has.
 */
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "legacy_env.h"
#include "common/printk_host.h"
#include "host_prefix.h"
#include "../../../arch/x86/events/perf_event.h"
#include "host_unprefix.h"

namespace {

/* Every file of a format list by name, as its show routine prints it. */
std::map<std::string, std::string> read_formats(struct attribute **attrs)
{
	std::map<std::string, std::string> files;
	for (int i = 0; attrs && attrs[i]; i++) {
		auto *da = container_of(attrs[i], struct device_attribute, attr);
		char page[128] = {};
		ssize_t n = da->show(nullptr, da, page);
		EXPECT_EQ(n, (ssize_t)strlen(page)) << attrs[i]->name;
		EXPECT_EQ(attrs[i]->mode, 0444) << attrs[i]->name;
		files[attrs[i]->name] = std::string(page, n > 0 ? (size_t)n : 0);
	}
	return files;
}

struct FormatCase {
	const char *name;
	unsigned int family, model;
	int (*init)(void);
	std::map<std::string, std::string> want;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class ModelFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ModelFormats, FilesAndTexts)
{
	const FormatCase &c = GetParam();
	legacy_reset();
	legacy_env().signature = cpu_signature(c.family, c.model, 1);
	host_log_reset();
	ASSERT_EQ(c.init(), 0);
	EXPECT_EQ(read_formats(x86_pmu.format_attrs), c.want);
}

const FormatCase format_cases[] = {
	{ "P6", 6, 8, p6_pmu_init,
	  { { "event", "config:0-7\n" },
	    { "umask", "config:8-15\n" },
	    { "edge", "config:18\n" },
	    { "pc", "config:19\n" },
	    { "inv", "config:23\n" },
	    { "cmask", "config:24-31\n" } } },
	{ "Knights Corner", 11, 1, knc_pmu_init,
	  { { "event", "config:0-7\n" },
	    { "umask", "config:8-15\n" },
	    { "edge", "config:18\n" },
	    { "inv", "config:23\n" },
	    { "cmask", "config:24-31\n" } } },
	{ "Pentium 4", 15, 2, p4_pmu_init,
	  { { "cccr", "config:0-31\n" }, { "escr", "config:32-62\n" }, { "ht", "config:63\n" } } },
};

INSTANTIATE_TEST_SUITE_P(Legacy, ModelFormats, ::testing::ValuesIn(format_cases));

} // namespace
