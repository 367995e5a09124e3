# Build parameters of the deliverable nembra-d1024 (libnembra-d1024.so).
set(NEMBRA_DIM 1024)
set(NEMBRA_ROUTING_BITS 1024)
set(NEMBRA_CPU_LEVEL x86-64-v4)
