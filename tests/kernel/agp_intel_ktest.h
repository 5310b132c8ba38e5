/* Cases of the agp suite on Intel host bridges and integrated graphics (agp_intel_ktest.cpp). */
#pragma once

struct ktest;

void intel_host_bridges(struct ktest *t);
void intel_qemu_host_bridge_unbound(struct ktest *t);
void intel_i810_integrated_bridge(struct ktest *t);
void intel_gtt_g45_from_graphics_driver(struct ktest *t);
void intel_i810_registration_refused(struct ktest *t);
void intel_i810_bridge_removed_under_a_graphics_driver(struct ktest *t);
void intel_gtt_sizing(struct ktest *t);
