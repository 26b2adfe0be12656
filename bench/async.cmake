velmora_bench(async_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_bench.cpp DEPS velmora_base)
