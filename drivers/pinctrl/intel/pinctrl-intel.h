/*
 * The common core of Intel community pin controllers (Broxton, APL,
 * Sunrisepoint): SoC descriptions the front ends hand to the core, and the
 * core's entry points.
 */
#pragma once
#include <varno/pinctrl/pinctrl.h>
#include <varno/check_signature.h>
#include <varno/types.h>

struct platform_device;
struct device;

/* A multiplexing group: its pins all take pad mode `mode` for its function. */
struct intel_pingroup {
	const char *name;
	const unsigned *pins;
	size_t npins;
	unsigned short mode;
};

struct intel_function {
	const char *name;
	const char *const *groups;
	size_t ngroups;
};

/*
 * One register window of pads. The SoC data holds templates; the core
 * keeps a writable copy per controller and fills the fields from `regs`.
 * A zero register offset means the community lacks those registers.
 */
struct intel_community {
	unsigned barno;
	unsigned padown_offset;
	unsigned padcfglock_offset;
	unsigned hostown_offset;
	unsigned ie_offset;
	unsigned pin_base;
	unsigned gpp_size;
	size_t npins;
	void __iomem *regs;
	void __iomem *pad_regs;
	size_t ngpps;
};

struct intel_pinctrl_soc_data {
	const char *uid;
	const struct pinctrl_pin_desc *pins;
	size_t npins;
	const struct intel_pingroup *groups;
	size_t ngroups;
	const struct intel_function *functions;
	size_t nfunctions;
	const struct intel_community *communities;
	size_t ncommunities;
};

#define PIN_GROUP(n, p, m) { .name = (n), .pins = (p), .npins = ARRAY_SIZE(p), .mode = (m) }
#define FUNCTION(n, g) { .name = (n), .groups = (g), .ngroups = ARRAY_SIZE(g) }

extern "C" {
int intel_pinctrl_probe(struct platform_device *pdev, const struct intel_pinctrl_soc_data *soc_data);
int intel_pinctrl_remove(struct platform_device *pdev);
int intel_pinctrl_suspend(struct device *dev);
int intel_pinctrl_resume(struct device *dev);

int bxt_pinctrl_init(void);
void bxt_pinctrl_exit(void);
int spt_pinctrl_init(void);
void spt_pinctrl_exit(void);
}
