# Build parameters of the deliverable nembra-d3072 (libnembra-d3072.so).
set(NEMBRA_DIM 3072)
set(NEMBRA_ROUTING_BITS 3072)
set(NEMBRA_CPU_LEVEL x86-64-v4)
