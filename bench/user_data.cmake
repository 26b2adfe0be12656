velmora_bench(user_data_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_data_bench.cpp
  DEPS velmora_app)
