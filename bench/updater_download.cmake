# Installer download from a loopback TLS update service, against curl.
if(TARGET velmora_test_support AND TARGET velmora_updater)
  velmora_bench(updater_download_bench SOURCES updater_download_bench.cpp
    DEPS velmora_updater velmora_platform velmora_test_support)
endif()
