# Build parameters of the deliverable nembra-d256 (libnembra-d256.so).
set(NEMBRA_DIM 256)
set(NEMBRA_ROUTING_BITS 1024)
set(NEMBRA_CPU_LEVEL x86-64-v3)
