# Floods the local server and the relay as a hostile local process can while
# the web client works beside it, and says what the web client got
# (bench/server_flood.cpp; a plain program, so it runs under wine too).
add_executable(server_flood ${CMAKE_CURRENT_LIST_DIR}/server_flood.cpp)
target_link_libraries(server_flood PRIVATE velmora_app velmora_test_support)
target_include_directories(server_flood PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(server_flood PRIVATE VELMORA_FLOODER="$<TARGET_FILE:velmora_flooder>")
add_dependencies(server_flood velmora_flooder)
