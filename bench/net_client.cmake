# HTTP client against the loopback test server: kept-alive vs new connections.
if(TARGET velmora_test_support)
  velmora_bench(net_client_bench SOURCES net_client_bench.cpp DEPS velmora_net velmora_test_support)
endif()
