# Overlay engine: ingest and public snapshot against a plain parse-and-dump of the stored state.
velmora_bench(overlay_engine_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_engine_bench.cpp
  DEPS velmora_overlay_engine)
