# Build parameters of the deliverable nembra-d384 (libnembra-d384.so).
set(NEMBRA_DIM 384)
set(NEMBRA_ROUTING_BITS 384)
set(NEMBRA_CPU_LEVEL x86-64-v3)
