# Build parameters of the deliverable nembra-d512 (libnembra-d512.so).
set(NEMBRA_DIM 512)
set(NEMBRA_ROUTING_BITS 512)
set(NEMBRA_CPU_LEVEL x86-64-v4)
