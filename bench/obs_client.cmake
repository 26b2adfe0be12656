# obs-websocket client against the loopback obs-websocket peer: GetVersion
# throughput and latency, and obsDuck to SetInputVolume.
if(TARGET velmora_test_support AND TARGET velmora_obs)
  velmora_bench(obs_client_bench SOURCES obs_client_bench.cpp DEPS velmora_obs velmora_test_support)
endif()
