/* LED triggers that follow a supply: charging and full for a battery, online for the others. */
#include "power_supply.h"
#include <varno/errno.h>
#include <varno/leds.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string_helpers.h>

namespace {

void power_supply_update_bat_leds(struct power_supply *psy)
{
	union power_supply_propval status;
	unsigned long delay_on = 0, delay_off = 0;

	if (power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &status))
		return;
	dev_dbg(&psy->dev, "%s %d\n", __func__, status.intval);
	switch (status.intval) {
	case POWER_SUPPLY_STATUS_FULL:
		led_trigger_event(psy->charging_full_trig, LED_FULL);
		led_trigger_event(psy->charging_trig, LED_OFF);
		led_trigger_event(psy->full_trig, LED_FULL);
		led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
		break;
	case POWER_SUPPLY_STATUS_CHARGING:
		led_trigger_event(psy->charging_full_trig, LED_FULL);
		led_trigger_event(psy->charging_trig, LED_FULL);
		led_trigger_event(psy->full_trig, LED_OFF);
		led_trigger_blink(psy->charging_blink_full_solid_trig, &delay_on, &delay_off);
		break;
	default:
		led_trigger_event(psy->charging_full_trig, LED_OFF);
		led_trigger_event(psy->charging_trig, LED_OFF);
		led_trigger_event(psy->full_trig, LED_OFF);
		led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
		break;
	}
}

void power_supply_update_gen_leds(struct power_supply *psy)
{
	union power_supply_propval online;

	if (power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &online))
		return;
	dev_dbg(&psy->dev, "%s %d\n", __func__, online.intval);
	led_trigger_event(psy->online_trig, online.intval ? LED_FULL : LED_OFF);
}

void free_names(struct power_supply *psy)
{
	kfree(psy->charging_full_trig_name);
	kfree(psy->charging_trig_name);
	kfree(psy->full_trig_name);
	kfree(psy->charging_blink_full_solid_trig_name);
	kfree(psy->online_trig_name);
	psy->charging_full_trig_name = psy->charging_trig_name = psy->full_trig_name = nullptr;
	psy->charging_blink_full_solid_trig_name = psy->online_trig_name = nullptr;
}

int power_supply_create_bat_triggers(struct power_supply *psy)
{
	psy->charging_full_trig_name = kasprintf(GFP_KERNEL, "%s-charging-or-full", psy->desc->name);
	psy->charging_trig_name = kasprintf(GFP_KERNEL, "%s-charging", psy->desc->name);
	psy->full_trig_name = kasprintf(GFP_KERNEL, "%s-full", psy->desc->name);
	psy->charging_blink_full_solid_trig_name = kasprintf(GFP_KERNEL, "%s-charging-blink-full-solid",
							    psy->desc->name);
	if (!psy->charging_full_trig_name || !psy->charging_trig_name || !psy->full_trig_name ||
	    !psy->charging_blink_full_solid_trig_name) {
		free_names(psy);
		return -ENOMEM;
	}
	led_trigger_register_simple(psy->charging_full_trig_name, &psy->charging_full_trig);
	led_trigger_register_simple(psy->charging_trig_name, &psy->charging_trig);
	led_trigger_register_simple(psy->full_trig_name, &psy->full_trig);
	led_trigger_register_simple(psy->charging_blink_full_solid_trig_name, &psy->charging_blink_full_solid_trig);
	return 0;
}

int power_supply_create_gen_triggers(struct power_supply *psy)
{
	psy->online_trig_name = kasprintf(GFP_KERNEL, "%s-online", psy->desc->name);
	if (!psy->online_trig_name)
		return -ENOMEM;
	led_trigger_register_simple(psy->online_trig_name, &psy->online_trig);
	return 0;
}

} // namespace

void power_supply_update_leds(struct power_supply *psy)
{
	if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
		power_supply_update_bat_leds(psy);
	else
		power_supply_update_gen_leds(psy);
}

int power_supply_create_triggers(struct power_supply *psy)
{
	if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
		return power_supply_create_bat_triggers(psy);
	return power_supply_create_gen_triggers(psy);
}

void power_supply_remove_triggers(struct power_supply *psy)
{
	if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY) {
		led_trigger_unregister_simple(psy->charging_full_trig);
		led_trigger_unregister_simple(psy->charging_trig);
		led_trigger_unregister_simple(psy->full_trig);
		led_trigger_unregister_simple(psy->charging_blink_full_solid_trig);
	} else {
		led_trigger_unregister_simple(psy->online_trig);
	}
	free_names(psy);
}
