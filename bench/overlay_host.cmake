# A full local server with a busy overlay for load tests with wrk
# (bench/overlay_wrk.sh): snapshot polls and event posts over HTTP beside
# getLiveTools on the same server.
velmora_bench(overlay_bench_host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_bench_host.cpp
  DEPS velmora_app velmora_test_support)
