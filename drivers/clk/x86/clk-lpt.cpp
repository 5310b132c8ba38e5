/*
 * The 100 MHz root clock "lpss_clk" of the low-power subsystem devices,
 * registered when the "clk-lpt" device binds.
 */
#include <varno/platform_data/x86/clk-lpss.h>
#include <varno/clk-provider.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/platform_device.h>

namespace {

int lpt_clk_probe(struct platform_device *pdev)
{
	struct lpss_clk_data *drvdata;
	struct clk *clk;

	drvdata = static_cast<struct lpss_clk_data *>(devm_kzalloc(&pdev->dev, sizeof(*drvdata), GFP_KERNEL));
	if (!drvdata)
		return -ENOMEM;
	/* The devices below it find their parent by this name. */
	drvdata->name = "lpss_clk";
	clk = clk_register_fixed_rate(&pdev->dev, drvdata->name, nullptr, 0, 100000000);
	if (IS_ERR(clk))
		return (int)PTR_ERR(clk);
	drvdata->clk = clk;
	platform_set_drvdata(pdev, drvdata);
	return 0;
}

constinit struct platform_driver lpt_clk_driver = {
	.probe = lpt_clk_probe,
	.driver = { .name = "clk-lpt" },
};

} // namespace

extern "C" int lpt_clk_init(void)
{
	return platform_driver_register(&lpt_clk_driver);
}
