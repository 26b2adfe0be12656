// The Windows helper's two modes over WASAPI; each returns the exit code.
// Serve talks through the standard input and output handles.
#pragma once

#include "native/audio/helper/duck_plan.hpp"
#include "native/audio/helper/helper_args.hpp"

namespace velmora::audio {

int run_serve(const HelperArgs& args);
int run_watch(const HelperArgs& args, WatchOptions options = {});

}  // namespace velmora::audio
