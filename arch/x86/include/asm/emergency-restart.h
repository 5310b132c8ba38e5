#pragma once

extern "C" void machine_emergency_restart(void);
