# Event fan-out: publish -> NDJSON line at each event-stream listener and ->
# text frame at each relay client, at a steady rate of realistic events.
velmora_bench(server_fanout_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_fanout_bench.cpp
  DEPS velmora_app)
