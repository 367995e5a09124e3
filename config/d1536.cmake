# Build parameters of the deliverable nembra-d1536 (libnembra-d1536.so).
set(NEMBRA_DIM 1536)
set(NEMBRA_ROUTING_BITS 1536)
set(NEMBRA_CPU_LEVEL x86-64)
