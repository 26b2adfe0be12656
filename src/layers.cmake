# The folders of src/, lowest first. A folder includes only itself and the
# folders listed before it; a file belongs to the longest listed folder that
# holds it (main/lab is main's). A folder that needs another is listed after
# it, never excused: an excuse one way would leave the other way open.
# src/CMakeLists.txt builds them in this order and tests/layering.cmake
# checks every include against it.
set(VELMORA_SUBDIRS
  base
  base/net
  base/sqlite
  platform
  # The one line writer and the sentences that several services say.
  native/lines
  native/http_handoff
  native/live
  native/store
  native/relay
  native/obs
  # The profile import writes the store's, the relay's and OBS's settings.
  native/migration
  native/audio
  native/updater
  native/overlay/engine
  native/overlay
  native/account
  native/blog
  native/server
  native/app
  # The desktop's LIVE session in browser mode opens a capture window.
  capture
  desktop
  main
)

