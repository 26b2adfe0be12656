# System audio ducking against a private PulseAudio server: startAudioDucking
# to the other streams lowered, stopAudioDucking to restored, the helper's RSS.
if(TARGET velmora_audio AND TARGET velmora-audio-duck)
  velmora_bench(audio_ducking_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_ducking_bench.cpp
                DEPS velmora_app velmora_audio velmora_audio_helper velmora_platform)
  add_dependencies(audio_ducking_bench velmora-audio-duck)
  target_compile_definitions(audio_ducking_bench PRIVATE VELMORA_AUDIO_HELPER="$<TARGET_FILE:velmora-audio-duck>")
endif()
