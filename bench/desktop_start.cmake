# The desktop program's start (process start to serving, the browser's share,
# memory at idle) and connectLive to the first event on the event stream.
if(TARGET velmora_live_peers)
  foreach(bench desktop_start_bench desktop_live_bench)
    velmora_bench(${bench} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${bench}.cpp DEPS velmora_desktop velmora_live_peers)
    target_compile_definitions(${bench} PRIVATE VELMORA_EXE="$<TARGET_FILE:velmora-tt>"
                                                VELMORA_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
    add_dependencies(${bench} velmora-tt)
  endforeach()
endif()
