# Build parameters of the deliverable nembra-d768 (libnembra-d768.so).
set(NEMBRA_DIM 768)
set(NEMBRA_ROUTING_BITS 768)
set(NEMBRA_CPU_LEVEL x86-64-v3)
