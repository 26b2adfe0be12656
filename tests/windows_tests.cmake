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


# ---- The Windows desktop: the window layer against the stand-in browser and
# the installer's start (the stand-in again, as an installer). ----
velmora_test(win_webview_tests LABEL unit
  SOURCES ${t}/platform/webview_standin_test.cpp ${t}/platform/tray_win_test.cpp
  DEPS velmora_platform)
target_compile_definitions(win_webview_tests PRIVATE VELMORA_STANDIN_EXE="$<TARGET_FILE:velmora_standin>")
add_dependencies(win_webview_tests velmora_standin)

velmora_test(win_installer_tests LABEL unit
  SOURCES ${t}/native/updater/installer_launch_test.cpp
  DEPS velmora_updater)
target_compile_definitions(win_installer_tests PRIVATE VELMORA_STANDIN_EXE="$<TARGET_FILE:velmora_standin>")
add_dependencies(win_installer_tests velmora_standin)

velmora_test(win_standin_e2e_tests LABEL e2e
  SOURCES ${t}/desktop/standin_e2e_test.cpp
  DEPS velmora_lab velmora_platform)
target_compile_definitions(win_standin_e2e_tests PRIVATE VELMORA_EXE="$<TARGET_FILE:velmora-tt>"
                                                          VELMORA_STANDIN_EXE="$<TARGET_FILE:velmora_standin>"
                                                          VELMORA_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(win_standin_e2e_tests velmora-tt velmora_standin)
# ---- end of the Windows desktop's tests ----
