# The tests of the Windows build, run under wine (CMAKE_CROSSCOMPILING_EMULATOR):
# base's unit tests (JSON, text, encodings, ids, time, random, the async
# primitives on Windows' own I/O). The other areas' loopback tests, the
# platform layer's own Windows tests and the native LIVE smoke of the built
# executable do not pass under wine yet and are not registered.
set(t ${CMAKE_CURRENT_SOURCE_DIR})

velmora_test(win_base_tests LABEL unit
  SOURCES
    ${t}/base/json_test.cpp
    ${t}/base/text_test.cpp
    ${t}/base/encoding_test.cpp
    ${t}/base/ids_test.cpp
    ${t}/base/time_random_test.cpp
    ${t}/base/native_args_test.cpp
    ${t}/base/async/channel_test.cpp
    ${t}/base/async/broadcast_test.cpp
    ${t}/base/async/mutex_test.cpp
    ${t}/base/async/task_test.cpp
    ${t}/base/async/strand_call_test.cpp
    ${t}/base/async/blocking_pool_test.cpp
  DEPS velmora_base velmora_platform)

