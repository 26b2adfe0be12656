# A local server on a system-chosen port for load tests with wrk
# (bench/server_wrk.sh, bench/account_proxy_wrk.sh), and an in-process measure
# of getLiveTools.
velmora_bench(server_bench_host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_bench_host.cpp
  DEPS velmora_app)
velmora_bench(server_live_tools_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_live_tools_bench.cpp
  DEPS velmora_app)
