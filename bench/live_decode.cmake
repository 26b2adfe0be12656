# Decoding a realistic batch into LiveEvent values, beside parsing the same
# messages into protobuf objects only.
velmora_bench(live_decode_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_decode_bench.cpp
  DEPS velmora_live velmora_live_test_support)
