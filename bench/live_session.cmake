# A whole native LIVE session against a scripted TLS push server sending
# realistic batches as fast as the session takes them, beside decoding alone.
if(TARGET velmora_live_peers)
  velmora_bench(live_session_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_session_bench.cpp DEPS velmora_live velmora_live_peers)
endif()
