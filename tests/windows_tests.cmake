# The tests of the Windows build, run under wine (CMAKE_CROSSCOMPILING_EMULATOR):
# base, the HTTP/WebSocket clients, LIVE decoding and the native connection
# over loopback, the local server, the stores, the services over loopback,
# the Windows platform layer's own tests, and the native LIVE smoke of the
# built executable. Not here: tests that reach POSIX directly (file modes,
# fork, signals, raw sockets, resource limits), browser, OBS and PulseAudio
# tests; and the cases EXCLUDE names, each with its reason.
set(t ${CMAKE_CURRENT_SOURCE_DIR})
pkg_check_modules(WIN_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
# Each test program's output reaches CTest through a file (wine_test.sh says why).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR bash ${t}/wine_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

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

velmora_test(win_net_tests LABEL loopback
  SOURCES
    ${t}/base/net/url_test.cpp
    ${t}/base/net/browser_url_test.cpp
    ${t}/base/net/endpoints_test.cpp
    ${t}/base/net/content_decoder_test.cpp
    ${t}/base/net/http_client_test.cpp
    ${t}/base/net/http_client_hostile_test.cpp
    ${t}/base/net/websocket_client_test.cpp
    ${t}/base/net/websocket_client_hostile_test.cpp
    ${t}/base/net/redirects_test.cpp
    ${t}/base/net/tls_context_test.cpp
    ${t}/base/net/listener_test.cpp
  DEPS velmora_net velmora_test_support PkgConfig::WIN_BROTLI_ENC
  # wine's loopback refuses the pinned-port override's connect; a strand's
  # pooled connection and a send that cannot finish wait on wine's socket
  # close (the latter hangs there under load); the deadline case is tight.
  EXCLUDE HttpClientTest.AnOverrideMayPinThePortToo HttpClientTest.CallersOnAStrandAndOffOneShareThePool
          HttpClientTest.DeadlinesCoverHeadAndBody WebSocketClientTest.ASendThatCannotFinishCanBeAbandoned)

add_subdirectory(native/live/support)
velmora_test(win_live_tests LABEL loopback
  SOURCES
    ${t}/native/live/push_frame_test.cpp
    ${t}/native/live/lookup_rules_test.cpp
    ${t}/native/live/capture_pump_test.cpp
    ${t}/native/live/webcast_schema_test.cpp
    ${t}/native/live/wire_json_test.cpp
    ${t}/native/live/live_event_test.cpp
    ${t}/native/live/gift_streaks_test.cpp
    ${t}/native/live/packet_forwarding_test.cpp
    ${t}/native/live/live_http_test.cpp
    ${t}/native/live/room_lookup_test.cpp
    ${t}/native/live/native_connection_test.cpp
    ${t}/native/live/live_status_test.cpp
    ${t}/native/live/native_smoke_test.cpp
  DEPS velmora_live velmora_live_test_support velmora_live_peers velmora_app ZLIB::ZLIB
  # Trace lines are captured from the C runtime's descriptor 2, which this
  # build's standard error does not write through; the default signing origin
  # reads an environment the test sets with setenv.
  EXCLUDE SigningRules.BaseAddress PushRequest.RejectedEndpointTraceNamesSchemeAndHostOnly
          NativeConnectionTest.TraceNamesFramesButNoSecret NativeConnectionTest.APongThatCannotBeWrittenEndsTheSession
          NativeConnectionTest.PingsFromAReadingServerAreAnswered)

# The whole native road in the built executable: room lookup, signing, the
# push socket and events, against the loopback peers.
velmora_test(win_live_smoke_e2e_tests LABEL e2e
  SOURCES ${t}/native/live/native_smoke_e2e_test.cpp
  DEPS velmora_live velmora_live_peers)
target_compile_definitions(win_live_smoke_e2e_tests PRIVATE VELMORA_EXE="$<TARGET_FILE:velmora-tt>")
add_dependencies(win_live_smoke_e2e_tests velmora-tt)

# The local server over loopback: commands, the event stream, hostile
# framing, route hand-offs, user data.
velmora_test(win_server_tests LABEL loopback
  SOURCES
    ${t}/native/server/busy_flood_test.cpp
    ${t}/native/server/command_endpoint_test.cpp
    ${t}/native/server/event_stream_test.cpp
    ${t}/native/server/hostile_client_test.cpp
    ${t}/native/server/route_handoff_test.cpp
    ${t}/native/server/user_data_http_test.cpp
    ${t}/native/server/updater_http_test.cpp
  DEPS velmora_app velmora_test_support
  # Its fake installer is a shell script; the Windows installer's start is
  # win_installer_tests' (the stand-in records its arguments).
  EXCLUDE UpdaterOverHttp.*)

# The Windows platform layer against the system: DPAPI, durable replace,
# owner-only files, no-follow opens, known folders and names outside ASCII,
# the job object, the command line's quoting.
velmora_test(win_platform_tests LABEL unit
  SOURCES ${t}/platform/windows_test.cpp
  DEPS velmora_lines velmora_platform velmora_test_support)

# The stores and the command table without peers.
velmora_test(win_store_tests LABEL unit
  SOURCES
    ${t}/native/store/file_helpers_test.cpp
    ${t}/native/store/sounds_test.cpp
    ${t}/native/overlay/settings_document_test.cpp
    ${t}/native/updater/manifest_test.cpp
    ${t}/native/app/app_events_test.cpp
    ${t}/native/app/command_table_test.cpp
    ${t}/native/app/dispatch_test.cpp
    ${t}/native/app/desktop_commands_test.cpp
  DEPS velmora_store velmora_overlay velmora_updater velmora_app)

# The services over loopback: obs-websocket, the overlay API and its
# sessions and site, the relay against hostile clients, the update check.
velmora_test(win_services_tests LABEL loopback
  SOURCES
    ${t}/native/obs/obs_client_test.cpp
    ${t}/native/obs/obs_commands_test.cpp
    ${t}/native/overlay/overlay_api_test.cpp
    ${t}/native/overlay/session_test.cpp
    ${t}/native/relay/relay_hostile_test.cpp
    ${t}/native/updater/check_test.cpp
    ${t}/native/app/overlay_site_test.cpp
  DEPS velmora_obs velmora_overlay velmora_relay velmora_updater velmora_app velmora_test_support)

# ---- The Windows desktop: the window layer against the stand-in browser and
# the installer's start (the stand-in again, as an installer). ----
velmora_test(win_webview_tests LABEL unit
  SOURCES ${t}/platform/webview_standin_test.cpp ${t}/platform/tray_win_test.cpp
          ${t}/platform/open_external_win_test.cpp ${t}/platform/browser_search_win_test.cpp
  DEPS velmora_platform)
target_compile_definitions(win_webview_tests PRIVATE VELMORA_STANDIN_EXE="$<TARGET_FILE:velmora_standin>")
add_dependencies(win_webview_tests velmora_standin)
# The program's icon and version resource: the tray takes its picture from there.
target_sources(win_webview_tests PRIVATE $<TARGET_OBJECTS:velmora_program_resources>)

velmora_test(win_installer_tests LABEL unit
  SOURCES ${t}/native/updater/installer_launch_test.cpp
  DEPS velmora_updater)
target_compile_definitions(win_installer_tests PRIVATE VELMORA_STANDIN_EXE="$<TARGET_FILE:velmora_standin>")
add_dependencies(win_installer_tests velmora_standin)

# What the desktop says when its port or the relay's cannot be had.
velmora_test(win_desktop_tests LABEL unit
  SOURCES ${t}/desktop/port_lines_test.cpp
  DEPS velmora_desktop)

velmora_test(win_standin_e2e_tests LABEL e2e
  SOURCES ${t}/desktop/standin_e2e_test.cpp ${t}/desktop/windows_program_test.cpp
  DEPS velmora_lab velmora_platform version
  # Needs the opened package: win_package_smoke runs it after win_package_layout.
  EXCLUDE StandinExecutable.TheUnzippedPackageRunsItsSmokeTest)
target_compile_definitions(win_standin_e2e_tests PRIVATE VELMORA_EXE="$<TARGET_FILE:velmora-tt>"
                                                          VELMORA_STANDIN_EXE="$<TARGET_FILE:velmora_standin>"
                                                          VELMORA_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                          VELMORA_PACKAGE_DIR="${PROJECT_BINARY_DIR}/package-opened/Velmora TT")
add_dependencies(win_standin_e2e_tests velmora-tt velmora_standin)
# ---- end of the Windows desktop's tests ----

# The audio-ducking helper (velmora-audio-duck.exe): what every platform's
# helper shares, and the helper's Serve and Watch under wine's WASAPI, with
# the ducker's crash path through a program run that is killed.
add_executable(win_audio_duck_program ${t}/native/audio/audio_duck_program.cpp)
target_link_libraries(win_audio_duck_program PRIVATE velmora_audio)
velmora_test(win_audio_tests LABEL unit
  SOURCES ${t}/native/audio/helper_shared_test.cpp ${t}/native/audio/audio_helper_win_test.cpp
  DEPS velmora_audio velmora_audio_helper
  # Duck's failure needs WASAPI without sessions: the runs below pin that.
  EXCLUDE WindowsHelper.WithoutSessions*)
# An application for the helper to lower: plays silence through WASAPI.
add_executable(win_wasapi_player ${t}/native/audio/wasapi_player.cpp)
target_link_libraries(win_wasapi_player PRIVATE ole32 uuid)
add_dependencies(win_audio_tests velmora-audio-duck win_audio_duck_program win_wasapi_player)
target_compile_definitions(win_audio_tests PRIVATE VELMORA_AUDIO_HELPER="$<TARGET_FILE:velmora-audio-duck>"
                                                   VELMORA_AUDIO_PROGRAM="$<TARGET_FILE:win_audio_duck_program>"
                                                   VELMORA_WASAPI_PLAYER="$<TARGET_FILE:win_wasapi_player>")
# Wine's audio pinned through the environment the helpers inherit: ALSA on an
# empty configuration (WASAPI with no playback endpoint: Duck succeeds with
# nothing to lower), and no audio driver at all (no device enumerator: Duck
# fails with "audio-unavailable").
set_property(TEST win_audio_tests APPEND PROPERTY ENVIRONMENT
  "WINEDLLOVERRIDES=winepulse.drv=d;ALSA_CONFIG_PATH=/dev/null;VELMORA_TEST_WASAPI=no-devices")
set(wasapi_failure_cases --gtest_filter=WindowsHelper.WithoutSessions*:WindowsSessionEntry.TheMixer*)
add_test(NAME win_audio_no_driver_tests COMMAND win_audio_tests ${wasapi_failure_cases})
set_tests_properties(win_audio_no_driver_tests PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT
  "WINEDLLOVERRIDES=winepulse.drv,winealsa.drv=d;VELMORA_TEST_WASAPI=audio-unavailable")
# And wine on a private PulseAudio server: playback endpoints, but no session
# enumerator in wine 8 (Duck fails with "sessions-unavailable").
set(wine_pulse_dir ${CMAKE_CURRENT_BINARY_DIR}/wine-pulse)
add_test(NAME win_audio_pulse_up COMMAND bash ${t}/native/audio/wine_pulse.sh start ${wine_pulse_dir})
add_test(NAME win_audio_pulse_down COMMAND bash ${t}/native/audio/wine_pulse.sh stop ${wine_pulse_dir})
set_tests_properties(win_audio_pulse_up PROPERTIES FIXTURES_SETUP wine_pulse LABELS pulse)
set_tests_properties(win_audio_pulse_down PROPERTIES FIXTURES_CLEANUP wine_pulse LABELS pulse)
add_test(NAME win_audio_pulse_tests COMMAND win_audio_tests ${wasapi_failure_cases})
set_tests_properties(win_audio_pulse_tests PROPERTIES FIXTURES_REQUIRED wine_pulse LABELS pulse TIMEOUT 300
  ENVIRONMENT "PULSE_SERVER=unix:${wine_pulse_dir}/native;PULSE_COOKIE=${wine_pulse_dir}/cookie;VELMORA_TEST_WASAPI=sessions-unavailable")

# The package scripts/package-windows.sh makes, made the same way and opened:
# the program, the helper and resources/web-client, no toolchain DLL.
add_test(NAME win_package_layout
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOBJDUMP=${CMAKE_OBJDUMP} -P ${t}/package_test.cmake)
set_tests_properties(win_package_layout PROPERTIES LABELS unit FIXTURES_SETUP win_package)
# And the opened package's program runs its smoke test from a folder whose
# name holds a space and Polish letters.
add_test(NAME win_package_smoke
  COMMAND win_standin_e2e_tests --gtest_filter=StandinExecutable.TheUnzippedPackageRunsItsSmokeTest)
# The one case ran and passed (a filter that matched nothing would pass too).
set_tests_properties(win_package_smoke PROPERTIES LABELS e2e FIXTURES_REQUIRED win_package PROCESSORS 2 TIMEOUT 300
  PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\.")
