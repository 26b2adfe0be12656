# The tests of the Windows build, run under wine (CMAKE_CROSSCOMPILING_EMULATOR).
# Every portable area's unit and loopback tests, the Windows platform layer's
# own tests and the native LIVE road of the built executable. Left to the
# Linux suite: tests of POSIX behaviour (modes, signals, descriptor limits,
# crash loops with fork), of the browser window layer (not built for Windows
# yet), of real OBS and PulseAudio, and of the Linux audio helper.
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

velmora_test(win_platform_tests LABEL unit
  SOURCES ${t}/platform/windows_test.cpp ${t}/platform/tray_test.cpp
  DEPS velmora_platform velmora_test_support)

pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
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
  DEPS velmora_net velmora_test_support PkgConfig::BROTLI_ENC)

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
  DEPS velmora_live velmora_live_test_support velmora_live_peers velmora_app ZLIB::ZLIB)

# The whole native road of the built executable: room lookup, signing, push
# socket and events against the loopback peers.
velmora_test(win_live_smoke_e2e_tests LABEL e2e
  SOURCES ${t}/native/live/native_smoke_e2e_test.cpp
  DEPS velmora_live velmora_live_peers)
target_compile_definitions(win_live_smoke_e2e_tests PRIVATE VELMORA_EXE="$<TARGET_FILE:velmora-tt>")
add_dependencies(win_live_smoke_e2e_tests velmora-tt)

velmora_test(win_service_tests LABEL loopback
  SOURCES
    ${t}/native/store/file_helpers_test.cpp
    ${t}/native/store/avatar_download_test.cpp
    ${t}/native/overlay/engine/config_test.cpp
    ${t}/native/overlay/engine/state_test.cpp
    ${t}/native/overlay/engine/actions_test.cpp
    ${t}/native/overlay/engine/ingest_test.cpp
    ${t}/native/overlay/engine/round_trip_test.cpp
    ${t}/native/overlay/settings_document_test.cpp
    ${t}/native/overlay/overlay_api_test.cpp
    ${t}/native/overlay/session_test.cpp
    ${t}/native/updater/manifest_test.cpp
    ${t}/native/updater/check_test.cpp
    ${t}/native/account/account_rewrite_test.cpp
    ${t}/native/blog/blog_feed_test.cpp
    ${t}/native/obs/obs_client_test.cpp
    ${t}/native/obs/obs_commands_test.cpp
  DEPS velmora_app velmora_test_support)

velmora_test(win_server_tests LABEL loopback
  SOURCES
    ${t}/native/server/http_rules_test.cpp
    ${t}/native/server/command_endpoint_test.cpp
    ${t}/native/server/event_stream_test.cpp
    ${t}/native/server/hostile_client_test.cpp
    ${t}/native/server/route_handoff_test.cpp
    ${t}/native/server/user_data_http_test.cpp
    ${t}/native/server/updater_http_test.cpp
    ${t}/native/relay/relay_hostile_test.cpp
    ${t}/native/app/command_table_test.cpp
    ${t}/native/app/desktop_commands_test.cpp
  DEPS velmora_app velmora_relay velmora_test_support)
